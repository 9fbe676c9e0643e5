// The local service's store: the desktop snapshot, the service's log lines,
// the network choice that backend requests carry, and the service's start,
// restart and health-check actions.

import { computed, reactive } from 'vue'
import {
  DEFAULT_PORT,
  FALLBACK_INTERFACE_LABEL,
  FALLBACK_IP,
  PLACEHOLDER_PUBLIC_URL,
  clone,
  fallbackSnapshot,
} from './constants.js'
import { currentBackendRequest } from './install.js'
import { computeLive, currentApi, stoppedByUser } from './selectors.js'
import { errorMessage } from '../utils/text.js'

export function createInitialServiceState() {
  return {
    snapshot: clone(fallbackSnapshot),
    backendLogs: [],
    networkMode: 'lan',
    networkForm: {
      interfaceLabel: FALLBACK_INTERFACE_LABEL,
      selectedIP: FALLBACK_IP,
      port: DEFAULT_PORT,
      customUrl: PLACEHOLDER_PUBLIC_URL,
      tunnelCode: '',
    },
    tunnelExpiryNoticeKey: '',
    backendAutoStartAttempted: false,
    backendHealthCheckRunning: false,
    healthCheckResult: null,
    pairingAction: { busy: false, scope: '' },
  }
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

/** The service status as a health answer changes it. */
export function adjustServiceStatusByHealth(status, answer) {
  const next = { ...(status ?? {}), lastHealth: answer }
  if (answer?.ok !== true) {
    const message = answer?.message || '本机服务未通过 /healthz'
    next.message = message
    next.friendlyError = message
    next.state = 'error'
  } else if (next.running === true && next.state === 'error') {
    next.state = 'running'
    next.message = 'LarkSpindle 本机服务已启动。'
    next.friendlyError = ''
  }
  return next
}

/**
 * @param {{ api: import('../services/api').Api, stores: any }} deps
 */
export function createServiceStore({ api, stores }) {
  const state = reactive(createInitialServiceState())
  const notice = (text) => stores.notifications.showNotice(text)

  // ---- the snapshot ----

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

  /** Brings the network address and the developer form in line with the snapshot. */
  function hydrate() {
    hydrateNetworkAddress()
    stores.developer.hydrateDeveloperFromDesktop()
  }

  // Snapshot loads overlap (the health pass, a refresh after a program event, an
  // action's fresh snapshot) and their answers may come back in any order. Each
  // load and each snapshot an action answered with takes the next number; a
  // load's answer is dropped once a snapshot with a higher number was taken.
  let snapshotTurn = 0
  let takenTurn = 0

  function takeSnapshot(snapshot, turn, withHydrate) {
    takenTurn = turn
    state.snapshot = isObject(snapshot) ? snapshot : clone(fallbackSnapshot)
    if (withHydrate) hydrate()
  }

  function setSnapshot(snapshot, { hydrate: withHydrate = true } = {}) {
    snapshotTurn += 1
    takeSnapshot(snapshot, snapshotTurn, withHydrate)
  }

  /** GetSnapshot; on failure the fallback snapshot carrying the error. */
  async function loadSnapshot({ hydrate: withHydrate = true } = {}) {
    snapshotTurn += 1
    const turn = snapshotTurn
    /** @type {import('../services/api').main.Snapshot} */
    let snapshot
    try {
      snapshot = await api.GetSnapshot()
      if (!isObject(snapshot)) throw new Error('empty snapshot')
    } catch (err) {
      snapshot = clone(fallbackSnapshot)
      const text = `读取桌面状态失败：${errorMessage(err)}`
      snapshot.backend.message = text
      snapshot.backend.friendlyError = text
    }
    if (turn < takenTurn) {
      // A newer snapshot stands; the caller goes on with it.
      if (withHydrate) hydrate()
      return state.snapshot
    }
    takeSnapshot(snapshot, turn, withHydrate)
    return snapshot
  }

  async function loadBackendLogs() {
    try {
      const logs = await api.GetBackendLogs()
      state.backendLogs = Array.isArray(logs) ? logs : []
    } catch {
      state.backendLogs = []
    }
  }

  /** Prepares the runtime resources; the answer is the new snapshot. Fails when the call fails. */
  async function ensureRuntimeDependencies() {
    setSnapshot(await api.EnsureRuntimeDependencies())
  }

  function showTunnelExpiryNotice() {
    const tunnel = state.snapshot?.tunnel
    if (tunnel?.tokenExpired === true) {
      const key = [tunnel.tunnelId ?? '', tunnel.tokenVersion ?? '', tunnel.message ?? ''].join(':')
      if (key !== state.tunnelExpiryNoticeKey) {
        state.tunnelExpiryNoticeKey = key
        notice('远程访问隧道已失效，请联系管理员重新绑定设备。')
      }
    } else {
      state.tunnelExpiryNoticeKey = ''
    }
  }

  /** The network choice as at the first start ("重置 Desktop 配置"), the address from the snapshot. */
  function resetNetworkChoice() {
    const initial = createInitialServiceState()
    state.networkMode = initial.networkMode
    state.networkForm = initial.networkForm
    hydrateNetworkAddress()
  }

  /** The saved part of the network choice (start-up): the mode, custom URL and port that are set. */
  function applySavedNetwork({ networkMode, customUrl, port }) {
    if (networkMode) state.networkMode = networkMode
    if (customUrl) state.networkForm.customUrl = customUrl
    if (port) state.networkForm.port = port
  }

  // ---- the service's actions ----

  async function mergeIntoFreshSnapshot(serviceStatus) {
    await loadSnapshot({ hydrate: false })
    if (serviceStatus && typeof serviceStatus === 'object') {
      state.snapshot.backend = { ...(state.snapshot.backend ?? {}), ...serviceStatus }
    }
    hydrate()
  }

  /**
   * Starts the service with the request (the current one by default).
   * `automatic` marks the health pass's own start, which the program refuses
   * while the user's stop holds; every other start is the user's and ends it.
   */
  async function startBackendAction({ notifySuccess = true, notifyFailure = true, request = null, automatic = false } = {}) {
    /** @type {import('../services/api').backend.DesktopStatus} */
    let status
    const asked = request ?? currentBackendRequest(stores)
    try {
      status = await api.StartBackendWithRequest(automatic ? { ...asked, automatic: true } : asked)
    } catch (err) {
      if (notifyFailure) notice(`启动本机服务失败：${errorMessage(err)}`)
      return undefined
    }
    if (status && typeof status === 'object') state.snapshot.backend = status
    await mergeIntoFreshSnapshot(status)
    stores.installer.syncInstallConfigEntries()
    await loadBackendLogs()
    await stores.widget.refreshFloatingWidgetStatus()
    showTunnelExpiryNotice()
    if (status?.running === true) {
      if (notifySuccess) notice('已触发本机服务启动。')
    } else if (notifyFailure) {
      notice(`启动本机服务失败：${status?.friendlyError || status?.message || '服务未启动'}`)
    }
    return status
  }

  /** Restarts the service with the current request and merges its status; fails when the call fails. */
  async function restartBackend({ automatic = false } = {}) {
    const request = currentBackendRequest(stores)
    const status = await api.RestartBackendWithRequest(automatic ? { ...request, automatic: true } : request)
    await mergeIntoFreshSnapshot(status)
    return status
  }

  async function restartBackendAction() {
    try {
      const status = await restartBackend()
      stores.installer.syncInstallConfigEntries()
      await loadBackendLogs()
      await stores.widget.refreshFloatingWidgetStatus()
      showTunnelExpiryNotice()
      // A refused restart comes back as a status that does not run, not as an error.
      if (status?.running === true) notice('本机服务已重启。')
      else notice(`重启本机服务失败：${status?.friendlyError || status?.message || '服务未启动'}`)
    } catch (err) {
      notice(`重启本机服务失败：${errorMessage(err)}`)
    }
  }

  async function runHealthCheckAction() {
    if (state.backendHealthCheckRunning) {
      notice('正在执行健康检查，请稍候。')
      return
    }
    state.backendHealthCheckRunning = true
    try {
      /** @type {Partial<import('../services/api').backend.HealthStatus>} */
      let answer
      let text
      try {
        answer = await api.CheckHealth()
        state.healthCheckResult = { ok: answer?.ok === true, message: answer?.message || '已完成' }
        text = answer?.ok === true ? '健康检查通过。' : `健康检查完成：${answer?.message || '服务不可达'}`
      } catch (err) {
        answer = { ok: false, message: `健康检查失败：${errorMessage(err)}` }
        state.healthCheckResult = { ok: false, message: '检查失败' }
        text = answer.message
      }
      await loadSnapshot({ hydrate: false })
      state.snapshot.backend = adjustServiceStatusByHealth(state.snapshot.backend, answer)
      hydrate()
      stores.installer.syncInstallConfigEntries()
      await loadBackendLogs()
      const live = computeLive(state.snapshot)
      stores.health.setTarget('backend', {
        ok: answer?.ok === true,
        detail: answer?.message || live.backendStatusNote,
        source: '本机服务',
      })
      showTunnelExpiryNotice()
      notice(text)
    } finally {
      state.backendHealthCheckRunning = false
    }
  }

  /**
   * "停止本机服务" on the page: the user's stop, which the program keeps until
   * the user starts the service again; every face shows it at once.
   */
  async function stopBackendAction() {
    try {
      const status = await api.StopBackend()
      await mergeIntoFreshSnapshot(status)
      stores.installer.syncInstallConfigEntries()
      await loadBackendLogs()
      await stores.widget.refreshFloatingWidgetStatus()
      stores.health.refreshBackendTarget()
      notice('本机服务已停止，重新启动前会保持停止。')
    } catch (err) {
      notice(`停止本机服务失败：${errorMessage(err)}`)
    }
  }

  /** "启动本机服务" on the page: the user's start, which ends a stop that held. */
  async function userStartBackendAction() {
    const status = await startBackendAction()
    stores.health.refreshBackendTarget()
    return status
  }

  /** The one automatic start at start-up, when the preference asks for it (never against the user's stop). */
  async function maybeAutoStartBackend() {
    if (!stores.settings.state.settingsPreferences.autoStartBackend || state.backendAutoStartAttempted) return
    state.backendAutoStartAttempted = true
    if (state.snapshot?.backend?.running === true || stoppedByUser(state.snapshot)) return
    try {
      const status = await api.StartBackend()
      await mergeIntoFreshSnapshot(status)
      stores.installer.syncInstallConfigEntries()
      await loadBackendLogs()
    } catch {
      // The health pass that follows tries again and reports.
    }
  }

  return reactive({
    state,
    live: computed(() => computeLive(state.snapshot)),
    currentApi: computed(() => currentApi(state)),
    hydrate,
    setSnapshot,
    loadSnapshot,
    loadBackendLogs,
    ensureRuntimeDependencies,
    showTunnelExpiryNotice,
    applySavedNetwork,
    resetNetworkChoice,
    startBackendAction,
    stopBackendAction,
    userStartBackendAction,
    restartBackend,
    restartBackendAction,
    runHealthCheckAction,
    maybeAutoStartBackend,
    currentBackendRequest: () => currentBackendRequest(stores),
  })
}
