// The UI's one state store: state, derived values, start-up, refresh, the
// program's events, notifications and the store's timers. Components reach it
// through inject(appStoreKey); only the store talks to the desktop program.

import { computed, inject, markRaw, reactive } from 'vue'
import {
  COPY_TIP_MS,
  DEFAULT_PORT,
  FALLBACK_INTERFACE_LABEL,
  FALLBACK_IP,
  PAGES,
  PLACEHOLDER_PUBLIC_URL,
  clone,
  fallbackInstallerState,
  fallbackSnapshot,
  installConfigMeta,
  installWizardStages,
  navItems,
  prepareManualChecks,
  settingsTabs,
  DEFAULT_PREFERENCES,
} from './constants.js'
import { createDeveloperSlice, createInitialDeveloperForm, developerRunning } from './developer.js'
import { createHealthSlice, createInitialHealthSummary, topbarItems as buildTopbarItems } from './healthPass.js'
import {
  createInitialInstallForm,
  createInitialWizard,
  createInstallSlice,
  currentBackendRequest,
  wizardFailure as buildWizardFailure,
} from './install.js'
import { createNotifications, notificationLevelTone } from './notifications.js'
import {
  computeLive,
  currentApi as buildCurrentApi,
  installerDevices,
  selectedDevice as findSelectedDevice,
  watchApi as buildWatchApi,
} from './selectors.js'
import {
  createSafeStorage,
  normalizeTheme,
  readInstallNetwork,
  readPreferences,
  readTheme,
  writePreferences,
  writeTheme,
} from './storage.js'
import {
  allRawLogLines,
  eventTimeline,
  logsSummaryCards,
  rawLogLines,
  rawLogSamples,
  watchSummaryCards,
} from './views.js'
import { createWidgetSlice, createInitialFloatingWidget } from './widget.js'
import { errorMessage, formatTimeAgo as formatAgo } from '../utils/text.js'
import {
  copyToClipboard as pageCopy,
  invoke as pageInvoke,
  onRuntimeEvent as pageOnRuntimeEvent,
} from '../services/runtime.js'

export const appStoreKey = Symbol('larkspindle-app-store')

export function useAppStore() {
  const store = inject(appStoreKey, null)
  if (!store) throw new Error('LarkSpindle store 未初始化')
  return store
}

export function createInitialState() {
  const snapshot = clone(fallbackSnapshot)
  return {
    currentPage: 'install',
    theme: 'dark',
    snapshot,
    installerState: clone(fallbackInstallerState),
    developerRepositories: [],
    developerSnapshot: null,
    backendLogs: [],
    copiedText: '',
    copyFeedbackKey: '',
    tunnelExpiryNoticeKey: '',
    backendAutoStartAttempted: false,
    globalHealthTicker: null,
    globalHealthRunning: false,
    globalHealthSummary: createInitialHealthSummary(),
    backendHealthCheckRunning: false,
    installerRefreshRunning: false,
    updateCheckRunning: false,
    desktopUpdateRunning: false,
    codexHooksInstalling: false,
    desktopUpdateProgress: null,
    desktopUpdateStatus: null,
    updateCheckResult: null,
    healthCheckResult: null,
    generatedBootstrap: null,
    codexHookState: {
      hooksPathLabel: '~/.codex/hooks.json',
      reviewLocation: 'Codex App → 设置 → 钩子 → 来自用户配置',
      installed: false,
      message: '尚未检测 Codex hooks。',
    },
    floatingWidget: createInitialFloatingWidget(),
    developerAction: { busy: false, targetEnabled: false },
    developerConfirmModalOpen: false,
    developerForm: createInitialDeveloperForm(),
    pairingAction: { busy: false, scope: '' },
    notificationCounter: 0,
    notifications: [],
    notificationPanelOpen: false,
    selectedLogSource: 'all',
    networkMode: 'lan',
    networkForm: {
      interfaceLabel: FALLBACK_INTERFACE_LABEL,
      selectedIP: FALLBACK_IP,
      port: DEFAULT_PORT,
      customUrl: PLACEHOLDER_PUBLIC_URL,
      tunnelCode: '',
    },
    settingsTab: 'general',
    settingsPreferences: { ...DEFAULT_PREFERENCES },
    watchTab: 'overview',
    logsTab: 'events',
    wizard: createInitialWizard(snapshot),
    installForm: createInitialInstallForm(),
    watchForm: { deviceName: 'watch' },
    remoteBootstrapForm: {
      bootstrapCode: '',
      environment: 'beta',
      apiBase: '',
      tunnelCode: '',
      submitting: false,
      result: null,
    },
  }
}

function defaultClock() {
  return {
    now: () => new Date(),
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: (id) => globalThis.clearTimeout(id),
    setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
    clearInterval: (id) => globalThis.clearInterval(id),
  }
}

