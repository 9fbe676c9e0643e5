// The install wizard's actions: moving between stages, the prepare checks, the
// wireless connection, installing and launching the watch app, checking the
// address entries and writing the bootstrap to the watch. They belong to the
// installer store, which hands in its state and its own helpers.
//
// An action that talks to the watch or redeems a code runs once at a time: a
// click while it runs does nothing (its button shows it busy). A one-time
// code must not be redeemed twice, and a second write would mint a token that
// invalidates the link the watch is showing.

import { DEFAULT_PORT, installConfigMeta, installWizardStages, prepareManualChecks } from './constants.js'
import {
  PENDING_TUNNEL_MESSAGE,
  REDEEMED_TUNNEL_MESSAGE,
  allManualChecksDone,
  buildBackendRequestForEntry,
  buildEnabledBootstrapEndpoints,
  currentBackendRequest,
  enabledEntryNames,
  entryURLProblem,
  publicEntryURL,
  stageIndex,
  wizardAutoChecks,
} from './install.js'
import { selectedDevice, selectionRequired, skipEmulator } from './selectors.js'
import { errorMessage, filenameFromPath, shortTimeLabel, trimmed } from '../utils/text.js'

export const TUNNEL_RETRY_INTERVAL_MS = 1500
export const TUNNEL_RETRY_WINDOW_MS = 20000

/**
 * `installer` is the installer store's inside: { state, takeInstallerStatus,
 * loadInstallerState, syncWizardWithInstallerState, syncInstallConfigEntries,
 * saveInstallNetwork, markCompleted, checkEntryHealth, keepBootstrap,
 * selectedSerial }.
 *
 * @param {{ api: import('../services/api').Api, clock: any, stores: any, installer: any }} deps
 */
