// The install wizard's values: address entries, the backend requests built from
// the network choice and the entries, the failure banner. A function of the
// installer store alone takes its state; one that also reads the local
// service's network choice takes both stores ({ service, installer }).

import { CONFIG_ENTRY_NAMES, DEFAULT_PORT, FALLBACK_IP, PLACEHOLDER_PUBLIC_URL, installWizardStages } from './constants.js'
import {
  computeLive,
  currentApi,
  deviceHostAlias,
  listenPort,
  portOfListen,
  installerDevices,
  preferredDevice,
  selectedNetworkAddress,
} from './selectors.js'
import { filenameFromPath, formatByteSize, plainChannelError, trimmed } from '../utils/text.js'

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

// ---- the prepare stage ----

const PHASE_WORDS = { downloading: '正在下载', verifying: '正在校验', extracting: '正在解压', error: '准备失败' }
const PHASE_TAGS = { downloading: '下载中', verifying: '校验中', extracting: '解压中', error: '失败' }
const BAR_PHASES = ['downloading', 'verifying', 'extracting']

function positive(value) {
  const number = Number(value)
  return Number.isFinite(number) && number > 0 ? number : 0
}

/**
 * How a runtime resource's preparation shows: whether a bar shows, its
 * percentage, its label, and the item's tag (`fallbackTag` for a ready or
 * missing resource).
 */
export function resourceProgress(resource, fallbackTag = '未就绪') {
  if (!resource || typeof resource !== 'object' || resource.ready === true) {
    return { shown: false, percent: 0, label: '', tag: fallbackTag }
  }
  const phase = resource.phase
  const downloaded = positive(resource.downloadedBytes)
  const total = positive(resource.totalBytes)
  let percent
  if (positive(resource.percent) > 0) percent = Math.min(100, Math.round(positive(resource.percent)))
  else if (downloaded > 0 && total > 0) percent = Math.min(100, Math.round((downloaded / total) * 100))
  else percent = phase === 'extracting' || phase === 'verifying' ? 100 : 0
  const parts = [trimmed(resource.message) || PHASE_WORDS[phase] || '准备中']
  const speed = positive(resource.bytesPerSecond)
  if (phase === 'downloading' && speed > 0) parts.push(`${formatByteSize(speed)}/s`)
  if (downloaded > 0 && total > 0) parts.push(`${formatByteSize(downloaded)} / ${formatByteSize(total)}`)
  return {
    shown: BAR_PHASES.includes(phase),
    percent,
    label: parts.join(' · '),
    tag: PHASE_TAGS[phase] || '准备中',
  }
}

/** The three automatic items of the prepare stage ({ service, installer } stores). */
export function wizardAutoChecks({ service, installer: installerStore }) {
  const installer = installerStore.state.installerState ?? {}
  const resources = installer.runtime?.resources ?? {}
  const adb = installer.adb ?? {}
  const apk = installer.apk ?? {}

  // An item backed by a runtime resource: its bar replaces the detail while it shows.
  const resourceItem = (id, label, ok, resource, readyDetails, missingDetail) => {
    const progress = resourceProgress(resource)
    const bar = !ok && progress.shown
    return {
      id,
      label,
      ok,
      tag: ok ? '已就绪' : progress.tag,
      details: ok ? readyDetails() : bar ? [] : [missingDetail],
      progress: bar ? progress : null,
    }
  }
  // An adb that cannot pair (platform tools older than 30) is no use for
  // wireless debugging; it still does for a device that is connected already.
  const adbFound = adb.available === true
  const cannotPair = adbFound && adb.wirelessPairing === false && installerDevices(installer).length === 0
  const toolsItem = resourceItem(
    'platformTools',
    '安装工具可用',
    adbFound && !cannotPair,
    resources.platformTools,
    () => ['已缓存到本机', `版本 ${trimmed(adb.version) || '已找到'}`],
    trimmed(adb.message) || trimmed(resources.platformTools?.message) || '未检测到安装工具',
  )
  if (cannotPair && !toolsItem.progress) toolsItem.tag = '不支持无线配对'
  if (!adbFound && !toolsItem.progress && resources.platformTools?.phase === 'error') {
    toolsItem.details = missingToolsDetails(resources.platformTools)
  }
  const apkItem = resourceItem(
    'watchApk',
    '手表安装包可用',
    apk.available === true,
    resources.watchApk,
    () => [
      `文件 ${filenameFromPath(apk.path) || trimmed(apk.label) || '未检测到安装包'}`,
      `版本 ${trimmed(apk.versionName) || '未知版本'} · ${apk.debug ? 'debug' : 'release'}`,
    ],
    trimmed(apk.message) || trimmed(resources.watchApk?.message) || '未检测到安装包',
  )
  // Without a package the item says what is missing and why, and lets the
  // user choose an APK file instead.
  if (apk.available !== true) {
    apkItem.chooseFile = true
    if (!apkItem.progress) apkItem.details = missingPackageDetails(resources.watchApk)
  }

  const live = service.live
  const serviceItem = {
    id: 'service',
    label: '本机服务可访问',
    ok: live.backendHealthy,
    tag: live.backendHealthy ? '已就绪' : '未就绪',
    details: [live.backendHealthy ? watchServiceAddress(service.state) : live.backendStatusNote || '等待本机服务启动'],
    progress: null,
  }
  return [toolsItem, apkItem, serviceItem]
}

/**
 * The address the watch reaches the local service at: on the local network
 * the chosen LAN address and the service's port (never the listen address
 * 0.0.0.0 the service binds), otherwise the access address (service state).
 */
export function watchServiceAddress(network) {
  if (network.networkMode === 'public' || network.networkMode === 'tunnel') return currentApi(network)
  return `${selectedNetworkAddress(network)}:${listenPort(network)}`
}

/** The reason a resource could not be downloaded, and the text itself when the words differ. */
function downloadFailureLines(what, message) {
  const plain = plainChannelError(message)
  const lines = [`原因：无法从发布通道下载${what}${plain ? `（${plain}）` : ''}。`]
  if (message && plain !== message) lines.push(`详情：${message}`)
  return lines
}

/** The lines of missing install tools whose download failed. */
export function missingToolsDetails(resource) {
  return [
    '缺少 adb（Android 平台工具），无法连接手表。',
    ...downloadFailureLines('安装工具', trimmed(resource?.message)),
    '也可以安装 platform-tools 30 或更高版本后刷新检查。',
  ]
}

/** The lines of a missing watch package: what is missing, and why. */
export function missingPackageDetails(resource) {
  const lines = ['缺少 LarkSpindle 手表应用的安装包（APK），无法把应用安装到手表。']
  const message = trimmed(resource?.message)
  if (resource?.phase === 'error') {
    lines.push(...downloadFailureLines('安装包', message))
  } else if (message) {
    lines.push(`状态：${message}`)
  } else {
    lines.push('原因：还没有下载到安装包，Desktop 会在能访问发布通道时自动下载。')
  }
  lines.push('可以选择已下载到本机的 APK 文件继续。')
  return lines
}

/** The installer summary note (installer status). */
export function installerSummaryNote(installer) {
  const apk = installer?.apk ?? {}
  if (trimmed(installer?.message)) return installer.message
  if (apk.debug === true) {
    return '当前仅检测到 debug APK。它只用于开发或模拟器验证，真实设备与公开发布请改用 release 包。'
  }
  if (apk.available === true) return `已检测安装包：${trimmed(apk.versionName) || '未知版本'}`
  return trimmed(apk.message) || '尚未找到可安装的手表 APK。'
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