/** The page chosen by the address: "?page=logs" or "#settings"; null when none is named. */
export function pageFromLocation(location) {
  let name = ''
  try {
    name = new URLSearchParams(location?.search ?? '').get('page') ?? ''
  } catch {
    name = ''
  }
  if (name === '') name = String(location?.hash ?? '').replace(/^#/, '')
  return PAGES.includes(name) ? name : null
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

/**
 * Creates the store.
 *   bridge:   { invoke, onRuntimeEvent, copy } (the page's call layer by default)
 *   storage:  a Storage-like object (window.localStorage by default)
 *   clock:    { now, setTimeout, clearTimeout, setInterval, clearInterval }
 *   location: where the page was opened (window.location by default)
 */
export function createAppStore({ bridge = {}, storage, clock = {}, location } = {}) {
  const calls = {
    invoke: bridge.invoke ?? pageInvoke,
    onRuntimeEvent: bridge.onRuntimeEvent ?? pageOnRuntimeEvent,
    copy: bridge.copy ?? pageCopy,
  }
  const timers = { ...defaultClock(), ...clock }
  const now = () => {
    const value = timers.now()
    return value instanceof Date ? value : new Date(value)
  }
  const store = createSafeStorage(storage !== undefined ? storage : () => globalThis.localStorage)
  const pageLocation = () => (location !== undefined ? location : globalThis.location)

  const state = reactive(createInitialState())
  const { pushNotification, showNotice, toggleNotificationPanel, closeNotificationPanel } = createNotifications(state, now)

  // ---- loaders (each falls back instead of failing) ----

  function hydrateNetworkAddress() {
    const context = state.snapshot?.networkContext ?? {}
    const interfaces = Array.isArray(context.interfaces) ? context.interfaces : []
    const current = state.networkForm.selectedIP
    if (current !== FALLBACK_IP && interfaces.some((item) => item?.ip === current)) return
    const chosen = interfaces.find((item) => item?.recommended) ?? interfaces[0]
    if (chosen?.ip) {
      state.networkForm.selectedIP = chosen.ip
      state.networkForm.interfaceLabel = chosen.label || chosen.ip
    }
  }

  function hydrate() {
    hydrateNetworkAddress()
    developer.hydrateDeveloperFromDesktop()
  }

  function setSnapshot(snapshot, { hydrate: withHydrate = true } = {}) {
    state.snapshot = isObject(snapshot) ? snapshot : clone(fallbackSnapshot)
    if (withHydrate) hydrate()
  }

  async function loadSnapshot({ hydrate: withHydrate = true } = {}) {
    let snapshot
    try {
      snapshot = await calls.invoke('GetSnapshot')
      if (!isObject(snapshot)) throw new Error('empty snapshot')
    } catch (err) {
      snapshot = clone(fallbackSnapshot)
      const text = `读取桌面状态失败：${errorMessage(err)}`
      snapshot.backend.message = text
      snapshot.backend.friendlyError = text
    }
    setSnapshot(snapshot, { hydrate: withHydrate })
    return snapshot
  }

  async function loadBackendLogs() {
    try {
      const logs = await calls.invoke('GetBackendLogs')
      state.backendLogs = Array.isArray(logs) ? logs : []
    } catch {
      state.backendLogs = []
    }
  }

  async function loadInstallerState() {
    try {
      const status = await calls.invoke('GetInstallerStatus')
      state.installerState = isObject(status) ? status : clone(fallbackInstallerState)
    } catch {
      state.installerState = clone(fallbackInstallerState)
    }
    // Every new installer status decides about the progress timer, also where
    // nothing else brings the wizard in line (the health pass's plain loads).
    install.updateInstallerProgressTimer()
  }

  async function loadCodexHookStatus() {
    try {
      const status = await calls.invoke('GetCodexHookStatus')
      if (isObject(status)) state.codexHookState = status
    } catch (err) {
      state.codexHookState = {
        ...state.codexHookState,
        installed: false,
        message: `读取 Codex hooks 状态失败：${errorMessage(err)}`,
      }
    }
  }

  async function loadDesktopUpdateStatus() {
    try {
      const status = await calls.invoke('GetDesktopUpdateStatus')
      if (isObject(status) && status.phase) state.desktopUpdateStatus = status
    } catch {
      // Nothing known about an update yet.
    }
  }

  async function loadDesktopSettings() {
    try {
      const settings = await calls.invoke('GetDesktopSettings')
      if (isObject(settings)) return settings
    } catch {
      // The UI's own values below.
    }
    return {
      autoStartBackend: state.settingsPreferences.autoStartBackend,
      floatingWidgetEnabled: state.floatingWidget.enabled,
    }
  }

  function savePreferences() {
    writePreferences(store, state.settingsPreferences)
  }

  function applyDesktopSettings(settings) {
    state.settingsPreferences.autoStartBackend = settings.autoStartBackend !== false
    if (Object.prototype.hasOwnProperty.call(settings, 'floatingWidgetEnabled')) {
      state.floatingWidget.enabled = Boolean(settings.floatingWidgetEnabled)
    }
    savePreferences()
  }

  // ---- slices ----

  const developer = createDeveloperSlice({ state, bridge: calls, storage: store, pushNotification })
  const widget = createWidgetSlice({ state, bridge: calls, now, showNotice })
  const install = createInstallSlice({ state, clock: timers, storage: store, loadInstallerState })

  function showTunnelExpiryNotice() {
    const tunnel = state.snapshot?.tunnel
    if (tunnel?.tokenExpired === true) {
      const key = [tunnel.tunnelId ?? '', tunnel.tokenVersion ?? '', tunnel.message ?? ''].join(':')
      if (key !== state.tunnelExpiryNoticeKey) {
        state.tunnelExpiryNoticeKey = key
        showNotice('远程访问隧道已失效，请联系管理员重新绑定设备。')
      }
    } else {
      state.tunnelExpiryNoticeKey = ''
    }
  }

  const health = createHealthSlice({
    state,
    bridge: calls,
    clock: timers,
    now,
    showNotice,
    pushNotification,
    loadSnapshot,
    setSnapshot,
    hydrate,
    loadInstallerState,
    loadBackendLogs,
    syncInstallConfigEntries: install.syncInstallConfigEntries,
    syncWizardWithInstallerState: install.syncWizardWithInstallerState,
    refreshFloatingWidgetStatus: widget.refreshFloatingWidgetStatus,
    loadDeveloperEnvironmentSnapshot: developer.loadDeveloperEnvironmentSnapshot,
    showTunnelExpiryNotice,
  })

  // ---- copy ----

  let copyTimer = null

  async function copyText(text, feedbackKey = '') {
    try {
      await calls.copy(text)
    } catch {
      showNotice('复制失败，请手动复制。')
      return false
    }
    state.copiedText = text
    state.copyFeedbackKey = feedbackKey
    if (copyTimer !== null) timers.clearTimeout(copyTimer)
    copyTimer = timers.setTimeout(() => {
      copyTimer = null
      state.copyFeedbackKey = ''
    }, COPY_TIP_MS)
    return true
  }

  function copyFeedbackActive(key) {
    return Boolean(key) && state.copyFeedbackKey === key
  }

  // ---- simple setters ----

  function setPage(page) {
    state.currentPage = page
  }
  function setSettingsTab(tab) {
    state.settingsTab = tab
  }
  function setWatchTab(tab) {
    state.watchTab = tab
  }
  function setLogsTab(tab) {
    state.logsTab = tab
  }
  function setTheme(theme) {
    state.theme = normalizeTheme(theme)
    writeTheme(store, state.theme)
  }
  function toggleTheme() {
    setTheme(state.theme === 'light' ? 'dark' : 'light')
  }
  function setPreference(key, value) {
    if (!Object.prototype.hasOwnProperty.call(DEFAULT_PREFERENCES, key)) return
    state.settingsPreferences[key] = Boolean(value)
    savePreferences()
  }

  // ---- refresh and events ----

  async function refreshState() {
    await loadSnapshot()
    await loadBackendLogs()
    await loadInstallerState()
    await loadCodexHookStatus()
    await widget.refreshFloatingWidgetStatus()
    await developer.loadDeveloperEnvironmentSnapshot(developerRunning(state))
    install.syncWizardWithInstallerState()
    showTunnelExpiryNotice()
  }

  /** The device refresh: reload the installer status (skipped while one runs). */
  async function refreshInstallerState(withNotice = true) {
    if (state.installerRefreshRunning) return
    state.installerRefreshRunning = true
    try {
      await loadInstallerState()
      install.syncWizardWithInstallerState()
      hydrate()
      if (withNotice) showNotice('ADB 设备状态已刷新。')
    } finally {
      state.installerRefreshRunning = false
    }
  }

  async function onDesktopStateChanged() {
    const settings = await loadDesktopSettings()
    applyDesktopSettings(settings)
    developer.applyDeveloperDesktopSettings(settings.developerEnvironment)
    await refreshState()
  }

  function onDesktopUpdateProgress(payload) {
    state.desktopUpdateProgress = payload ?? null
    if (isObject(payload) && payload.message) {
      state.desktopUpdateStatus = {
        phase: payload.phase || 'downloading',
        message: payload.message,
        at: now().toISOString(),
      }
    }
  }

  let subscribed = false
  function subscribeEvents() {
    if (subscribed) return
    subscribed = true
    calls.onRuntimeEvent('desktop-update-progress', onDesktopUpdateProgress)
    calls.onRuntimeEvent('desktop-state-changed', () => {
      onDesktopStateChanged().catch(() => {})
    })
  }

  // ---- start-up ----

  function mergeSavedInstallNetwork() {
    const saved = readInstallNetwork(store, state.wizard.configEntries)
    if (!saved) return
    if (saved.networkMode) state.networkMode = saved.networkMode
    if (saved.customUrl) state.networkForm.customUrl = saved.customUrl
    if (saved.port) state.networkForm.port = saved.port
    Object.assign(state.wizard.configEntries, saved.configEntries)
  }

  let bootstrapPromise = null

  async function runBootstrap() {
    subscribeEvents()
    state.theme = readTheme(store)
    state.settingsPreferences = readPreferences(store)

    const settings = await loadDesktopSettings()
    applyDesktopSettings(settings)

    await widget.refreshFloatingWidgetStatus()

    const page = pageFromLocation(pageLocation())
    if (page) state.currentPage = page

    developer.mergeSavedDeveloperForm()
    developer.applyDeveloperDesktopSettings(settings.developerEnvironment)

    mergeSavedInstallNetwork()

    await loadSnapshot()

    await loadBackendLogs()
    await loadInstallerState()
    await loadCodexHookStatus()
    await loadDesktopUpdateStatus()

    await developer.loadDeveloperEnvironmentSnapshot(false)

    install.syncWizardWithInstallerState()

    if (state.settingsPreferences.autoStartBackend) await health.maybeAutoStartBackend()

    health.startHealthTimer()
    await health.runGlobalHealthCheck(false)
  }

  function bootstrap() {
    if (!bootstrapPromise) bootstrapPromise = runBootstrap()
    return bootstrapPromise
  }

  // ---- derived values ----

  const live = computed(() => computeLive(state.snapshot))

  return reactive({
    state,
    // derived
    live,
    topbarItems: computed(() => buildTopbarItems(state)),
    selectedDevice: computed(() => findSelectedDevice(state.installerState)),
    installerDevicesList: computed(() => installerDevices(state.installerState)),
    currentApi: computed(() => buildCurrentApi(state)),
    watchApi: computed(() => buildWatchApi(state)),
    unreadNotificationCount: computed(() => state.notifications.filter((item) => !item.read).length),
    currentWizardStage: computed(
      () => installWizardStages.find((stage) => stage.id === state.wizard.currentStage) ?? installWizardStages[0],
    ),
    wizardFailure: computed(() => buildWizardFailure(state)),
    rawLogLines: computed(() => rawLogLines(state)),
    allRawLogLines: computed(() => allRawLogLines(state)),
    eventTimeline: computed(() => eventTimeline(state)),
    watchSummaryCards: computed(() => watchSummaryCards(state)),
    logsSummaryCards: computed(() => logsSummaryCards(state)),
    // constant tables
    navItems: markRaw(navItems),
    settingsTabs: markRaw(settingsTabs),
    installWizardStages: markRaw(installWizardStages),
    installConfigMeta: markRaw(installConfigMeta),
    prepareManualChecks: markRaw(prepareManualChecks),
    // actions
    bootstrap,
    refreshState,
    setPage,
    setSettingsTab,
    setWatchTab,
    setLogsTab,
    toggleNotificationPanel,
    closeNotificationPanel,
    setTheme,
    toggleTheme,
    setPreference,
    savePreferences,
    copyText,
    showNotice,
    pushNotification,
    refreshInstallerState,
    runGlobalHealthCheck: health.runGlobalHealthCheck,
    startBackendAction: health.startBackendAction,
    restartBackendAction: health.restartBackendAction,
    runHealthCheckAction: health.runHealthCheckAction,
    maybeAutoStartBackend: health.maybeAutoStartBackend,
    loadSnapshot,
    loadBackendLogs,
    loadInstallerState,
    loadCodexHookStatus,
    hydrate,
    showTunnelExpiryNotice,
    syncWizardWithInstallerState: install.syncWizardWithInstallerState,
    syncInstallConfigEntries: install.syncInstallConfigEntries,
    saveInstallNetwork: install.saveInstallNetwork,
    refreshFloatingWidgetStatus: widget.refreshFloatingWidgetStatus,
    loadDeveloperEnvironmentSnapshot: developer.loadDeveloperEnvironmentSnapshot,
    saveDeveloperForm: developer.saveDeveloperForm,
    applyDeveloperDesktopSettings: developer.applyDeveloperDesktopSettings,
    // selectors
    currentBackendRequest: () => currentBackendRequest(state),
    copyFeedbackActive,
    notificationLevelTone,
    formatTimeAgo: (value) => formatAgo(value, now()),
    rawLogSamples: () => rawLogSamples(state),
    installerProgressTimerActive: install.installerProgressTimerActive,
  })
}