export function createWizardActions({ api, clock, stores, installer }) {
  const { state } = installer
  const wizard = () => state.wizard
  const notice = (text, options) => stores.notifications.showNotice(text, options)
  const { selectedSerial } = installer

  /** Runs `fn` unless the action `key` runs already; the key is busy meanwhile. */
  async function exclusive(key, fn) {
    if (state.busy[key]) return undefined
    state.busy[key] = true
    try {
      return await fn()
    } finally {
      state.busy[key] = false
    }
  }

  /** The stage's failure banner; `details` ({ tip, missing }) say what to do and which fields are missing. */
  function setStageError(stage, message, details = {}) {
    wizard().error = { stage, message, ...details }
  }

  function clearError() {
    wizard().error = null
  }

  // ---- stages ----

  /** Opens a stage: it becomes reachable and, with a note, keeps the note. */
  function openStage(id, note = '') {
    const index = stageIndex(id)
    if (index < 0) return
    const w = wizard()
    w.currentStage = id
    if (index > w.maxUnlockedIndex) w.maxUnlockedIndex = index
    if (note) w.stageNotes[id] = note
  }

  /** A click on a stage tab: only reachable stages open. */
  function selectStageTab(id) {
    const index = stageIndex(id)
    if (index < 0 || index > wizard().maxUnlockedIndex) return
    openStage(id)
  }

  /** "上一步": clear the error and go back one stage. */
  function goBack() {
    const index = stageIndex(wizard().currentStage)
    if (index <= 0) return
    clearError()
    openStage(installWizardStages[index - 1].id)
  }

  // ---- prepare ----

  /** "全选" ticks all four manual checks; "取消全选" (all ticked) clears them. */
  function toggleAllManualChecks() {
    const value = !allManualChecksDone(wizard())
    for (const key of Object.keys(wizard().manualChecks)) wizard().manualChecks[key] = value
  }

  function setManualCheck(id, value) {
    if (id in wizard().manualChecks) wizard().manualChecks[id] = Boolean(value)
  }

  /** "已确认". */
  function confirmPrepareStage() {
    const unmet = [
      ...wizardAutoChecks(stores).filter((item) => !item.ok).map((item) => item.label),
      ...prepareManualChecks.filter((check) => !wizard().manualChecks[check.id]).map((check) => check.label),
    ]
    if (unmet.length > 0) {
      setStageError('prepare', '请先完成自动检查和手动确认。', { tip: `尚未完成：${unmet.join('；')}` })
      notice('请先完成自动检查和手动确认。')
      return false
    }
    clearError()
    installer.markCompleted('prepare', '环境已确认。')
    openStage('connect', '开始填写手表连接信息。')
    return true
  }

  /** "刷新检查". */
  async function refreshPrepareChecks() {
    await installer.loadInstallerState()
    installer.syncWizardWithInstallerState()
    wizard().lastRefreshLabel = `已刷新 ${shortTimeLabel(clock.now())}`
    notice('已刷新自动检查。')
  }

  /**
   * "选择 APK 文件…": the user picks the watch app's APK; the program checks
   * it (its manifest must name the watch app) and installs from it from now
   * on. A cancelled dialog changes nothing.
   */
  function chooseWatchPackageAction() {
    return exclusive('chooseApk', async () => {
      state.apkChoiceError = ''
      /** @type {string} */
      let path
      try {
        path = await api.ChooseWatchPackageFile()
      } catch (err) {
        state.apkChoiceError = errorMessage(err)
        notice(`无法打开文件选择窗口：${errorMessage(err)}`, { level: 'error' })
        return false
      }
      if (trimmed(path) === '') return false
      try {
        installer.takeInstallerStatus(await api.UseWatchPackageFile(path))
      } catch (err) {
        state.apkChoiceError = errorMessage(err)
        notice(`无法使用所选文件：${errorMessage(err)}`, { level: 'error' })
        return false
      }
      const apk = state.installerState?.apk ?? {}
      notice(`已选用手表安装包：${filenameFromPath(path)}（版本 ${trimmed(apk.versionName) || '未知版本'}）`)
      return true
    })
  }

  // ---- connect ----

  /** Typing the watch address also fills the connect address unless a separate one is used. */
  function setPairIp(value) {
    state.installForm.pairIp = value
    if (!state.installForm.useSeparateConnectIP) state.installForm.connectIp = value
  }

  /** The separate connect address: in use while it holds text, else the watch address stands. */
  function setSeparateConnectIp(value) {
    const form = state.installForm
    form.useSeparateConnectIP = trimmed(value) !== ''
    form.connectIp = form.useSeparateConnectIP ? value : form.pairIp
  }

  /** "开始连接". */
  function runConnectStageAction() {
    return exclusive('connect', async () => {
      const form = state.installForm
      const installerNow = state.installerState
      if (!skipEmulator(installerNow)) {
        const fields = { pairIp: form.pairIp, pairPort: form.pairPort, connectPort: form.connectPort, pairingCode: form.pairingCode }
        const missing = Object.keys(fields).filter((name) => trimmed(fields[name]) === '')
        if (missing.length > 0) {
          setStageError('connect', '请先填写手表 IP、配对端口、连接端口和配对码。', {
            tip: '请补全标出的字段后再点击开始连接。',
            missing,
          })
          notice('请先补全手表连接信息。')
          return false
        }
      }
      clearError()
      /** @type {import('../services/api').Input<import('../services/api').main.InstallerRequest>} */
      const request = {
        pairIP: trimmed(form.pairIp),
        pairPort: trimmed(form.pairPort),
        pairingCode: trimmed(form.pairingCode),
        connectIP: trimmed(form.useSeparateConnectIP ? form.connectIp : form.pairIp),
        connectPort: trimmed(form.connectPort),
        selectedSerial: selectedSerial(),
      }
      /** @type {import('../services/api').installer.Status} */
      let status
      try {
        status = await api.RunADBPairing(request)
      } catch (err) {
        const text = errorMessage(err)
        setStageError('connect', text)
        notice(`连接手表失败：${text}`)
        return false
      }
      installer.takeInstallerStatus(status)
      const now = state.installerState
      if (now.phase === 'troubleshooting') {
        const text = now.message || '无法连接到手表。'
        setStageError('connect', text)
        notice(text)
        return false
      }
      if (selectionRequired(now)) {
        wizard().stageNotes.connect = '检测到多个设备，请先确认这次要安装的目标手表。'
        notice('请先选择目标设备。')
        return false
      }
      if (!selectedDevice(now)) {
        setStageError('connect', '当前还没有确认目标设备。')
        notice('当前还没有确认目标设备。')
        return false
      }
      const text = now.message || '手表已连接。'
      installer.markCompleted('connect', text)
      notice(text)
      return true
    })
  }

  /** A device button: SelectInstallerDevice, then the wizard and the network address follow. */
  function selectDeviceAction(serial) {
    return exclusive('select', async () => {
      try {
        installer.takeInstallerStatus(await api.SelectInstallerDevice(serial))
      } catch (err) {
        notice(`选择设备失败：${errorMessage(err)}`)
        return false
      }
      // A device chosen answers "请先…确认目标设备".
      if (wizard().error && !wizard().error.fromInstaller) clearError()
      stores.service.hydrate()
      return true
    })
  }

  /** "去安装应用". */
  function continueToInstall() {
    if (!selectedDevice(state.installerState) || selectionRequired(state.installerState)) {
      setStageError('connect', '请先点击开始连接，并确认目标设备。', {
        tip: selectionRequired(state.installerState) ? '请在右侧点选这次要安装的目标手表。' : '填写手表上的信息后点击“开始连接”。',
      })
      notice('请先点击开始连接，并确认目标设备。')
      return false
    }
    installer.markCompleted('connect')
    openStage('install', '确认安装包后继续。')
    return true
  }

  // ---- install ----

  /** "开始安装" / "打开应用". */
  function runInstallStageAction() {
    return exclusive('install', async () => {
      const serial = selectedSerial()
      if (!serial) {
        setStageError('install', '请先回到上一页确认目标设备。')
        notice('请先确认目标设备。')
        return false
      }
      clearError()
      try {
        if (state.installerState?.apk?.installed !== true) {
          installer.takeInstallerStatus(await api.InstallWatchApp(serial))
          if (state.installerState.phase === 'troubleshooting') {
            const text = state.installerState.message || '安装失败。'
            setStageError('install', text)
            notice(text)
            return false
          }
        }
        installer.takeInstallerStatus(await api.LaunchWatchApp(serial))
      } catch (err) {
        const text = errorMessage(err)
        setStageError('install', text)
        notice(`安装应用失败：${text}`)
        return false
      }
      const message = state.installerState.message
      if (state.installerState.phase === 'troubleshooting') {
        const text = message || '应用启动失败。'
        setStageError('install', text)
        notice(text)
        return false
      }
      installer.markCompleted('install', message || '应用安装并启动完成。')
      wizard().stageNotes.install = message || '应用已安装并启动完成。'
      notice(message || '应用已安装并启动。')
      return true
    })
  }

  /** "去配置". */
  function continueToConfig() {
    const done = wizard().completedStages.includes('install') || state.installerState?.apk?.installed === true
    if (!done) {
      notice('请先安装应用或打开已安装应用。')
      return false
    }
    openStage('config', '开始准备写入配置。')
    return true
  }

  // ---- config: the address entries ----

  function entry(name) {
    return wizard().configEntries[name]
  }

  // Every check of an entry and every edit of it takes the entry's next turn.
  // A check whose turn has passed was about an address or code the user has
  // changed since: its answer is dropped and the entry keeps what the edit (or
  // the newer check) made of it.
  const entryTurns = {}
  function nextEntryTurn(name) {
    entryTurns[name] = (entryTurns[name] ?? 0) + 1
    return entryTurns[name]
  }

  function setEntryEnabled(name, enabled) {
    if (!entry(name)) return
    entry(name).enabled = Boolean(enabled)
    installer.saveInstallNetwork()
  }

  /** Editing the LAN or public address: it has to be checked again. */
  function setEntryURL(name, url) {
    const target = entry(name)
    if (!target || name === 'tunnel') return
    nextEntryTurn(name)
    target.url = url
    target.validation = 'idle'
    target.message = name === 'lan' ? '请重新检测' : '请重新校验'
    installer.saveInstallNetwork()
  }

  /** Editing the tunnel code: the redeemed domain no longer holds. */
  function setTunnelCode(code) {
    const target = entry('tunnel')
    nextEntryTurn('tunnel')
    target.code = code
    target.validation = 'pending'
    target.message = PENDING_TUNNEL_MESSAGE
    target.redeemedDomain = ''
    installer.saveInstallNetwork()
  }

  function setEntryState(name, validation, message, quiet) {
    const target = entry(name)
    target.validation = validation
    target.message = message
    if (!quiet) notice(message)
  }

  async function checkURLEntry(name, quiet, current) {
    const target = entry(name)
    const problem = entryURLProblem(name, target)
    if (problem) {
      setEntryState(name, 'error', problem, quiet)
      return false
    }
    const url = name === 'public' ? publicEntryURL(target) : trimmed(target.url)
    setEntryState(name, 'checking', `正在检查 ${installConfigMeta[name].label} /healthz`, quiet)
    const answer = await installer.checkEntryHealth(name)
    if (!current()) return false
    if (answer?.ok !== true) {
      setEntryState(name, 'error', answer?.message || '地址检查未通过', quiet)
      return false
    }
    setEntryState(name, 'valid', name === 'lan' ? '同一网络内可用' : '已通过访问检查', quiet)
    target.lastCheckedURL = url
    return true
  }

  /**
   * Repeats the tunnel's health check every 1.5 s until it is OK or 20 s have
   * passed since the first attempt.
   */
  async function checkTunnelHealthWithRetry(quiet, current) {
    const target = entry('tunnel')
    const started = clock.now().getTime()
    let answer = null
    for (let attempt = 0; ; attempt += 1) {
      if (attempt === 0) {
        setEntryState('tunnel', 'checking', '正在启动托管隧道并检查 /healthz', quiet)
      } else {
        const seconds = Math.floor((clock.now().getTime() - started) / 1000)
        setEntryState('tunnel', 'checking', `正在等待托管隧道连接（${seconds}s）`, quiet)
      }
      answer = await installer.checkEntryHealth('tunnel')
      if (!current()) return false
      if (answer?.ok === true) break
      if (clock.now().getTime() - started >= TUNNEL_RETRY_WINDOW_MS) break
      await new Promise((resolve) => clock.setTimeout(resolve, TUNNEL_RETRY_INTERVAL_MS))
      if (!current()) return false
    }
    if (answer?.ok !== true) {
      setEntryState('tunnel', 'error', answer?.message || '托管隧道检查未通过', quiet)
      return false
    }
    setEntryState('tunnel', 'valid', '已通过访问检查', quiet)
    target.lastCheckedURL = trimmed(target.redeemedDomain)
    if (!quiet) notice('托管隧道已通过检查。')
    return true
  }

  async function checkTunnelEntry(quiet, current) {
    const target = entry('tunnel')
    if (trimmed(target.redeemedDomain) === '') {
      const code = trimmed(target.code)
      if (code === '') {
        setEntryState('tunnel', 'error', '请先输入配置码', quiet)
        return false
      }
      setEntryState('tunnel', 'checking', '正在兑换配置码', quiet)
      const snapshot = await api.RedeemManagedTunnelCode(code)
      // The code is spent: it is cleared so that the new domain is taken and
      // the code is never redeemed again.
      target.code = ''
      stores.service.setSnapshot(snapshot)
      await stores.service.loadBackendLogs()
      installer.syncInstallConfigEntries()
      setEntryState('tunnel', 'idle', REDEEMED_TUNNEL_MESSAGE, quiet)
      installer.saveInstallNetwork()
      // A code typed while the old one was redeemed: the redeemed domain
      // stands, checked on the next click.
      if (!current()) return false
    }
    return checkTunnelHealthWithRetry(quiet, current)
  }

  /** A check button ("重新检测", "重新校验", "兑换配置码"); quiet when the write calls it. Resolves ok. */
  async function validateConfigEntryAction(name, { quiet = false } = {}) {
    const target = entry(name)
    if (!target || target.validation === 'checking') return false
    const turn = nextEntryTurn(name)
    const current = () => entryTurns[name] === turn
    try {
      return name === 'tunnel' ? await checkTunnelEntry(quiet, current) : await checkURLEntry(name, quiet, current)
    } catch (err) {
      if (!current()) return false
      const text = errorMessage(err)
      target.validation = 'error'
      target.message = text
      if (!quiet) notice(`检查失败：${text}`)
      return false
    }
  }

  // ---- writing the bootstrap ----

  /**
   * Writes a bootstrap to the selected watch: check the request's address
   * (starting the local service once, quietly, when it fails outside the
   * public mode), then BootstrapWatchOnDevice. Resolves ok.
   */
  async function applyWatchBootstrapAction({
    request = currentBackendRequest(stores),
    successNotice = '已发送配置链接，请在手表上确认。',
    failureStage = '',
  } = {}) {
    const fail = (reason) => {
      if (failureStage) setStageError(failureStage, reason)
      notice(`写入设置失败：${reason}`)
      return false
    }
    try {
      let answer = await api.CheckHealthWithRequest(request)
      if (answer?.ok !== true && request.mode !== 'public') {
        await stores.service.startBackendAction({ notifySuccess: false, notifyFailure: false, request })
        answer = await api.CheckHealthWithRequest(request)
      }
      if (answer?.ok !== true) return fail(answer?.message || '当前地址还没有通过检查。')
      const result = await api.BootstrapWatchOnDevice(request, selectedSerial())
      installer.keepBootstrap(result?.payload)
      installer.takeInstallerStatus(result?.installer)
      if (state.installerState.phase === 'troubleshooting') return fail(state.installerState.message || '写入失败。')
      clearError()
      notice(state.installerState.message || successNotice)
      return true
    } catch (err) {
      return fail(errorMessage(err))
    }
  }

  /** The network choice follows the write's target; it is not saved. */
  function followTarget(name) {
    const network = stores.service.state
    if (name === 'lan') {
      const parsed = new URL(trimmed(entry('lan').url))
      network.networkMode = 'lan'
      network.networkForm.selectedIP = parsed.hostname
      network.networkForm.interfaceLabel = `手动填写 · ${parsed.hostname}`
      network.networkForm.port = parsed.port || DEFAULT_PORT
    } else if (name === 'public') {
      network.networkMode = 'public'
      network.networkForm.customUrl = publicEntryURL(entry('public'))
    } else {
      network.networkMode = 'tunnel'
    }
  }

  /** "写入配置" / "重新写入". */
  function runConfigStageAction() {
    return exclusive('write', async () => {
      const enabled = enabledEntryNames(wizard())
      const checking = enabled.find((name) => entry(name).validation === 'checking')
      if (checking) {
        notice(`${installConfigMeta[checking].label} 正在检查，完成后才能写入。`)
        return false
      }
      if (!selectedDevice(state.installerState)) {
        setStageError('config', '请先回到上一页确认目标设备。')
        notice('请先确认目标设备。')
        return false
      }
      if (enabled.length === 0) {
        setStageError('config', '请至少启用一个要写入的地址。')
        notice('请至少启用一个要写入的地址。')
        return false
      }
      for (const name of enabled) {
        if (!(await validateConfigEntryAction(name, { quiet: true }))) {
          const text = `${installConfigMeta[name].label} 还没有通过检查。`
          setStageError('config', text)
          notice(text)
          return false
        }
      }
      const target = enabled[0]
      followTarget(target)
      const labels = enabled.map((name) => installConfigMeta[name].label).join('、')
      const successNotice = `已发送 ${labels} 配置链接，请在手表上确认。`
      const request = buildBackendRequestForEntry(stores, target, buildEnabledBootstrapEndpoints(state))
      const ok = await applyWatchBootstrapAction({ request, successNotice, failureStage: 'config' })
      if (ok) {
        installer.markCompleted('config', successNotice)
        wizard().stageNotes.config = `已整理 ${labels} 并发送到手表，等待手表确认。`
      }
      return ok
    })
  }

  /** "完成". */
  function finishWizard() {
    if (wizard().completedStages.includes('config') || trimmed(state.generatedBootstrap?.apiBase) !== '') {
      stores.ui.setPage('watch')
      notice('配置已完成，已切换到手表设备页。')
      return true
    }
    notice('请先写入配置。')
    return false
  }

  /** The settings page on its danger tab ("去清空", "忘记设备", "重置配对"). */
  function openDangerSettings() {
    stores.settings.setSettingsTab('danger')
    stores.ui.setPage('settings')
  }

  return {
    exclusive,
    openStage,
    selectStageTab,
    goBack,
    toggleAllManualChecks,
    setManualCheck,
    confirmPrepareStage,
    refreshPrepareChecks,
    chooseWatchPackageAction,
    setPairIp,
    setSeparateConnectIp,
    runConnectStageAction,
    selectDeviceAction,
    continueToInstall,
    runInstallStageAction,
    continueToConfig,
    setEntryEnabled,
    setEntryURL,
    setTunnelCode,
    validateConfigEntryAction,
    applyWatchBootstrapAction,
    runConfigStageAction,
    finishWizard,
    openDangerSettings,
  }
}
