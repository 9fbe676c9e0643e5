// The install wizard's prepare stage: the runtime resources' progress, the
// three automatic checks, and what a missing tool or package lacks and why.

import { currentApi, installerDevices, listenPort, selectedNetworkAddress } from './selectors.js'
import { filenameFromPath, formatByteSize, plainChannelError, trimmed } from '../utils/text.js'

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
