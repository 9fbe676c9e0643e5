// Values the watch and logs pages show. Each spans domains: it reads the
// stores it names ({ service, installer, developer, logs }) and nothing else.

import { DEFAULT_LISTEN } from './constants.js'
import { computeLive, currentApi, installerStatusNote, selectedDevice, selectedNetworkAddress } from './selectors.js'

export const sampleEventTimeline = [
  { time: '10:24:33.128', event: 'ADB 配对成功: 192.168.31.88:37153', level: 'INFO', source: 'ADB 安装' },
  { time: '10:24:33.682', event: '已连接手表: watch (192.168.31.88)', level: 'INFO', source: '手表 App' },
  { time: '10:24:34.116', event: '开始安装 APK: larkspindle-watch-release.apk', level: 'INFO', source: 'ADB 安装' },
  { time: '10:24:35.209', event: 'APK 安装成功', level: 'SUCCESS', source: 'ADB 安装' },
  { time: '10:24:36.771', event: '已发送 bootstrap 配置链接，等待手表确认', level: 'INFO', source: '本机服务' },
  { time: '10:24:37.215', event: '手表确认配置: 配置已保存', level: 'INFO', source: '手表 App' },
  { time: '10:24:37.998', event: '手表请求 /api/status 成功', level: 'INFO', source: '网络访问' },
]

export const sampleRawLogs = [
  '[10:24:33.128] [INFO] [adb] Successfully paired with 192.168.31.88:37153',
  '[10:24:33.682] [INFO] [watch] Connected to watch (192.168.31.88)',
  '[10:24:34.116] [INFO] [adb] Installing APK: larkspindle-watch-release.apk',
  '[10:24:35.209] [SUCCESS] [adb] APK installed successfully',
  '[10:24:36.771] [INFO] [backend] Sent bootstrap configuration to watch',
  '[10:24:37.215] [INFO] [watch] Configuration acknowledged and saved',
  '[10:24:37.998] [INFO] [network] GET /api/status 200 OK (192.168.31.88)',
  `[10:24:40.512] [INFO] [backend] Health check ${DEFAULT_LISTEN} OK`,
]

const LOG_SOURCE_TOKENS = {
  Desktop: '[desktop]',
  本机服务: '[backend]',
  开发环境: '[developer]',
  'ADB 安装': '[adb]',
  '手表 App': '[watch]',
  网络访问: '[network]',
  托管隧道: '[tunnel]',
  更新: '[update]',
  安全: '[security]',
}

/** The filter's token ("[adb]") for a source label, or "" for "all" and unknown ones. */
export function logSourceToken(label) {
  return LOG_SOURCE_TOKENS[label] ?? ''
}

function lines(list) {
  return Array.isArray(list) ? list : []
}

function timelineTime(at) {
  const text = typeof at === 'string' ? at : ''
  if (/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}/.test(text)) return text.slice(11, 19)
  return text.slice(0, 8) || '--:--:--'
}

/** The source label of an installer line ("adb" reads "ADB 安装", "watch" "手表 App"). */
function installerSourceLabel(source) {
  if (source === 'adb') return 'ADB 安装'
  if (source === 'watch') return '手表 App'
  return source || 'Desktop'
}

/**
 * The installer's lines the logs page shows: what adb printed only while
 * "显示原始命令输出" is on.
 */
function shownInstallerLines(installerLines, settings) {
  if (settings?.state?.settingsPreferences?.showRawCommandOutput === true) return installerLines
  return installerLines.filter((line) => line?.output !== true)
}

/** Whether the developer environment's lines (its tunnel's too) are in the merged log ("启用开发者日志"). */
function developerLogsShown(settings) {
  return settings?.state?.settingsPreferences?.developerLogs !== false
}

/**
 * The installer's newest events, repeats of one event in a row collapsed into
 * one row with their `count` (the time is the newest's); the sample rows (each
 * marked `sample`) while the installer has none, so that a page can tell them
 * from real ones. With a source filter only that source's rows remain.
 */
export function eventTimeline({ installer, logs, settings }) {
  const installerLines = lines(installer.state.installerState?.logs)
  let rows
  if (installerLines.length === 0) {
    rows = sampleEventTimeline.map((row) => ({ ...row, count: 1, sample: true }))
  } else {
    const collapsed = []
    for (const line of shownInstallerLines(installerLines, settings)) {
      const message = String(line?.message ?? '')
      const row = {
        time: timelineTime(line?.at),
        event: message,
        level: /fail|error|异常|失败/i.test(message) ? 'ERROR' : 'INFO',
        source: installerSourceLabel(line?.source),
        count: 1,
        sample: false,
      }
      const last = collapsed[collapsed.length - 1]
      if (last && last.event === row.event && last.source === row.source && last.level === row.level) {
        last.count += 1
        last.time = row.time
      } else {
        collapsed.push(row)
      }
    }
    rows = collapsed.slice(-8)
  }
  const filter = logs.state.selectedLogSource
  if (filter && filter !== 'all') rows = rows.filter((row) => row.source === filter)
  return rows
}

/** Milliseconds of a line's time, or NaN when it does not read as a time. */
function lineTime(at) {
  const text = typeof at === 'string' ? at.trim() : ''
  if (!/^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}/.test(text)) return Number.NaN
  return Date.parse(text.replace(' ', 'T'))
}

