// The install wizard's shared state: address entries, the requests built from the
// network choice, keeping the wizard in line with the installer and the installer
// progress timer.

import {
  CONFIG_ENTRY_NAMES,
  DEFAULT_PORT,
  FALLBACK_IP,
  INSTALLER_PROGRESS_INTERVAL_MS,
  PLACEHOLDER_PUBLIC_URL,
  installWizardStages,
} from './constants.js'
import {
  computeLive,
  deviceHostAlias,
  portOfListen,
  preferredDevice,
  selectedDevice,
  selectedNetworkAddress,
  skipEmulator,
  skipNote,
} from './selectors.js'
import { writeInstallNetwork } from './storage.js'
import { trimmed } from '../utils/text.js'

const PENDING_TUNNEL_MESSAGE = '先输入配置码再兑换'
const REDEEMED_TUNNEL_MESSAGE = '已兑换，可继续校验'
const PROGRESS_PHASES = ['checking', 'downloading', 'verifying', 'extracting']

export function tunnelPublicURL(snapshot) {
  return trimmed(snapshot?.tunnel?.publicBaseUrl)
}

/** "http://<recommended address>:<service port>", or empty without an address. */
export function suggestedLanURL(snapshot) {
  const address = trimmed(snapshot?.networkContext?.recommendedIp) || FALLBACK_IP
  if (address === '') return ''
  return `http://${address}:${portOfListen(computeLive(snapshot).listen)}`
}

export function createInstallConfigEntries(snapshot, lanURL = suggestedLanURL(snapshot)) {
  const domain = tunnelPublicURL(snapshot)
  return {
    lan: { enabled: true, url: lanURL, validation: 'idle', message: '等待检测', lastCheckedURL: '' },
    public: { enabled: false, url: PLACEHOLDER_PUBLIC_URL, validation: 'idle', message: '等待校验', lastCheckedURL: '' },
    tunnel: {
      enabled: false,
      code: '',
      redeemedDomain: domain,
      validation: domain ? 'idle' : 'pending',
      message: domain ? REDEEMED_TUNNEL_MESSAGE : PENDING_TUNNEL_MESSAGE,
      lastCheckedURL: domain,
    },
  }
}

export function createInitialWizard(snapshot) {
  const lanURL = suggestedLanURL(snapshot)
  return {
    currentStage: 'prepare',
    completedStages: [],
    maxUnlockedIndex: 0,
    stageNotes: {},
    error: null,
    lastRefreshLabel: '尚未刷新',
    manualChecks: { wifi: false, developer: false, wireless: false, pairPage: false },
    suggestedLanURL: lanURL,
    configEntries: createInstallConfigEntries(snapshot, lanURL),
  }
}

export function createInitialInstallForm() {
  return { pairIp: '', pairPort: '', pairingCode: '', connectIp: '', connectPort: '', useSeparateConnectIP: false }
}

/**
 * The public entry's URL, or empty while it still holds the placeholder: the
 * placeholder only shows the expected form and is never probed or sent.
 */
export function publicEntryURL(entry) {
  const url = trimmed(entry?.url)
  return url === PLACEHOLDER_PUBLIC_URL ? '' : url
}

function parseURL(text) {
  try {
    return new URL(text)
  } catch {
    return null
  }
}

/** The enabled and filled address entries as the endpoint list of a write. */
export function buildEnabledBootstrapEndpoints(state) {
  const entries = state.wizard.configEntries
  const device = preferredDevice(state.installerState)
  const out = []
  const lanURL = trimmed(entries.lan?.url)
  if (entries.lan?.enabled && lanURL !== '') {
    const parsed = parseURL(lanURL)
    if (parsed) {
      const url = device?.isEmulator
        ? `http://${deviceHostAlias(device)}:${parsed.port || DEFAULT_PORT}`
        : `${parsed.protocol}//${parsed.host}`
      out.push({ id: 'lan', label: '局域网', url })
    }
  }
  const publicURL = publicEntryURL(entries.public)
  if (entries.public?.enabled && publicURL !== '') out.push({ id: 'public', label: '公网', url: publicURL })
  const domain = trimmed(entries.tunnel?.redeemedDomain)
  if (entries.tunnel?.enabled && domain !== '') out.push({ id: 'managedTunnel', label: '托管隧道', url: domain })
  return out.map((endpoint, priority) => ({ ...endpoint, priority }))
}

/** The backend request for the current network choice. */
export function currentBackendRequest(state) {
  const device = preferredDevice(state.installerState)
  const emulatorLan = Boolean(device?.isEmulator) && state.networkMode === 'lan'
  const port = state.networkForm.port
  return {
    mode: state.networkMode,
    selectedIP: emulatorLan ? '127.0.0.1' : selectedNetworkAddress(state),
    port,
    customURL: state.networkForm.customUrl,
    tunnelCode: state.networkForm.tunnelCode,
    deviceName: state.watchForm.deviceName,
    publicBaseURL: emulatorLan ? `http://${deviceHostAlias(device)}:${trimmed(port) || DEFAULT_PORT}` : '',
    endpoints: buildEnabledBootstrapEndpoints(state),
  }
}

