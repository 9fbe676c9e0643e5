// Small text helpers shared by the store and the pages.

function toDate(value) {
  if (value instanceof Date) return value
  if (value === null || value === undefined || value === '') return null
  const date = new Date(value)
  return Number.isNaN(date.getTime()) ? null : date
}

const twoDigits = (n) => String(n).padStart(2, '0')

/** Local hours (0-23) and minutes, two digits each ("09:05"); empty for an unreadable time. */
export function shortTimeLabel(value = new Date()) {
  const date = toDate(value)
  if (!date) return ''
  // Written out rather than through the browser's locale formatting, whose
  // first use costs the page's first render a long moment.
  return `${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}`
}

/** The date and time in the page's own form, 24-hour clock ("2025/1/6 09:30:00"); empty for an unreadable time. */
export function dateTimeLabel(value) {
  const date = toDate(value)
  return date ? date.toLocaleString('zh-CN', { hour12: false }) : ''
}

/**
 * "刚刚", "5 分钟前", "3 小时前" or "2 天前", measured against `now`.
 * @param {unknown} value
 * @param {Date | number} [now]
 */
export function formatTimeAgo(value, now = Date.now()) {
  const date = toDate(value)
  if (!date) return '刚刚'
  const nowMs = now instanceof Date ? now.getTime() : Number(now)
  const seconds = (nowMs - date.getTime()) / 1000
  if (!(seconds >= 60)) return '刚刚'
  const minutes = seconds / 60
  if (minutes < 60) return `${Math.round(minutes)} 分钟前`
  const hours = minutes / 60
  if (hours < 24) return `${Math.round(hours)} 小时前`
  return `${Math.round(hours / 24)} 天前`
}

const STAMP_PATTERN = /^\d{4}-(\d{2})-(\d{2})[T ](\d{2}:\d{2}:\d{2})/

/** "2025-01-06T09:30:00+08:00" becomes "01-06 09:30:00"; empty gives "--:--:--". */
export function formatDeveloperLogTime(value) {
  const text = value === null || value === undefined ? '' : String(value).trim()
  if (text === '') return '--:--:--'
  const match = STAMP_PATTERN.exec(text)
  if (!match) return text
  return `${match[1]}-${match[2]} ${match[3]}`
}

export function trimTrailingSlash(value) {
  return String(value ?? '').replace(/\/+$/, '')
}

/** The last element of a path, with either slash as separator. */
export function filenameFromPath(value) {
  const parts = String(value ?? '').split(/[\\/]/).filter((part) => part !== '')
  return parts.length > 0 ? parts[parts.length - 1] : ''
}

/** "512 B", "1.5 KB", "12 MB"; empty for 0 or less. */
export function formatByteSize(value) {
  const bytes = Number(value)
  if (!Number.isFinite(bytes) || bytes <= 0) return ''
  const units = ['B', 'KB', 'MB', 'GB']
  let size = bytes
  let unit = 0
  while (size >= 1024 && unit < units.length - 1) {
    size /= 1024
    unit += 1
  }
  if (unit === 0) return `${Math.round(size)} B`
  const shown = size < 10 ? size.toFixed(1) : String(Math.round(size))
  return `${shown} ${units[unit]}`
}

export function trimmed(value) {
  return typeof value === 'string' ? value.trim() : ''
}

/** The error's text as the shell gave it. */
export function errorMessage(err) {
  if (err instanceof Error) return err.message
  if (typeof err === 'string') return err
  return String(err)
}

/**
 * What a download failure says, in plain words: the release channel's own
 * error, recognised where it is a common one ("connection refused" and the
 * like), with the text itself for support.
 */
export function plainChannelError(text) {
  const raw = trimmed(text)
  const lower = raw.toLowerCase()
  /** @type {Array<[string[], string]>} */
  const known = [
    [['connection refused', 'refused'], '连接被拒绝'],
    [["couldn't connect", 'failed to connect', 'could not connect'], '无法连接到发布通道'],
    [['timed out', 'timeout', 'deadline'], '连接超时'],
    [['no such host', 'resolve', 'name or service not known', 'temporary failure in name resolution'], '无法解析发布通道的地址'],
    [['network is unreachable', 'no route to host'], '网络不可达'],
    [['certificate', 'x509', 'tls', 'ssl'], '安全连接（证书）校验失败'],
    [['checksum', 'sha256', 'sha-256', 'digest', '校验'], '下载的文件校验失败'],
    [['no space', 'disk full', 'read-only'], '无法写入本机磁盘'],
  ]
  for (const [needles, words] of known) {
    if (needles.some((needle) => lower.includes(needle))) return words
  }
  const status = raw.match(/\b(?:HTTP|status)\s*(\d{3})\b/i)
  if (status) return `发布通道返回 HTTP ${status[1]}`
  return raw
}

