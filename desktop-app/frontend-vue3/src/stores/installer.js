// The installer store: the installer's status (adb, devices, the watch app
// package and the runtime resources), the install wizard kept in line with it,
// the installer progress timer, and the watch page's forms. The wizard's steps
// that reach other stores are in flows/wizard.js and flows/watch.js.

import { computed, markRaw, reactive } from 'vue'
import {
  CONFIG_ENTRY_NAMES,
  INSTALLER_PROGRESS_INTERVAL_MS,
  clone,
  fallbackInstallerState,
  fallbackSnapshot,
  installConfigMeta,
  installWizardStages,
  keepIfSame,
  prepareManualChecks,
} from './constants.js'
import {
  PENDING_TUNNEL_MESSAGE,
  REDEEMED_TUNNEL_MESSAGE,
  allManualChecksDone,
  bootstrapSummary,
  buildBackendRequestForEntry,
  createInitialInstallForm,
  createInitialWizard,
  enabledEntryNames,
  installerProgressActive,
  installerSummaryNote,
  suggestedLanURL,
  tunnelPublicURL,
  wizardAutoChecks,
  wizardFailure,
} from './install.js'
import {
  installerDevices,
  selectedDevice,
  selectionRequired,
  skipEmulator,
  skipNote,
  watchApi,
} from './selectors.js'
import { createWatchActions } from './watchActions.js'
import { createInstallNetwork } from './installNetwork.js'
import { watchSummaryCards } from './views.js'
import { createWizardSteps } from './wizardSteps.js'
import { trimmed } from '../utils/text.js'

