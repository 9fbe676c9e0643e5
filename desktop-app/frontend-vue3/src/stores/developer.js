// The developer store: the developer form, the developer snapshot, the values
// derived from them and the developer tab's actions. A function of this store alone takes its state; one
// that also reads the device or the network choice takes the stores it reads
// ({ service, installer, developer }).

import { reactive } from 'vue'
import { DEFAULT_HOST_ALIAS, DEVELOPER_PORT } from './constants.js'
import { preferredDevice, selectedDevice, selectedNetworkAddress, suggestedDeveloperBaseURL } from './selectors.js'
import { readDeveloperForm, writeDeveloperForm } from './storage.js'
import { errorMessage, filenameFromPath, trimTrailingSlash, trimmed } from '../utils/text.js'

/** @typedef {import('../services/api').main.DeveloperEnvironmentRequest} DeveloperEnvironmentRequest */
/** @typedef {import('../services/api').main.DevBootstrapRequest} DevBootstrapRequest */

export const ACCESS_MODES = ['emulator', 'lan', 'tunnel', 'custom']
export const accessModeOptions = [
  { value: 'emulator', label: '模拟器' },
  { value: 'lan', label: '局域网' },
  { value: 'tunnel', label: '开发隧道' },
  { value: 'custom', label: '自定义地址' },
]
const EMULATOR_HOSTS = ['10.0.2.2', '10.0.3.2']
// How long a start is followed, and how often, once the program has answered it.
export const DEVELOPER_STARTUP_WAIT_MS = 30000
export const DEVELOPER_POLL_MS = 800
// The pause between the stop and the start of a restart.
export const DEVELOPER_RESTART_PAUSE_MS = 250
export const DEVELOPER_LOG_LINES = 24

export function createInitialDeveloperForm() {
  return {
    enabled: false,
    mode: 'workspace',
    repoPath: '',
    hostAlias: '',
    devBaseUrl: '',
    deviceName: 'watch',
    managedTunnelEnabled: false,
    tunnelCode: '',
    accessMode: 'emulator',
  }
}

export function normalizeAccessMode(mode) {
  return ACCESS_MODES.includes(mode) ? mode : 'emulator'
}

export function developerHostAlias({ installer, developer }) {
  const device = preferredDevice(installer.state.installerState)
  return trimmed(device?.hostAlias) || trimmed(developer.state.developerForm.hostAlias) || DEFAULT_HOST_ALIAS
}

/** The developer tunnel's public address (developer state). */
export function developerTunnelBaseURL(developer) {
  return trimTrailingSlash(trimmed(developer.developerSnapshot?.tunnel?.publicBaseUrl))
}

function parseURL(text) {
  try {
    return new URL(text)
  } catch {
    return null
  }
}

/** The developer service's port for an access mode (developer state). */
export function developerPortForMode(developer, mode) {
  if (mode === 'custom') {
    const parsed = parseURL(trimmed(developer.developerForm.devBaseUrl))
    return parsed?.port || DEVELOPER_PORT
  }
  return DEVELOPER_PORT
}

export function suggestedDeveloperBaseURLForMode(stores, mode) {
  const { service, developer } = stores
  const form = developer.state.developerForm
  const port = developerPortForMode(developer.state, mode)
  if (mode === 'lan') return `http://${selectedNetworkAddress(service.state)}:${port}`
  if (mode === 'tunnel') {
    return developerTunnelBaseURL(developer.state) || trimmed(form.devBaseUrl) || `http://${developerHostAlias(stores)}:${port}`
  }
  if (mode === 'custom') return trimmed(form.devBaseUrl)
  return `http://${developerHostAlias(stores)}:${port}`
}

export function developerBaseURL(stores) {
  const form = stores.developer.state.developerForm
  const own = trimTrailingSlash(trimmed(form.devBaseUrl))
  if (own) return own
  return trimTrailingSlash(suggestedDeveloperBaseURLForMode(stores, normalizeAccessMode(form.accessMode)))
}