/**
 * Merges sources of lines in time order. Each source is a list of entries
 * with `time` (ms, NaN when unknown) in its own order; a line without a time
 * keeps its place after the line before it in its source. Equal times keep
 * the order of the sources.
 */
function mergeByTime(sources) {
  const keyed = []
  sources.forEach((entries, sourceIndex) => {
    let last = Number.NEGATIVE_INFINITY
    entries.forEach((entry, index) => {
      if (Number.isFinite(entry.time)) last = entry.time
      keyed.push({ entry, key: last, sourceIndex, index })
    })
  })
  keyed.sort((a, b) => a.key - b.key || a.sourceIndex - b.sourceIndex || a.index - b.index)
  return keyed.map((item) => item.entry)
}

/** Which parts of the merged log are sample lines: all of it, while nothing real was logged. */
export function rawLogSamples(sources) {
  const real = realRawLogEntries(sources).length > 0
  return { installer: !real, backend: !real }
}

/**
 * The real merged log as entries { text, token, time }: the installer's lines
 * ("[adb]", "[watch]"), the developer environment's ("[developer]") and its
 * tunnel's ("[tunnel]"), and the local service's ("[backend]"), merged in time
 * order. Every line names its source.
 */
function realRawLogEntries({ installer, developer, service, settings }) {
  const entry = (at, token, message) => ({
    text: `[${at || '--:--:--'}] ${token} ${message ?? ''}`,
    token,
    time: lineTime(at),
    sample: false,
  })
  const installerEntries = shownInstallerLines(lines(installer.state.installerState?.logs), settings).map((line) =>
    entry(line?.at, `[${line?.source || 'adb'}]`, line?.message),
  )
  const developerEntries = developerLogsShown(settings)
    ? lines(developer.state.developerSnapshot?.logs).map((line) =>
        entry(line?.at, line?.source === 'tunnel' ? '[tunnel]' : '[developer]', line?.message),
      )
    : []
  const backendEntries = lines(service.state.backendLogs).map((line) => entry(line?.at, '[backend]', line?.message))
  return mergeByTime([installerEntries, developerEntries, backendEntries])
}

/**
 * The merged log as entries { text, sample }: the real lines in time order,
 * or, while nothing was logged at all, the sample lines once, each marked so
 * that a page labels them and no copy takes them for real.
 */
export function allRawLogEntries(sources) {
  const real = realRawLogEntries(sources)
  if (real.length > 0) return real
  return sampleRawLogs.map((text) => ({ text, sample: true }))
}

/** The merged entries under the source filter: only its source's lines (possibly none). */
export function rawLogEntries({ logs, ...sources }) {
  const all = allRawLogEntries(sources)
  const token = logSourceToken(logs.state.selectedLogSource)
  if (!token) return all
  return all.filter((entry) => entry.text.toLowerCase().includes(token))
}

/** The real merged lines, unfiltered and without samples: what "复制当前日志" copies. */
export function realRawLogLines(sources) {
  return realRawLogEntries(sources).map((entry) => entry.text)
}

export function watchSummaryCards({ installer: installerStore, service }) {
  const installer = installerStore.state.installerState
  const device = selectedDevice(installer)
  const apk = installer?.apk ?? {}
  return [
    {
      icon: 'Watch',
      title: '手表连接',
      value: device ? '已连接' : '未连接',
      meta: installerStatusNote(installer),
      tone: device ? 'green' : 'amber',
    },
    {
      icon: 'Cpu',
      title: '当前设备',
      value: device?.displayName || '未选择设备',
      meta: device?.isWatch ? 'Wear / Watch 类设备' : '等待连接',
      tone: device ? 'blue' : 'amber',
    },
    {
      icon: 'PackageCheck',
      title: 'Watch 版本',
      value: apk.versionName || '未检测',
      meta: apk.debug ? 'debug 本地验证' : 'release 缓存就绪',
      tone: apk.available ? 'purple' : 'amber',
    },
    { icon: 'Globe2', title: '访问地址', value: currentApi(service.state), meta: '按当前模式生成', tone: 'cyan' },
  ]
}

export function logsSummaryCards({ installer: installerStore, service }) {
  const network = service.state
  const live = computeLive(network.snapshot)
  const installer = installerStore.state.installerState
  const apk = installer?.apk ?? {}
  let accessLabel = '局域网模式'
  if (network.networkMode === 'public') accessLabel = '自定义公网 URL'
  else if (network.networkMode === 'tunnel') accessLabel = 'LarkSpindle 托管隧道'
  return [
    { icon: 'Monitor', title: 'Desktop', value: '正常', meta: network.snapshot?.productVersion || 'dev', tone: 'green' },
    {
      icon: 'Server',
      title: '本机服务',
      value: live.backendHealthy ? '正常' : '异常',
      meta: live.listen,
      tone: live.backendHealthy ? 'green' : 'amber',
    },
    {
      icon: 'Watch',
      title: 'ADB',
      value: installer?.selectedSerial ? '已连接' : '未连接',
      meta: installerStatusNote(installer),
      tone: installer?.selectedSerial ? 'green' : 'amber',
    },
    {
      icon: 'PackageCheck',
      title: '手表 App',
      value: apk.available ? '可安装' : '未检测',
      meta: apk.versionName || '待下载',
      tone: apk.available ? 'blue' : 'amber',
    },
    {
      icon: 'Globe2',
      title: '网络访问',
      value: accessLabel,
      meta: `${selectedNetworkAddress(network)} 可访问`,
      tone: 'blue',
    },
  ]
}
