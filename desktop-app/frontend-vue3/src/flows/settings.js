// The settings page's actions that reach beyond the settings: the automatic
// start (it may start the service), the page's switches, the floating widget's
// switch (its answer is the saved desktop settings) and the danger zone, whose
// resets touch the frame, the service, the wizard and the developer form.

import { desktopSetters, isObject, preferenceSwitches } from '../stores/settings.js'
import { errorMessage, trimmed } from '../utils/text.js'
import { floatingWidgetBusy } from '../stores/widget.js'

const AUTO_START = '“启动后自动启动本机服务”'

/**
 * @param {{ api: import('../services/api').Api, notifications: any, ui: any, widget: any, settings: any,
 *   service: any, installer: any, developer: any, serviceFlows: any }} deps
 */
export function createSettingsFlows({ api, notifications, ui, widget: widgetStore, settings, service, installer, developer, serviceFlows }) {
  const notice = (text) => notifications.showNotice(text)

  /**
   * The automatic start, the one preference the program keeps too: stored,
   * saved in the program, and on switching on the service is started when it
   * does not run. A failed save puts the old value back.
   */
  async function setAutoStartBackendAction(value) {
    const preferences = settings.state.settingsPreferences
    const previous = preferences.autoStartBackend
    const next = Boolean(value)
    settings.setPreference('autoStartBackend', next)
    /** @type {import('../services/api').main.DesktopSettingsState} */
    let saved
    try {
      saved = await api.SetAutoStartBackend(next)
    } catch (err) {
      settings.setPreference('autoStartBackend', previous)
      notice(`保存${AUTO_START}失败：${errorMessage(err)}`)
      return
    }
    if (isObject(saved)) {
      settings.applyDesktopSettings(saved)
    }
    const running = service.state.snapshot?.backend?.running === true
    if (next) {
      if (running) {
        notice(`已开启${AUTO_START}。`)
        return
      }
      const status = await serviceFlows.startBackendAction({ notifySuccess: false, notifyFailure: false })
      notice(status?.running === true ? `已开启${AUTO_START}，并已启动本机服务。` : `已开启${AUTO_START}。当前未能启动本机服务。`)
    } else {
      notice(previous && running ? `已关闭${AUTO_START}。当前已运行的服务会继续保持。` : `已关闭${AUTO_START}。`)
    }
  }

  /** A switch of the settings page: the program's go to the program, the page's own to storage. */
  async function togglePreference(key) {
    const row = Object.values(preferenceSwitches)
      .flat()
      .find((r) => r.key === key)
    if (row?.locked) return
    const next = !settings.state.settingsPreferences[key]
    if (key === 'autoStartBackend') await setAutoStartBackendAction(next)
    else if (desktopSetters[key]) await settings.setDesktopSwitchAction(key, next)
    else {
      settings.setPreference(key, next)
      if (key === 'experimentalManagedTunnel' && !next) installer.hideManagedTunnelEntry()
    }
  }

  /** The confirmed action runs; one at a time. */
  async function confirmDangerAction() {
    const { state } = settings
    const action = state.dangerConfirm
    state.dangerConfirm = ''
    if (!action || state.dangerRunning) return
    state.dangerRunning = action
    try {
      if (action === 'resetDesktop') await resetDesktopSettingsAction()
      else if (action === 'resetBackend') await resetBackendConfigAction()
      else if (action === 'revokeTunnel') await revokeManagedTunnelAction()
    } finally {
      state.dangerRunning = ''
    }
  }

  /** "重置 Desktop 配置": the program's settings and the page's storage back to their defaults. */
  async function resetDesktopSettingsAction() {
    let saved
    try {
      saved = await api.ResetDesktopSettings()
    } catch (err) {
      notice(`重置 Desktop 配置失败：${errorMessage(err)}`)
      return
    }
    settings.resetPageSettings(saved)
    ui.setTheme('dark')
    developer.resetDeveloperForm(saved?.developerEnvironment)
    installer.resetInstallNetwork()
    notice('已重置 Desktop 配置，日志与诊断数据已保留。')
  }

  /** "重置本机服务配置": config.json back to its defaults after a dated copy; every pairing goes. */
  async function resetBackendConfigAction() {
    let backup
    try {
      backup = await api.ResetBackendConfig()
    } catch (err) {
      notice(`重置本机服务配置失败：${errorMessage(err)}`)
      return
    }
    await serviceFlows.loadSnapshot()
    await service.loadBackendLogs()
    installer.syncInstallConfigEntries()
    service.state.healthCheckResult = null
    installer.state.generatedBootstrap = null
    notice(
      trimmed(backup)
        ? `已重置本机服务配置，原配置已备份到 ${backup.trim()}。`
        : '已重置本机服务配置（此前没有配置文件，无需备份）。',
    )
  }

  /** "撤销托管隧道": both managed tunnels stop and lose their binding, secrets and identity. */
  async function revokeManagedTunnelAction() {
    let snapshot
    try {
      snapshot = await api.RevokeManagedTunnel()
    } catch (err) {
      notice(`撤销托管隧道失败：${errorMessage(err)}`)
      return
    }
    serviceFlows.setSnapshot(snapshot)
    installer.forgetRedeemedTunnel()
    await developer.loadDeveloperEnvironmentSnapshot(false)
    notice('已撤销托管隧道，并删除了隧道绑定、凭据与本机安装标识。')
  }

  /** "清空 beta 配对": clears the regular service's pairing slot and forgets what was generated for it. */
  async function clearBackendPairingAction() {
    const pairing = service.state.pairingAction
    if (pairing.busy) return
    pairing.busy = true
    pairing.scope = 'beta'
    installer.state.wizard.error = null
    try {
      await api.ClearBackendPairing()
      await serviceFlows.loadSnapshot()
      await service.loadBackendLogs()
      installer.syncInstallConfigEntries()
      service.state.healthCheckResult = null
      installer.state.generatedBootstrap = null
      if (ui.state.currentPage === 'install') {
        installer.state.wizard.stageNotes.config = '本机配对已清空，可以重新写入配置。'
      }
      notice('已清空本机服务 beta 配对。')
    } catch (err) {
      notice(`清空 beta 配对失败：${errorMessage(err)}`)
    } finally {
      pairing.busy = false
      pairing.scope = ''
    }
  }

  /** The floating widget's switch; ignored while another widget action runs. */
  async function toggleFloatingWidgetAction() {
    const widget = widgetStore.state.floatingWidget
    if (floatingWidgetBusy(widget)) return
    widget.busy = true
    const previous = widget.enabled
    const next = !previous
    try {
      // The saved desktop settings the program answers with, applied like at start-up.
      const saved = await api.SetFloatingWidgetEnabled(next)
      if (saved && typeof saved === 'object') settings.applyDesktopSettings(saved)
      await widgetStore.refreshFloatingWidgetStatus()
      notice(next ? '桌面悬浮球已开启；本机服务就绪后会自动显示。' : '桌面悬浮球已关闭。')
    } catch (err) {
      widget.enabled = previous
      await widgetStore.refreshFloatingWidgetStatus()
      notice(`保存桌面悬浮球设置失败：${errorMessage(err)}`)
    } finally {
      widget.busy = false
    }
  }

  return {
    setAutoStartBackendAction,
    togglePreference,
    confirmDangerAction,
    clearBackendPairingAction,
    toggleFloatingWidgetAction,
  }
}