export function accessModeOfBaseURL(stores, url) {
  const { service, developer } = stores
  const text = trimTrailingSlash(trimmed(url))
  if (text === '') return normalizeAccessMode(developer.state.developerForm.accessMode)
  const tunnel = developerTunnelBaseURL(developer.state)
  if (tunnel && text === tunnel) return 'tunnel'
  const parsed = parseURL(text)
  if (!parsed) return 'custom'
  const host = parsed.hostname
  if (host === developerHostAlias(stores) || EMULATOR_HOSTS.includes(host)) return 'emulator'
  if (host === selectedNetworkAddress(service.state)) return 'lan'
  return 'custom'
}

export function developerHealthURL(stores) {
  const base = developerBaseURL(stores)
  return base ? `${base}/healthz` : ''
}

/** @returns {import('../services/api').Input<DeveloperEnvironmentRequest>} */
export function developerEnvironmentRequest(stores, overrides = {}) {
  const form = stores.developer.state.developerForm
  const pick = (key, fallback) => (overrides[key] !== undefined ? overrides[key] : fallback)
  return {
    enabled: Boolean(pick('enabled', form.enabled)),
    mode: 'workspace',
    repoPath: pick('repoPath', trimmed(form.repoPath)),
    hostAlias: pick('hostAlias', developerHostAlias(stores)),
    baseURL: pick('baseURL', trimTrailingSlash(developerBaseURL(stores))),
    deviceName: trimmed(pick('deviceName', form.deviceName)),
    managedTunnelEnabled: Boolean(pick('managedTunnelEnabled', form.managedTunnelEnabled)),
  }
}

// ---- the developer environment's status (developer state) ----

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

function preferredRepository(repositories) {
  const list = Array.isArray(repositories) ? repositories : []
  return list.find((repo) => repo?.autoDetected && repo?.valid) ?? list.find((repo) => repo?.valid) ?? list[0] ?? null
}

export function createInitialDeveloperState() {
  return {
    developerRepositories: [],
    developerSnapshot: null,
    developerAction: { busy: false, targetEnabled: false },
    developerConfirmModalOpen: false,
    developerForm: createInitialDeveloperForm(),
  }
}

/**
 * The developer store: load the developer snapshot, keep the form in line with
 * the desktop's snapshot and settings, save the form.
 *
 * @param {{ api: import('../services/api').Api, clock: any, storage: any, stores: any }} deps
 */
