// The developer environment's status as the developer tab and the top bar show
// it. A function of the developer store alone takes its state; one that also
// reads the device takes the stores it reads ({ installer, developer }).

import { selectedDevice } from './selectors.js'
import { filenameFromPath, trimmed } from '../utils/text.js'

export const DEVELOPER_LOG_LINES = 24

export function developerStatus(developer) {
  return developer.developerSnapshot?.status ?? null
}

export function developerHealthy(developer) {
  return developerStatus(developer)?.lastHealth?.ok === true
}

export function developerStatusPhase(developer) {
  if (developer.developerAction.busy) return developer.developerAction.targetEnabled ? 'starting' : 'stopping'
  const status = developerStatus(developer)
  if (!status) return 'stopped'
  if (status.running && developerHealthy(developer)) return 'running'
  if (status.state === 'recovering' || status.running) return 'starting'
  if (status.state === 'error') return 'failed'
  return 'stopped'
}

export function developerRunning(developer) {
  const phase = developerStatusPhase(developer)
  return phase === 'running' || phase === 'starting'
}

export function developerVisible(developer) {
  const status = developerStatus(developer)
  return (
    developer.developerAction.busy ||
    developer.developerForm.enabled === true ||
    status?.running === true ||
    ['healthy', 'recovering', 'error'].includes(status?.state)
  )
}

export function developerTunnelVisible(developer) {
  const tunnel = developer.developerSnapshot?.tunnel
  return (
    developerVisible(developer) &&
    (developer.developerForm.managedTunnelEnabled === true || tunnel?.running === true || tunnel?.configured === true)
  )
}

export function developerTunnelHealthy(developer) {
  const tunnel = developer.developerSnapshot?.tunnel
  return developer.developerForm.managedTunnelEnabled === true && tunnel?.running === true && tunnel?.lastHealth?.ok === true
}

const PHASE_LABELS = {
  running: { label: '运行中', tone: 'green' },
  starting: { label: '启动中', tone: 'blue' },
  stopping: { label: '停止中', tone: 'blue' },
  failed: { label: '启动失败', tone: 'amber' },
}

/** The state pill's label and tone (developer state). */
export function developerStateLabel(developer) {
  return PHASE_LABELS[developerStatusPhase(developer)] ?? { label: '未启动', tone: 'neutral' }
}

export function developerTunnelStateLabel(developer) {
  const tunnel = developer.developerSnapshot?.tunnel ?? {}
  if (developer.developerForm.managedTunnelEnabled !== true) return '已关闭'
  if (tunnel.lastHealth && tunnel.lastHealth.ok !== true) return '公网异常'
  if (tunnel.running === true && tunnel.lastHealth?.ok === true) return '运行中'
  if (tunnel.running === true) return '检测中'
  if (tunnel.configured === true) return '待启动'
  return '未激活'
}

/** How long the developer copy has run, measured against `now` (a Date). */
export function developerDurationLabel(status, now) {
  const startedAt = trimmed(status?.startedAt)
  if (startedAt === '') return status?.externallyManaged === true ? '已检测到现有服务' : '等待启动'
  const started = new Date(startedAt).getTime()
  if (Number.isNaN(started)) return '运行中'
  const minutesTotal = Math.floor(Math.max(0, now.getTime() - started) / 60000)
  if (minutesTotal < 1) return '已启动不到 1 分钟'
  if (minutesTotal < 60) return `已启动 ${minutesTotal} 分钟`
  const hours = Math.floor(minutesTotal / 60)
  const minutes = minutesTotal % 60
  return minutes === 0 ? `已启动 ${hours} 小时` : `已启动 ${hours} 小时 ${minutes} 分钟`
}

/** A developer log line's level: { level, tone } for its chip. */
export function developerLogLevel(message) {
  const text = String(message ?? '').toUpperCase()
  if (['ERROR', '失败', '退出'].some((word) => text.includes(word))) return { level: 'ERROR', tone: 'warn' }
  if (['WARN', '占用', '变更'].some((word) => text.includes(word))) return { level: 'WARN', tone: 'amber' }
  return { level: 'INFO', tone: 'blue' }
}

export function developerStartCommand(developer) {
  const status = developerStatus(developer)
  return trimmed(status?.startCommand) || trimmed(status?.resolvedScriptPath)
}

export function developerRepositoryLabel(developer) {
  return (
    filenameFromPath(trimmed(developerStatus(developer)?.resolvedRepoPath)) ||
    filenameFromPath(trimmed(developer.developerForm.repoPath)) ||
    '未选择仓库'
  )
}

export function developerDeviceLabel({ installer, developer }) {
  const device = selectedDevice(installer.state.installerState)
  const name = trimmed(developer.state.developerForm.deviceName) || 'watch'
  if (device) return `${device.displayName || name}（已连接）`
  return `${name}（未连接）`
}

/** Why sending to the watch is not possible yet; empty when it is. */
export function developerSendReason({ installer, developer }) {
  if (!developerHealthy(developer.state)) return '请先启动开发环境'
  if (!selectedDevice(installer.state.installerState)) return '未检测到目标设备'
  return ''
}

export function developerEnvFileLabel(developer) {
  return developerStatus(developer)?.envFilePresent === true ? '从仓库 .env.development 加载' : '未检测到 .env.development'
}

/** The newest log lines the developer tab shows, oldest first. */
export function developerLogLines(developer) {
  const logs = developer.developerSnapshot?.logs
  return Array.isArray(logs) ? logs.slice(-DEVELOPER_LOG_LINES) : []
}
