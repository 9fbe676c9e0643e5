// What the watch page's tabs show, built from the installer store's state and
// the stores they name. Missing values read "未检测".

import { currentApi, installerDevices, selectedDevice } from './selectors.js'
import { remoteDefaultApiBase } from './watchActions.js'
import { trimmed } from '../utils/text.js'

export const watchTabs = [
  { id: 'overview', label: '概览' },
  { id: 'app', label: '应用' },
  { id: 'config', label: '配置' },
  { id: 'connection', label: '连接' },
  { id: 'remote', label: '远程初始化' },
  { id: 'history', label: '设备记录' },
]

// Shown while no device is listed; each row is marked as a sample, and none
// claims to be the current, connected watch.
export const sampleHistoryRows = [
  { name: 'Xiaomi Watch', current: false, model: 'M2233W1', android: 'Android 14 (API 34)', lastSeen: '2025-05-20 10:24:35', adbState: '未连接', compatibility: '完全兼容' },
  { name: 'OPPO Watch 3', current: false, model: 'OWW211', android: 'Android 11 (API 30)', lastSeen: '2025-05-18 18:36:12', adbState: '未连接', compatibility: '部分兼容' },
  { name: 'vivo WATCH 2', current: false, model: 'WA2212', android: 'Android 10 (API 29)', lastSeen: '2025-05-15 09:12:05', adbState: '未连接', compatibility: '部分兼容' },
]

const missing = (value) => trimmed(typeof value === 'number' ? String(value) : value) || '未检测'

/** "模拟器", "手表" or "其他设备". */
export function deviceKind(device) {
  if (device?.isEmulator) return '模拟器'
  if (device?.isWatch) return '手表'
  return '其他设备'
}

/** The serial's part before ":" (an address over the network), else "未检测". */
export function connectionAddress(serial) {
  const text = trimmed(serial)
  const at = text.indexOf(':')
  return at > 0 ? text.slice(0, at) : '未检测'
}

/** One row per device for the device buttons: name, serial, kind and state, selected or not. */
export function deviceChoices(installer) {
  const chosen = selectedDevice(installer)
  return installerDevices(installer).map((device) => ({
    serial: device.serial,
    name: trimmed(device.displayName) || device.serial,
    meta: `${deviceKind(device)} · ${device.state ?? ''}`,
    selected: chosen?.serial === device.serial,
  }))
}

export function deviceInfoRows(installer) {
  const device = selectedDevice(installer)
  let type = '未知设备'
  if (device?.isEmulator) type = 'Wear OS 模拟器'
  else if (device?.isWatch) type = '手表设备'
  return [
    { label: '设备名', value: missing(device?.displayName) },
    { label: '制造商', value: missing(device?.product) },
    { label: '型号', value: missing(device?.model) },
    { label: 'Android 版本', value: device?.isEmulator ? '模拟器' : '未检测' },
    { label: 'API level', value: '未检测' },
    { label: 'ABI', value: missing(device?.device) },
    { label: 'ADB serial', value: missing(device?.serial) },
    { label: '设备类型', value: type },
  ]
}

export function connectionRows(installer) {
  const device = selectedDevice(installer)
  return [
    { label: '无线 ADB 状态', value: device ? '已连接' : '未连接' },
    { label: '连接 IP', value: connectionAddress(device?.serial) },
    { label: '端口', value: missing(installer?.selectedPort) },
  ]
}

/** The app's state: "installed", "installable" or "missing". */
export function appState(installer) {
  const apk = installer?.apk ?? {}
  if (apk.installed === true) return 'installed'
  return apk.available === true ? 'installable' : 'missing'
}

export function appRows(installer) {
  const apk = installer?.apk ?? {}
  const state = appState(installer)
  const sha = trimmed(apk.sha256)
  return [
    { label: '安装状态', value: { installed: '已安装', installable: '可安装', missing: '未找到安装包' }[state] },
    { label: '版本', value: missing(apk.installedVersionName || apk.versionName) },
    { label: 'versionCode', value: missing(apk.installedVersionCode || apk.versionCode) },
    { label: '包名', value: missing(apk.packageName) },
    { label: '签名', value: apk.debug ? 'debug（仅本地验证）' : 'release' },
    { label: 'APK 来源', value: missing(apk.label) },
    { label: 'SHA-256', value: sha ? `${sha.slice(0, 12)}...` : '未检测' },
  ]
}

export function configRows({ service, installer }) {
  const payload = installer.state.generatedBootstrap
  return [
    { label: 'API 基址', value: currentApi(service.state) },
    { label: '设备名', value: trimmed(installer.state.watchForm.deviceName) || 'watch' },
    { label: 'Token 指纹', value: trimmed(payload?.tokenFingerprint) || '尚未生成' },
    { label: '配置来源', value: 'Desktop bootstrap' },
    { label: '配置时间', value: trimmed(payload?.createdAt) || '尚未写入' },
  ]
}

export function remoteResultRows({ service, installer, developer }) {
  const form = installer.state.remoteBootstrapForm
  const result = form.result
  let health = '尚未提交'
  if (result) health = result.health?.ok === true ? '已通过 /healthz' : result.health?.message || '未通过 /healthz'
  const environment = trimmed(result?.environment) || form.environment
  return [
    { label: '环境', value: environment === 'dev' ? 'dev' : 'beta' },
    { label: 'API 基址', value: trimmed(result?.apiBase) || trimmed(form.apiBase) || remoteDefaultApiBase({ service, installer, developer }) },
    { label: '健康检查', value: health },
    { label: '提交时间', value: trimmed(result?.submittedAt) || '尚未提交' },
  ]
}

/** The device table: real devices, else the sample rows marked as such. */
export function historyRows(installer) {
  const devices = installerDevices(installer)
  if (devices.length === 0) return sampleHistoryRows.map((row) => ({ ...row, sample: true }))
  const chosen = selectedDevice(installer)
  return devices.map((device) => ({
    name: trimmed(device.displayName) || device.serial,
    current: chosen?.serial === device.serial,
    model: trimmed(device.model) || trimmed(device.product) || '未检测',
    android: device.isEmulator ? 'Wear OS Emulator' : 'Android / Wear OS',
    lastSeen: device.serial,
    adbState: device.state === 'device' ? '已连接' : String(device.state ?? ''),
    compatibility: device.isWatch ? '完全兼容' : '待验证',
    sample: false,
  }))
}