/** The backend request that checks or writes one address entry. */
export function buildBackendRequestForEntry(state, name, endpoints = []) {
  const entry = state.wizard.configEntries[name] ?? {}
  const device = preferredDevice(state.installerState)
  const base = {
    deviceName: state.watchForm.deviceName,
    tunnelCode: '',
    customURL: '',
    publicBaseURL: '',
    endpoints,
  }
  if (name === 'lan') {
    const parsed = parseURL(trimmed(entry.url))
    const port = parsed?.port || DEFAULT_PORT
    return {
      ...base,
      mode: 'lan',
      selectedIP: device?.isEmulator ? '127.0.0.1' : parsed?.hostname ?? '',
      port,
      publicBaseURL: device?.isEmulator ? `http://${deviceHostAlias(device)}:${port}` : '',
    }
  }
  if (name === 'public') {
    return {
      ...base,
      mode: 'public',
      selectedIP: selectedNetworkAddress(state),
      port: trimmed(state.networkForm.port) || DEFAULT_PORT,
      customURL: publicEntryURL(entry),
    }
  }
  return { ...base, mode: 'tunnel', selectedIP: selectedNetworkAddress(state), port: DEFAULT_PORT }
}

/** Whether a runtime resource of the installer is still being prepared. */
export function installerProgressActive(installer) {
  const resources = installer?.runtime?.resources ?? {}
  return ['platformTools', 'watchApk'].some((kind) => {
    const resource = resources[kind]
    return Boolean(resource) && resource.ready !== true && PROGRESS_PHASES.includes(resource.phase)
  })
}

const FAILURE_TIPS = [
  [['多个 adb 设备', '多个设备'], '请在本页确认这次要安装的目标手表，再重新继续。'],
  [['认证失败', '配对码'], '重新打开手表的配对页面，确认地址、端口和配对码仍然有效。'],
  [['同一 wi'], '确认电脑与手表在同一 Wi-Fi，避免访客网络、隔离网络或 VPN 干扰。'],
  [['abi'], '当前安装包和设备不兼容，请换用匹配当前设备的安装包。'],
  [['签名'], '当前安装包与设备中已有应用不兼容，请先确认安装包来源和版本。'],
  [['已存在配对信息'], '如果你确实要重置当前本机配对，可直接去危险操作页清空。'],
  [['后端未就绪', '本机服务未就绪'], '请先确认本机服务可用，再重新写入配置。'],
]

/** The first tip for an installer message. */
export function wizardFailureTip(message) {
  const text = String(message ?? '').toLowerCase()
  for (const [needles, tip] of FAILURE_TIPS) {
    if (needles.some((needle) => text.includes(needle))) return tip
  }
  return '请重试当前步骤。'
}

/** The failure banner of the current stage, or null. */
export function wizardFailure(state) {
  const error = state.wizard.error
  if (!error || error.stage !== state.wizard.currentStage) return null
  const message = error.message ?? ''
  return {
    stage: error.stage,
    message,
    tip: wizardFailureTip(state.installerState?.message ?? ''),
    canClearPairing: message.includes('已存在配对信息'),
  }
}

export function stageIndex(id) {
  return installWizardStages.findIndex((stage) => stage.id === id)
}

/**
 * Wizard actions shared by the store: entries and wizard in line with the latest
 * snapshot and installer status, the one installer progress timer, saving the
 * network choice.
 */
export function createInstallSlice({ state, clock, storage, loadInstallerState }) {
  let progressTimer = null
  let progressTickRunning = false

  /** Brings the address entries and the connect address in line with the snapshot. */
  function syncInstallConfigEntries() {
    const wizard = state.wizard
    const previous = wizard.suggestedLanURL
    const next = suggestedLanURL(state.snapshot)
    wizard.suggestedLanURL = next
    const lan = wizard.configEntries.lan
    if (lan && (trimmed(lan.url) === '' || lan.url === previous)) lan.url = next

    const domain = tunnelPublicURL(state.snapshot)
    const tunnel = wizard.configEntries.tunnel
    if (domain && tunnel) {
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

  function syncWizardWithInstallerState() {
    const wizard = state.wizard
    const installer = state.installerState
    syncInstallConfigEntries()

    if (installer?.phase === 'troubleshooting' && wizard.currentStage !== 'prepare') {
      wizard.error = { stage: wizard.currentStage, message: installer.message || '当前步骤执行失败。' }
    } else if (wizard.error) {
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

  function saveInstallNetwork() {
    writeInstallNetwork(storage, {
      networkMode: state.networkMode,
      networkForm: state.networkForm,
      configEntries: state.wizard.configEntries,
    })
  }

  return {
    syncInstallConfigEntries,
    syncWizardWithInstallerState,
    updateInstallerProgressTimer,
    saveInstallNetwork,
    installerProgressTimerActive: () => progressTimer !== null,
  }
}
