// Values derived from the stores' state: the snapshot's summary, devices,
// addresses. A function of one domain takes that store's state; one that spans
// domains takes the stores it reads by name ({ service, installer }).

import {
  DEFAULT_HOST_ALIAS,
  DEFAULT_LISTEN,
  DEFAULT_PORT,
  DEVELOPER_PORT,
  FALLBACK_IP,
  PLACEHOLDER_PUBLIC_URL,
  PLACEHOLDER_TUNNEL_API,
} from './constants.js'
import { plainChannelError, trimmed } from '../utils/text.js'

/** The service note while the user's stop holds, when the program gave none. */
export const USER_STOPPED_NOTE = '本机服务已手动停止'

/** Whether the user stopped the service and has not started it since (the program keeps this). */
export function stoppedByUser(snapshot) {
  return snapshot?.backend?.stoppedByUser === true && snapshot?.backend?.running !== true
}

/** The summary of a snapshot that most of the UI reads. */
export function computeLive(snapshot) {
  const backend = snapshot?.backend ?? {}
  const codex = snapshot?.codex ?? {}
  const health = backend.lastHealth ?? null
  const listen = trimmed(health?.config?.listen) || trimmed(backend.configuredListen) || DEFAULT_LISTEN
  // A stopped service's last answer is history, however good it was.
  const backendHealthy = health?.ok === true && backend.running !== false
  const codexHealthy = codex.readable === true && codex.authDetected === true && codex.sessionsDetected === true
  let backendStatusNote
  if (backendHealthy) backendStatusNote = listen
  else if (backend.stoppedByUser === true) backendStatusNote = backend.message || USER_STOPPED_NOTE
  else if (backend.state === 'error') backendStatusNote = backend.friendlyError || backend.message || '启动失败'
  else backendStatusNote = '等待启动本机服务'
  return {
    listen,
    backendHealthy,
    codexHealthy,
    codexStatusNote: codex.message || '未检测到 Codex 目录',
    backendStatusNote,
    backendBuildVersion: health?.build?.version || '',
    codexHomeLabel: codex.homeLabel === 'CODEX_HOME' ? 'CODEX_HOME' : '~/.codex',
  }
}

/** The text after the last ":" of a listen address. */
export function portOfListen(listen) {
  const text = trimmed(listen)
  const at = text.lastIndexOf(':')
  return at >= 0 ? text.slice(at + 1) : ''
}

// ---- devices ----

export function installerDevices(installer) {
  return Array.isArray(installer?.devices) ? installer.devices : []
}

export function connectedEmulators(installer) {
  return installerDevices(installer).filter((device) => device?.isEmulator === true && device.state === 'device')
}

/** The device of the installer's selected serial, else the only device when there is one. */
export function selectedDevice(installer) {
  const devices = installerDevices(installer)
  const serial = trimmed(installer?.selectedSerial)
  if (serial !== '') {
    const match = devices.find((device) => device?.serial === serial)
    if (match) return match
  }
  return devices.length === 1 ? devices[0] : null
}

export function selectionRequired(installer) {
  return installerDevices(installer).length > 1 && !selectedDevice(installer)
}

/** The single connected emulator that lets the wizard skip wireless pairing, or null. */
export function skipEmulator(installer) {
  const emulators = connectedEmulators(installer)
  return emulators.length === 1 ? emulators[0] : null
}

export function skipNote(installer) {
  const emulator = skipEmulator(installer)
  return emulator ? `检测到已连接模拟器 ${emulator.serial}，已跳过无线配对。` : ''
}

/** The device requests are built for: the selected one, else the single emulator. */
export function preferredDevice(installer) {
  return selectedDevice(installer) ?? skipEmulator(installer)
}

export function deviceHostAlias(device) {
  return trimmed(device?.hostAlias) || DEFAULT_HOST_ALIAS
}

// ---- addresses ----

/** The network address requests use: the form's, else the recommended one, else the fallback (service state). */
export function selectedNetworkAddress(service) {
  return (
    trimmed(service.networkForm?.selectedIP) ||
    trimmed(service.snapshot?.networkContext?.recommendedIp) ||
    FALLBACK_IP
  )
}

/** The local service's port (service state). */
export function listenPort(service) {
  return portOfListen(computeLive(service.snapshot).listen) || trimmed(service.networkForm?.port) || DEFAULT_PORT
}

/** The access address of the current network choice (service state). */
export function currentApi(service) {
  if (service.networkMode === 'public') return trimmed(service.networkForm?.customUrl) || PLACEHOLDER_PUBLIC_URL
  if (service.networkMode === 'tunnel') return trimmed(service.snapshot?.tunnel?.publicBaseUrl) || PLACEHOLDER_TUNNEL_API
  return `http://${selectedNetworkAddress(service)}:${listenPort(service)}`
}

/** The API base a watch reaches for remote initialisation. */
export function watchApi({ service, installer }) {
  const device = preferredDevice(installer.state.installerState)
  if (device?.isEmulator && service.state.networkMode === 'lan') {
    return `http://${deviceHostAlias(device)}:${listenPort(service.state)}`
  }
  return currentApi(service.state)
}

export function suggestedDeveloperBaseURL({ service, installer }) {
  const device = preferredDevice(installer.state.installerState)
  if (device?.isEmulator) return `http://${deviceHostAlias(device)}:${DEVELOPER_PORT}`
  return `http://${selectedNetworkAddress(service.state)}:${DEVELOPER_PORT}`
}

/** One line about the installer's device situation. */
export function installerStatusNote(installer) {
  if (installer?.adb?.available !== true) {
    // A failed download of the install tools says why, in plain words.
    const tools = installer?.runtime?.resources?.platformTools
    if (tools?.phase === 'error') return `未找到 ADB：无法从发布通道下载安装工具（${plainChannelError(tools.message)}）`
    return installer?.adb?.message || '未检测到 ADB'
  }
  const device = selectedDevice(installer)
  if (device) return `${device.displayName || device.serial} · ${device.serial}`
  if (selectionRequired(installer)) {
    return `已发现 ${installerDevices(installer).length} 个 ADB 设备，请先选择目标手表`
  }
  const note = skipNote(installer)
  if (note) return note
  return installer?.message || '等待无线 ADB 配对或现有模拟器设备'
}
