// The install wizard's steps that reach beyond the installer: choosing the
// device (the network address follows it), checking the address entries (a
// tunnel code is redeemed into a new snapshot) and writing the bootstrap to the
// watch (the local service is started once when its address fails).
//
// An action that talks to the watch or redeems a code runs once at a time
// (the installer's `exclusive`): a one-time code must not be redeemed twice,
// and a second write would mint a token that invalidates the link the watch
// is showing.

import { DEFAULT_PORT, installConfigMeta } from '../stores/constants.js'
import {
  PENDING_TUNNEL_MESSAGE,
  REDEEMED_TUNNEL_MESSAGE,
  buildBackendRequestForEntry,
  buildEnabledBootstrapEndpoints,
  enabledEntryNames,
  entryURLProblem,
  publicEntryURL,
} from '../stores/install.js'
import { selectedDevice } from '../stores/selectors.js'
import { errorMessage, trimmed } from '../utils/text.js'

export const TUNNEL_RETRY_INTERVAL_MS = 1500
export const TUNNEL_RETRY_WINDOW_MS = 20000

/**
 * @param {{ api: import('../services/api').Api, clock: any, notifications: any, service: any,
 *   installer: any, serviceFlows: any }} deps
 */
export function createWizardFlows({ api, clock, notifications, service, installer, serviceFlows }) {
  const { state } = installer
  const wizard = () => state.wizard
  const notice = (text, options) => notifications.showNotice(text, options)
  const selectedSerial = () => selectedDevice(state.installerState)?.serial ?? ''

  /** The device refresh: reload the installer status (skipped while one runs). */
  async function refreshInstallerState(withNotice = true) {
    if (state.installerRefreshRunning) return
    state.installerRefreshRunning = true
    try {
      await installer.loadInstallerState()
      installer.syncWizardWithInstallerState()
      serviceFlows.hydrate()
      if (withNotice) notifications.showNotice('ADB 设备状态已刷新。')
    } finally {
      state.installerRefreshRunning = false
    }
  }

  /** A device button: SelectInstallerDevice, then the wizard and the network address follow. */
  function selectDeviceAction(serial) {
    return installer.exclusive('select', async () => {
      try {
        installer.takeInstallerStatus(await api.SelectInstallerDevice(serial))
      } catch (err) {
        notice(`选择设备失败：${errorMessage(err)}`)
        return false
      }
      // A device chosen answers "请先…确认目标设备".
      if (wizard().error && !wizard().error.fromInstaller) installer.clearError()
      serviceFlows.hydrate()
      return true
    })
  }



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
      serviceFlows.setSnapshot(snapshot)
      await service.loadBackendLogs()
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
    request = serviceFlows.currentBackendRequest(),
    successNotice = '已发送配置链接，请在手表上确认。',
    failureStage = '',
  } = {}) {
    const fail = (reason) => {
      if (failureStage) installer.setStageError(failureStage, reason)
      notice(`写入设置失败：${reason}`)
      return false
    }
    try {
      let answer = await api.CheckHealthWithRequest(request)
      if (answer?.ok !== true && request.mode !== 'public') {
        await serviceFlows.startBackendAction({ notifySuccess: false, notifyFailure: false, request })
        answer = await api.CheckHealthWithRequest(request)
      }
      if (answer?.ok !== true) return fail(answer?.message || '当前地址还没有通过检查。')
      const result = await api.BootstrapWatchOnDevice(request, selectedSerial())
      installer.keepBootstrap(result?.payload)
      installer.takeInstallerStatus(result?.installer)
      if (state.installerState.phase === 'troubleshooting') return fail(state.installerState.message || '写入失败。')
      installer.clearError()
      notice(state.installerState.message || successNotice)
      return true
    } catch (err) {
      return fail(errorMessage(err))
    }
  }

  /** The network choice follows the write's target; it is not saved. */
  function followTarget(name) {
    const network = service.state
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
    return installer.exclusive('write', async () => {
      const enabled = enabledEntryNames(wizard())
      const checking = enabled.find((name) => entry(name).validation === 'checking')
      if (checking) {
        notice(`${installConfigMeta[checking].label} 正在检查，完成后才能写入。`)
        return false
      }
      if (!selectedDevice(state.installerState)) {
        installer.setStageError('config', '请先回到上一页确认目标设备。')
        notice('请先确认目标设备。')
        return false
      }
      if (enabled.length === 0) {
        installer.setStageError('config', '请至少启用一个要写入的地址。')
        notice('请至少启用一个要写入的地址。')
        return false
      }
      for (const name of enabled) {
        if (!(await validateConfigEntryAction(name, { quiet: true }))) {
          const text = `${installConfigMeta[name].label} 还没有通过检查。`
          installer.setStageError('config', text)
          notice(text)
          return false
        }
      }
      const target = enabled[0]
      followTarget(target)
      const labels = enabled.map((name) => installConfigMeta[name].label).join('、')
      const successNotice = `已发送 ${labels} 配置链接，请在手表上确认。`
      const request = buildBackendRequestForEntry({ service, installer }, target, buildEnabledBootstrapEndpoints(state))
      const ok = await applyWatchBootstrapAction({ request, successNotice, failureStage: 'config' })
      if (ok) {
        installer.markCompleted('config', successNotice)
        wizard().stageNotes.config = `已整理 ${labels} 并发送到手表，等待手表确认。`
      }
      return ok
    })
  }

  /** "重新写入配置": the write with the current request, no failure stage. */
  function rewriteConfigAction() {
    return installer.exclusive('write', () => applyWatchBootstrapAction({ request: serviceFlows.currentBackendRequest() }))
  }

  return {
    refreshInstallerState,
    selectDeviceAction,
    setEntryEnabled,
    setEntryURL,
    setTunnelCode,
    validateConfigEntryAction,
    applyWatchBootstrapAction,
    runConfigStageAction,
    rewriteConfigAction,
  }
}