export function createInitialInstallerState() {
  return {
    installerState: clone(fallbackInstallerState),
    installerRefreshRunning: false,
    wizard: createInitialWizard(clone(fallbackSnapshot)),
    installForm: createInitialInstallForm(),
    watchTab: 'overview',
    watchForm: { deviceName: 'watch' },
    remoteBootstrapForm: {
      bootstrapCode: '',
      environment: 'beta',
      apiBase: '',
      tunnelCode: '',
      submitting: false,
      result: null,
    },
    generatedBootstrap: null,
    // Actions that run once at a time, by name ("connect", "install", "write", ...).
    busy: {},
    // Why the APK the user chose cannot be used; empty when there is nothing to say.
    apkChoiceError: '',
  }
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

/**
 * @param {{ api: import('../services/api').Api, clock: any, storage: any, notifications: any, ui: any,
 *   settings: any, service: any }} deps
 */
export function createInstallerStore({ api, clock, storage, notifications, ui, settings, service }) {
  const state = reactive(createInitialInstallerState())
  // The shared helpers that read this store and the local service's take both by name.
  const both = { service, installer: { state } }
  let progressTimer = null
  let progressTickRunning = false

  // The progress timer, the health pass and the refreshes load the status while
  // the installer calls run; their answers may come back in any order. Each load
  // and each status an installer call answered with takes the next number; a
  // load's answer is dropped once a status with a higher number was taken.
  let statusTurn = 0
  let takenTurn = 0

  function takeStatusAt(status, turn) {
    takenTurn = turn
    state.installerState = keepIfSame(state.installerState, isObject(status) ? status : clone(fallbackInstallerState))
  }

  /** GetInstallerStatus; on failure the empty installer status. */
  async function loadInstallerState() {
    statusTurn += 1
    const turn = statusTurn
    /** @type {import('../services/api').installer.Status} */
    let status
    try {
      status = await api.GetInstallerStatus()
    } catch {
      status = null
    }
    if (turn > takenTurn) takeStatusAt(status, turn)
    // Every new installer status decides about the progress timer, also where
    // nothing else brings the wizard in line (the health pass's plain loads).
    updateInstallerProgressTimer()
  }

  /** Brings the address entries and the connect address in line with the snapshot. */
  function syncInstallConfigEntries() {
    const wizard = state.wizard
    const snapshot = service.state.snapshot
    const previous = wizard.suggestedLanURL
    const next = suggestedLanURL(snapshot)
    wizard.suggestedLanURL = next
    const lan = wizard.configEntries.lan
    if (lan && (trimmed(lan.url) === '' || lan.url === previous)) lan.url = next

    // A code being typed is left alone: the old domain must not come back over
    // it, or the old tunnel would be checked and the new code never redeemed.
    const domain = tunnelPublicURL(snapshot)
    const tunnel = wizard.configEntries.tunnel
    if (domain && tunnel && trimmed(tunnel.code) === '') {
      tunnel.redeemedDomain = domain
      if (tunnel.validation === 'pending') tunnel.validation = 'idle'
      if (!tunnel.message || tunnel.message === PENDING_TUNNEL_MESSAGE) tunnel.message = REDEEMED_TUNNEL_MESSAGE
    }
    if (!state.installForm.useSeparateConnectIP) state.installForm.connectIp = state.installForm.pairIp
  }

  function markCompleted(stage, note) {
    const wizard = state.wizard
    if (!wizard.completedStages.includes(stage)) wizard.completedStages.push(stage)
    if (note) wizard.stageNotes[stage] = note
  }

  /** Brings the wizard in line with the installer status. */
  function syncWizardWithInstallerState() {
    const wizard = state.wizard
    const installer = state.installerState
    syncInstallConfigEntries()

    // An installer failure shows on the current stage while it lasts; what
    // the page itself found (an empty field, an unmet check) stays until the
    // user acts again.
    if (installer?.phase === 'troubleshooting' && wizard.currentStage !== 'prepare') {
      wizard.error = { stage: wizard.currentStage, message: installer.message || '当前步骤执行失败。', fromInstaller: true }
    } else if (wizard.error?.fromInstaller) {
      wizard.error = null
    }

    const device = selectedDevice(installer)
    if (wizard.currentStage === 'connect' && device) {
      if (skipEmulator(installer)) {
        wizard.stageNotes.connect = skipNote(installer)
      } else {
        wizard.stageNotes.connect = installer.message || `${device.displayName || device.serial} 已准备好继续安装。`
      }
    }

    if (installer?.apk?.installed === true && !wizard.completedStages.includes('install')) {
      markCompleted('connect', wizard.stageNotes.connect || '设备已连接')
    }

    updateInstallerProgressTimer()
  }

  async function progressTick() {
    // A slow answer must not stack further calls behind it.
    if (progressTickRunning) return
    progressTickRunning = true
    try {
      await loadInstallerState()
      syncWizardWithInstallerState()
    } finally {
      progressTickRunning = false
    }
  }

  function updateInstallerProgressTimer() {
    const active = installerProgressActive(state.installerState)
    if (active && progressTimer === null) {
      progressTimer = clock.setInterval(progressTick, INSTALLER_PROGRESS_INTERVAL_MS)
    } else if (!active && progressTimer !== null) {
      clock.clearInterval(progressTimer)
      progressTimer = null
    }
  }

  const { saveInstallNetwork, mergeSavedInstallNetwork, hideManagedTunnelEntry, forgetRedeemedTunnel, resetInstallNetwork } =
    createInstallNetwork({ storage, service, installer: { state } })

  /** CheckHealthWithRequest for one address entry ("lan", "public" or "tunnel"); fails when the call fails.
   * The entry's health check; `automatic` marks the health pass's own (see the program's stop that holds). */
  function checkEntryHealth(name, { automatic = false } = {}) {
    const request = buildBackendRequestForEntry(both, name)
    return api.CheckHealthWithRequest(automatic ? { ...request, automatic: true } : request)
  }

  /** Keeps a bootstrap payload's summary; the link and its token stay out of the page's state. */
  function keepBootstrap(payload) {
    state.generatedBootstrap = bootstrapSummary(payload)
  }

  function setWatchTab(tab) {
    state.watchTab = tab
  }

  /** A status an installer call answered with; the wizard follows it. */
  function takeInstallerStatus(status) {
    statusTurn += 1
    takeStatusAt(status, statusTurn)
    syncWizardWithInstallerState()
  }

  const inside = {
    state,
    loadInstallerState,
    syncWizardWithInstallerState,
    syncInstallConfigEntries,
    saveInstallNetwork,
    markCompleted,
    takeInstallerStatus,
    checkEntryHealth,
    keepBootstrap,
    selectedSerial: () => selectedDevice(state.installerState)?.serial ?? '',
  }
  const wizardSteps = createWizardSteps({ api, clock, notifications, ui, settings, service, installer: inside })
  const watchActions = createWatchActions({ api, notifications, ui, service, installer: inside, exclusive: wizardSteps.exclusive })

  return reactive({
    state,
    selectedDevice: computed(() => selectedDevice(state.installerState)),
    installerDevicesList: computed(() => installerDevices(state.installerState)),
    currentWizardStage: computed(
      () => installWizardStages.find((stage) => stage.id === state.wizard.currentStage) ?? installWizardStages[0],
    ),
    wizardFailure: computed(() => wizardFailure(state)),
    watchApi: computed(() => watchApi(both)),
    watchSummaryCards: computed(() => watchSummaryCards(both)),
    installWizardStages: markRaw(installWizardStages),
    installConfigMeta: markRaw(installConfigMeta),
    prepareManualChecks: markRaw(prepareManualChecks),
    // Without "实验性托管隧道" the managed-tunnel entry is out of sight.
    configEntryNames: computed(() =>
      settings.state.settingsPreferences.experimentalManagedTunnel === false
        ? CONFIG_ENTRY_NAMES.filter((name) => name !== 'tunnel')
        : [...CONFIG_ENTRY_NAMES],
    ),
    enabledEntryNames: computed(() => enabledEntryNames(state.wizard)),
    allManualChecksDone: computed(() => allManualChecksDone(state.wizard)),
    loadInstallerState,
    syncInstallConfigEntries,
    syncWizardWithInstallerState,
    saveInstallNetwork,
    mergeSavedInstallNetwork,
    hideManagedTunnelEntry,
    forgetRedeemedTunnel,
    resetInstallNetwork,
    checkEntryHealth,
    keepBootstrap,
    setWatchTab,
    installerProgressTimerActive: () => progressTimer !== null,
    takeInstallerStatus,
    markCompleted,
    wizardAutoChecks: computed(() => wizardAutoChecks(both)),
    installerSummaryNote: computed(() => installerSummaryNote(state.installerState)),
    selectionRequired: computed(() => selectionRequired(state.installerState)),
    skipEmulator: computed(() => skipEmulator(state.installerState)),
    skipNote: computed(() => skipNote(state.installerState)),
    ...wizardSteps,
    ...watchActions,
  })
}
