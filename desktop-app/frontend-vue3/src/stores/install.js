// The install wizard's values: address entries, the backend requests built from
// the network choice and the entries, the failure banner. A function of the
// installer store alone takes its state; one that also reads the local
// service's network choice takes both stores ({ service, installer }).

import { CONFIG_ENTRY_NAMES, DEFAULT_PORT, FALLBACK_IP, PLACEHOLDER_PUBLIC_URL, installWizardStages } from './constants.js'
import { computeLive, deviceHostAlias, portOfListen, preferredDevice, selectedNetworkAddress } from './selectors.js'
import { trimmed } from '../utils/text.js'

export {
  installerSummaryNote,
  missingPackageDetails,
  missingToolsDetails,
  resourceProgress,
  watchServiceAddress,
  wizardAutoChecks,
} from './prepareChecks.js'

/** @typedef {import('../services/api').Input<import('../services/api').main.BackendRequest>} BackendRequest */

export const PENDING_TUNNEL_MESSAGE = '先输入配置码再兑换'
export const REDEEMED_TUNNEL_MESSAGE = '已兑换，可继续校验'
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

/** The enabled and filled address entries as the endpoint list of a write (installer state). */
export function buildEnabledBootstrapEndpoints(installer) {
  const entries = installer.wizard.configEntries
  const device = preferredDevice(installer.installerState)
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

/**
 * The backend request for the current network choice.
 * @returns {BackendRequest}
 */
export function currentBackendRequest({ service, installer }) {
  const network = service.state
  const device = preferredDevice(installer.state.installerState)
  const emulatorLan = Boolean(device?.isEmulator) && network.networkMode === 'lan'
  const port = network.networkForm.port
  return {
    mode: network.networkMode,
    selectedIP: emulatorLan ? '127.0.0.1' : selectedNetworkAddress(network),
    port,
    customURL: network.networkForm.customUrl,
    tunnelCode: network.networkForm.tunnelCode,
    deviceName: installer.state.watchForm.deviceName,
    publicBaseURL: emulatorLan ? `http://${deviceHostAlias(device)}:${trimmed(port) || DEFAULT_PORT}` : '',
    endpoints: buildEnabledBootstrapEndpoints(installer.state),
  }
}

/** The backend request that checks or writes one address entry. */
export function buildBackendRequestForEntry({ service, installer }, name, endpoints = []) {
  const network = service.state
  const entry = installer.state.wizard.configEntries[name] ?? {}
  const device = preferredDevice(installer.state.installerState)
  // The keys in the order of every backend request the page sends.
  /** @returns {BackendRequest} */
  const request = (mode, selectedIP, port, customURL = '', publicBaseURL = '') => ({
    mode,
    selectedIP,
    port,
    customURL,
    tunnelCode: '',
    deviceName: installer.state.watchForm.deviceName,
    publicBaseURL,
    endpoints,
  })
  if (name === 'lan') {
    const parsed = parseURL(trimmed(entry.url))
    const port = parsed?.port || DEFAULT_PORT
    return request(
      'lan',
      device?.isEmulator ? '127.0.0.1' : parsed?.hostname ?? '',
      port,
      '',
      device?.isEmulator ? `http://${deviceHostAlias(device)}:${port}` : '',
    )
  }
  if (name === 'public') {
    return request('public', selectedNetworkAddress(network), trimmed(network.networkForm.port) || DEFAULT_PORT, publicEntryURL(entry))
  }
  return request('tunnel', selectedNetworkAddress(network), DEFAULT_PORT)
}

/** Whether a runtime resource of the installer is still being prepared. */
/** The names of the address entries switched on, in the wizard's order. */
export function enabledEntryNames(wizard) {
  return CONFIG_ENTRY_NAMES.filter((name) => wizard.configEntries[name]?.enabled === true)
}

/** Whether every manual check of the prepare stage is ticked. */
export function allManualChecksDone(wizard) {
  return Object.values(wizard.manualChecks).every(Boolean)
}

export function installerProgressActive(installer) {
  const resources = installer?.runtime?.resources ?? {}
  return ['platformTools', 'watchApk'].some((kind) => {
    const resource = resources[kind]
    return Boolean(resource) && resource.ready !== true && PROGRESS_PHASES.includes(resource.phase)
  })
}

/** @type {Array<[string[], string]>} */
const FAILURE_TIPS = [
  [['不支持无线配对'], '等 Desktop 下载的 platform-tools 就绪后再连接，或安装 platform-tools 30 及以上版本；也可以用 USB 连接手表。'],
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

/** The failure banner of the current stage, or null (installer state). */
export function wizardFailure(installer) {
  const error = installer.wizard.error
  if (!error || error.stage !== installer.wizard.currentStage) return null
  const message = error.message ?? ''
  return {
    stage: error.stage,
    message,
    tip: error.tip || wizardFailureTip(installer.installerState?.message ?? ''),
    canClearPairing: message.includes('已存在配对信息'),
  }
}

export function stageIndex(id) {
  return installWizardStages.findIndex((stage) => stage.id === id)
}

// ---- the config stage ----

/**
 * Why a LAN or public entry's address cannot be checked ("lan" or "public"),
 * or empty when it can. A text that is no URL throws the parser's error.
 */
export function entryURLProblem(name, entry) {
  const url = name === 'public' ? publicEntryURL(entry) : trimmed(entry?.url)
  if (url === '') return name === 'lan' ? '请先填写局域网地址' : '请先填写公网地址'
  const parsed = new URL(url)
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return '地址只支持 http 或 https'
  if (name === 'lan' && parsed.protocol !== 'http:') return '局域网地址请使用 http'
  return ''
}

/** The part of a bootstrap payload the page keeps: the link, pair URL and adb command carry the device token. */
export function bootstrapSummary(payload) {
  if (!payload || typeof payload !== 'object') return null
  return {
    apiBase: trimmed(payload.apiBase),
    deviceName: trimmed(payload.deviceName),
    tokenFingerprint: trimmed(payload.tokenFingerprint),
    createdAt: trimmed(payload.createdAt),
  }
}