export function createDeveloperStore({ api, clock, storage, stores }) {
  const state = reactive(createInitialDeveloperState())
  const notice = (text) => stores.notifications.showNotice(text)
  const sleep = (ms) => new Promise((resolve) => clock.setTimeout(resolve, ms))

  function deriveAccessModeAndBaseURL() {
    const form = state.developerForm
    const mode = accessModeOfBaseURL(stores, form.devBaseUrl)
    form.accessMode = mode
    if (mode !== 'custom') form.devBaseUrl = suggestedDeveloperBaseURLForMode(stores, mode)
  }

  /** After every new desktop snapshot. */
  function hydrateDeveloperFromDesktop() {
    const form = state.developerForm
    if (trimmed(form.devBaseUrl) === '') form.devBaseUrl = suggestedDeveloperBaseURL(stores)
    form.hostAlias = developerHostAlias(stores)
    deriveAccessModeAndBaseURL()
    if (trimmed(form.deviceName) === '') form.deviceName = stores.installer.state.watchForm.deviceName
  }

  /** After every new developer snapshot. */
  function hydrateDeveloperFromSnapshot() {
    const form = state.developerForm
    const status = developerStatus(state)
    const resolved = trimmed(status?.resolvedRepoPath)
    if (resolved) {
      form.repoPath = resolved
    } else if (trimmed(form.repoPath) === '') {
      const repo = preferredRepository(state.developerRepositories)
      if (repo?.path) form.repoPath = repo.path
    }
    form.hostAlias = developerHostAlias(stores)
    if (trimmed(form.devBaseUrl) === '') {
      form.devBaseUrl = suggestedDeveloperBaseURLForMode(stores, normalizeAccessMode(form.accessMode))
    }
    deriveAccessModeAndBaseURL()
    form.enabled = developerRunning(state)
  }

  // The health pass and the refresh load the snapshot while the tab's actions
  // run; their answers may come back in any order. Each load and each snapshot
  // an action answered with takes the next number; a load's answer is dropped
  // once a snapshot with a higher number was kept. A stale "running" answer
  // kept after a stop would make the next pass ensure the stopped copy again.
  let snapshotTurn = 0
  let keptTurn = 0

  function keepSnapshotAt(snapshot, turn) {
    keptTurn = turn
    state.developerSnapshot = snapshot ?? null
    state.developerRepositories = Array.isArray(snapshot?.repositories) ? snapshot.repositories : []
  }

  function keepDeveloperSnapshot(snapshot) {
    snapshotTurn += 1
    keepSnapshotAt(snapshot, snapshotTurn)
  }

  /**
   * Loads the developer snapshot: with EnsureDeveloperEnvironment when `ensure`
   * (the environment runs and is kept alive), else GetDeveloperEnvironmentSnapshot.
   */
  async function loadDeveloperEnvironmentSnapshot(ensure = false) {
    snapshotTurn += 1
    const turn = snapshotTurn
    try {
      const request = developerEnvironmentRequest(stores)
      const snapshot = ensure
        ? await api.EnsureDeveloperEnvironment(request)
        : await api.GetDeveloperEnvironmentSnapshot(request)
      if (turn < keptTurn) return state.developerSnapshot
      keepSnapshotAt(snapshot, turn)
      hydrateDeveloperFromSnapshot()
      return snapshot
    } catch (err) {
      stores.notifications.pushNotification({
        title: '开发环境状态读取失败',
        detail: errorMessage(err),
        level: 'error',
        source: '开发环境',
      })
      return null
    }
  }

  /** The developer part of the desktop settings, merged into the form. */
  function applyDeveloperDesktopSettings(settings) {
    const form = state.developerForm
    if (settings && typeof settings === 'object') {
      form.enabled = settings.enabled === true
      form.managedTunnelEnabled = settings.managedTunnelEnabled === true
      const take = (key, value) => {
        const text = trimmed(value)
        if (text !== '') form[key] = text
      }
      take('mode', settings.mode)
      take('repoPath', settings.repoPath)
      take('hostAlias', settings.hostAlias)
      take('deviceName', settings.deviceName)
      const baseURL = trimmed(settings.baseUrl) || trimmed(settings.baseURL)
      if (baseURL !== '') form.devBaseUrl = trimTrailingSlash(baseURL)
    }
    form.accessMode = accessModeOfBaseURL(stores, form.devBaseUrl)
  }

  /** The saved form over the default one (start-up). */
  function mergeSavedDeveloperForm() {
    const saved = readDeveloperForm(storage)
    const form = createInitialDeveloperForm()
    if (saved) {
      Object.assign(form, saved)
      if (saved.deviceName === '') form.deviceName = 'watch'
      if (saved.accessMode === '') form.accessMode = 'emulator'
    }
    // The tunnel code typed in this page stays; it never comes from storage.
    form.tunnelCode = state.developerForm.tunnelCode
    state.developerForm = form
  }

  function saveDeveloperForm() {
    writeDeveloperForm(storage, state.developerForm)
  }

  /** The default form with the program's (reset) developer settings over it; nothing is stored. */
  function resetDeveloperForm(settings) {
    state.developerForm = { ...createInitialDeveloperForm(), tunnelCode: state.developerForm.tunnelCode }
    applyDeveloperDesktopSettings(settings)
  }

  // ---- the developer tab's actions ----

  // Redeeming a code and writing to the watch run once at a time: a second
  // click while the first waits would redeem the spent code again, or mint a
  // token that invalidates the link the watch is showing.
  const running = new Set()
  async function alone(key, fn) {
    if (running.has(key)) return
    running.add(key)
    try {
      await fn()
    } finally {
      running.delete(key)
    }
  }

  function pushDeveloperNotification(title, detail, level, source = '开发环境') {
    stores.notifications.pushNotification({ title, detail, level, source })
  }

  function newestLogMessage() {
    const logs = state.developerSnapshot?.logs
    const last = Array.isArray(logs) && logs.length > 0 ? logs[logs.length - 1] : null
    return trimmed(last?.message)
  }

  // Ensure, then follow the copy every 800 ms until its probe succeeds or 30 s
  // have passed since the program's first answer; one notification at the end.
  async function startDeveloperEnvironment() {
    // The form wants the copy from now on: a health pass or refresh that
    // ensures the copy while this start waits must not ask to stop it.
    state.developerForm.enabled = true
    const request = developerEnvironmentRequest(stores, { enabled: true })
    keepDeveloperSnapshot(await api.EnsureDeveloperEnvironment(request))
    hydrateDeveloperFromSnapshot()
    const answeredAt = clock.now().getTime()
    while (!developerHealthy(state) && clock.now().getTime() - answeredAt < DEVELOPER_STARTUP_WAIT_MS) {
      await sleep(DEVELOPER_POLL_MS)
      keepDeveloperSnapshot(await api.GetDeveloperEnvironmentSnapshot(request))
      hydrateDeveloperFromSnapshot()
    }
    saveDeveloperForm()
    const status = developerStatus(state) ?? {}
    if (developerHealthy(state)) {
      const detail = status.externallyManaged === true ? '已接入当前正在运行的本机开发服务。' : status.message || '开发环境已经通过健康检查。'
      pushDeveloperNotification('开发环境已启动', detail, 'success')
    } else if (status.running === true) {
      const detail = newestLogMessage() || status.message || '进程仍在运行，可先查看开发环境日志。'
      pushDeveloperNotification('开发环境仍在启动', detail, 'warning')
    } else {
      const detail = newestLogMessage() || status.message || status.lastHealth?.message || '尚未通过 /healthz'
      pushDeveloperNotification('开发环境启动失败', detail, 'error')
    }
  }

  async function stopDeveloperEnvironment() {
    keepDeveloperSnapshot(await api.StopDeveloperEnvironment())
    saveDeveloperForm()
    pushDeveloperNotification('开发环境已停止', '当前开发环境已停止。', 'info')
  }

  function finishDeveloperAction() {
    state.developerAction.busy = false
    state.developerAction.targetEnabled = developerRunning(state)
  }

  async function runDeveloperAction(target) {
    state.developerAction = { busy: true, targetEnabled: target }
    try {
      if (target) await startDeveloperEnvironment()
      else await stopDeveloperEnvironment()
    } catch (err) {
      if (target) saveDeveloperForm()
      pushDeveloperNotification(target ? '开发环境启动失败' : '开发环境停止失败', errorMessage(err), 'error')
    } finally {
      finishDeveloperAction()
    }
  }

  /** The play/stop button: start a stopped copy, stop a running one. */
  async function toggleDeveloperEnvironmentAction() {
    if (state.developerAction.busy) return
    await runDeveloperAction(!developerRunning(state))
  }

  /** Restart: a running copy is stopped first; then it is started like from the play button. */
  async function restartDeveloperEnvironmentAction() {
    if (state.developerAction.busy) return
    if (developerRunning(state)) {
      state.developerAction = { busy: true, targetEnabled: false }
      try {
        keepDeveloperSnapshot(await api.StopDeveloperEnvironment())
      } catch (err) {
        pushDeveloperNotification('开发环境停止失败', errorMessage(err), 'error')
        finishDeveloperAction()
        return
      }
      await sleep(DEVELOPER_RESTART_PAUSE_MS)
      state.developerAction.busy = false
    }
    await runDeveloperAction(!developerRunning(state))
  }

  function recomputeBaseURL() {
    const form = state.developerForm
    const mode = normalizeAccessMode(form.accessMode)
    if (mode !== 'custom') form.devBaseUrl = suggestedDeveloperBaseURLForMode(stores, mode)
  }

  function setDeveloperAccessMode(mode) {
    state.developerForm.accessMode = normalizeAccessMode(mode)
    recomputeBaseURL()
    saveDeveloperForm()
  }

  async function chooseDeveloperRepositoryAction() {
    const form = state.developerForm
    /** @type {string} */
    let chosen
    try {
      chosen = await api.ChooseDeveloperRepositoryDir(trimmed(form.repoPath))
    } catch (err) {
      notice(`选择仓库目录失败：${errorMessage(err)}`)
      return
    }
    // A cancelled chooser answers "": nothing changes.
    if (trimmed(chosen) === '') return
    form.repoPath = trimmed(chosen)
    recomputeBaseURL()
    saveDeveloperForm()
    await loadDeveloperEnvironmentSnapshot(false)
  }

  function toggleDeveloperTunnel() {
    const form = state.developerForm
    form.managedTunnelEnabled = !form.managedTunnelEnabled
    saveDeveloperForm()
    loadDeveloperEnvironmentSnapshot(developerRunning(state))
    notice(form.managedTunnelEnabled ? '已启用开发隧道保活与自动恢复。' : '已关闭开发隧道保活与自动恢复。')
  }

  /** "激活": redeems the developer tunnel's code; the code lives only in this page's memory. */
  function redeemDeveloperTunnelAction() {
    return alone('redeem', redeemDeveloperTunnel)
  }

  async function redeemDeveloperTunnel() {
    const form = state.developerForm
    const code = trimmed(form.tunnelCode)
    if (code === '') {
      notice('请先输入开发隧道配置码。')
      return
    }
    // The access mode the user chose: hydrating derives it from the old base
    // URL, which is not yet the tunnel's new address.
    const tunnelMode = normalizeAccessMode(form.accessMode) === 'tunnel'
    try {
      keepDeveloperSnapshot(await api.RedeemDeveloperTunnelCode(code))
      form.tunnelCode = ''
      saveDeveloperForm()
      hydrateDeveloperFromSnapshot()
      if (developerRunning(state) && form.managedTunnelEnabled) await loadDeveloperEnvironmentSnapshot(true)
      if (tunnelMode) {
        form.accessMode = 'tunnel'
        recomputeBaseURL()
        saveDeveloperForm()
      }
      pushDeveloperNotification('开发隧道已激活', developerTunnelBaseURL(state) || '后续可切换到开发隧道访问方式。', 'success', '开发隧道')
    } catch (err) {
      await loadDeveloperEnvironmentSnapshot(developerRunning(state))
      pushDeveloperNotification('开发隧道激活失败', errorMessage(err), 'error', '开发隧道')
    }
  }

  // The base URL a bootstrap carries: the form's, else the suggested one, written back and saved.
  function bootstrapBaseURL() {
    const form = state.developerForm
    const baseURL = trimTrailingSlash(trimmed(form.devBaseUrl)) || suggestedDeveloperBaseURL(stores)
    form.devBaseUrl = baseURL
    saveDeveloperForm()
    return baseURL
  }

  /** @returns {import('../services/api').Input<DevBootstrapRequest>} */
  function developerBootstrapRequest(baseURL) {
    const form = state.developerForm
    return {
      baseURL,
      deviceName: trimmed(form.deviceName),
      repoPath: trimmed(form.repoPath),
      hostAlias: developerHostAlias(stores),
      // The program takes the tunnel flag as sent; leaving it out would switch the developer tunnel off.
      managedTunnelEnabled: Boolean(form.managedTunnelEnabled),
    }
  }

  /** "发送开发环境到手表": writes the developer environment's bootstrap to the selected watch. */
  function sendDeveloperEnvironmentToWatchAction() {
    return alone('send', sendDeveloperEnvironmentToWatch)
  }

  async function sendDeveloperEnvironmentToWatch() {
    const baseURL = bootstrapBaseURL()
    if (!developerHealthy(state)) {
      notice('请先启动开发环境。')
      return
    }
    const device = selectedDevice(stores.installer.state.installerState)
    if (!device) {
      notice('未检测到目标设备。')
      return
    }
    try {
      const answer =
        (await api.BootstrapDevWatchOnDevice(developerBootstrapRequest(baseURL), device.serial)) ??
        /** @type {Partial<import('../services/api').main.BootstrapApplyResult>} */ ({})
      if (answer.installer && typeof answer.installer === 'object') stores.installer.takeInstallerStatus(answer.installer)
      if (answer.payload) stores.installer.keepBootstrap(answer.payload)
      stores.installer.syncWizardWithInstallerState()
      notice(trimmed(answer.installer?.message) || '已发送开发环境到手表，请在手表确认。')
    } catch (err) {
      notice(`发送开发环境失败：${errorMessage(err)}`)
    }
  }

  /** "生成并复制 Bootstrap URI": the link only, copied; it is never shown. */
  async function copyDeveloperBootstrapAction() {
    const baseURL = bootstrapBaseURL()
    try {
      const payload = await api.PrepareDevWatchBootstrap(developerBootstrapRequest(baseURL))
      stores.installer.keepBootstrap(payload)
      // A failed copy has told the user already; it must not read as copied.
      if (!(await stores.ui.copyText(payload?.bootstrapUri ?? '', 'dev-bootstrap', { remember: false }))) return
      notice(`已复制 dev bootstrap URI，token 指纹 ${payload?.tokenFingerprint ?? ''}。`)
    } catch (err) {
      notice(`生成开发环境配置失败：${errorMessage(err)}`)
    }
  }

  /** "重置开发配对": clears the developer pairing slot. */
  async function clearDeveloperPairingAction() {
    const pairing = stores.service.state.pairingAction
    if (pairing.busy) return
    pairing.busy = true
    pairing.scope = 'dev'
    try {
      keepDeveloperSnapshot(await api.ClearDeveloperPairing())
      hydrateDeveloperFromSnapshot()
      stores.installer.state.generatedBootstrap = null
      notice('已重置开发环境 dev 配对。')
    } catch (err) {
      notice(`重置开发环境配对失败：${errorMessage(err)}`)
    } finally {
      pairing.busy = false
      pairing.scope = ''
    }
  }

  /** "清空日志"; a failure leaves the snapshot and the lines shown as they were. */
  async function clearDeveloperLogsAction() {
    try {
      keepDeveloperSnapshot(await api.ClearDeveloperEnvironmentLogs())
      notice('开发环境日志已清空。')
    } catch (err) {
      notice(`清空开发环境日志失败：${errorMessage(err)}`)
    }
  }

  function setDeveloperUsageDialogOpen(open) {
    state.developerConfirmModalOpen = Boolean(open)
  }

  return reactive({
    state,
    toggleDeveloperEnvironmentAction,
    restartDeveloperEnvironmentAction,
    setDeveloperAccessMode,
    chooseDeveloperRepositoryAction,
    toggleDeveloperTunnel,
    redeemDeveloperTunnelAction,
    sendDeveloperEnvironmentToWatchAction,
    copyDeveloperBootstrapAction,
    clearDeveloperPairingAction,
    clearDeveloperLogsAction,
    setDeveloperUsageDialogOpen,
    hydrateDeveloperFromDesktop,
    hydrateDeveloperFromSnapshot,
    keepDeveloperSnapshot,
    loadDeveloperEnvironmentSnapshot,
    applyDeveloperDesktopSettings,
    mergeSavedDeveloperForm,
    resetDeveloperForm,
    saveDeveloperForm,
  })
}
