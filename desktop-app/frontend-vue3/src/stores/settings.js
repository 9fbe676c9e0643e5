// The settings store: the preferences (browser storage; only the automatic
// start is also the program's), the desktop settings, the Codex hook status,
// the settings page's tab and its actions: the automatic-start switch, the
// Codex hooks, opening folders and the danger zone.

import { markRaw, reactive } from 'vue'
import { DEFAULT_PREFERENCES, settingsTabs } from './constants.js'
import { readPreferences, writePreferences } from './storage.js'
import { errorMessage, trimmed } from '../utils/text.js'

/** The preference switches of the settings page, per tab, in order. */
export const preferenceSwitches = Object.freeze({
  general: [
    { key: 'launchAtLogin', label: '开机启动 LarkSpindle' },
    { key: 'autoStartBackend', label: '启动后自动启动本机服务' },
    { key: 'minimizeToTray', label: '关闭窗口后最小化到托盘' },
  ],
  privacy: [
    { key: 'redactDiagnostics', label: '诊断包默认脱敏' },
    { key: 'anonymousCompatibilityReports', label: '允许匿名兼容性上报' },
    { key: 'allowUpdateChecks', label: '允许检查更新' },
    { key: 'cleanupPairingLogs', label: '自动清理配对码日志' },
  ],
  advanced: [
    { key: 'useSystemAdb', label: '使用系统 PATH 中的 adb' },
    { key: 'developerLogs', label: '启用开发者日志' },
    { key: 'showRawCommandOutput', label: '显示原始命令输出' },
    { key: 'experimentalManagedTunnel', label: '实验性托管隧道' },
  ],
})

/** The danger zone's cards; `action` "clearBeta" is the only one the program offers. */
export const dangerCards = Object.freeze([
  { title: '重置 Desktop 配置', text: '恢复默认状态，保留日志与诊断数据。', button: '重置', action: 'pending' },
  { title: '重置本机服务配置', text: '清除本机服务配置文件，恢复默认配置。', button: '重置', action: 'pending' },
  { title: '清空 beta 配对', text: '只清除本机服务 beta 槽位中的配对信息。', button: '清空', action: 'clearBeta' },
  { title: '撤销托管隧道', text: '撤销所有托管隧道与相关凭证。', button: '撤销', action: 'pending' },
])

export function createInitialSettingsState() {
  return {
    settingsTab: 'general',
    settingsPreferences: { ...DEFAULT_PREFERENCES },
    codexHookState: {
      hooksPathLabel: '~/.codex/hooks.json',
      reviewLocation: 'Codex App → 设置 → 钩子 → 来自用户配置',
      installed: false,
      message: '尚未检测 Codex hooks。',
    },
    codexHooksInstalling: false,
  }
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

const AUTO_START = '“启动后自动启动本机服务”'

/**
 * @param {{ api: import('../services/api').Api, storage: any, stores: any }} deps
 */
export function createSettingsStore({ api, storage, stores }) {
  const state = reactive(createInitialSettingsState())
  const notice = (text) => stores.notifications.showNotice(text)

  function setSettingsTab(tab) {
    state.settingsTab = tab
  }

  function savePreferences() {
    writePreferences(storage, state.settingsPreferences)
  }

  /** The preferences stored by an earlier visit (start-up). */
  function loadPreferences() {
    state.settingsPreferences = readPreferences(storage)
  }

  function setPreference(key, value) {
    if (!Object.prototype.hasOwnProperty.call(DEFAULT_PREFERENCES, key)) return
    state.settingsPreferences[key] = Boolean(value)
    savePreferences()
  }

  /**
   * The program's desktop settings; when they cannot be read, the UI's own current values.
   * @returns {Promise<Partial<import('../services/api').main.DesktopSettingsState>>}
   */
  async function loadDesktopSettings() {
    try {
      const settings = await api.GetDesktopSettings()
      if (isObject(settings)) return settings
    } catch {
      // The UI's own values below.
    }
    return {
      autoStartBackend: state.settingsPreferences.autoStartBackend,
      floatingWidgetEnabled: stores.widget.state.floatingWidget.enabled,
    }
  }

  /** The preferences' part of the desktop settings: the automatic start, then stored. */
  /** The desktop settings the program keeps, applied here and to the widget store. */
  function applyDesktopSettings(settings) {
    state.settingsPreferences.autoStartBackend = settings.autoStartBackend !== false
    savePreferences()
    stores.widget.applyDesktopSettings(settings)
  }

  // Refreshes and the install may overlap, and their answers come back in any
  // order. Each load and each status the install answered with takes the next
  // number; a load's answer is dropped once a later one was applied.
  let hookTurn = 0
  let appliedHookTurn = 0

  function applyCodexHookStateAt(status, turn) {
    appliedHookTurn = turn
    state.codexHookState = status
  }

  async function loadCodexHookStatus() {
    hookTurn += 1
    const turn = hookTurn
    try {
      const status = await api.GetCodexHookStatus()
      if (isObject(status) && turn > appliedHookTurn) applyCodexHookStateAt(status, turn)
    } catch (err) {
      if (turn > appliedHookTurn) {
        applyCodexHookStateAt(
          { ...state.codexHookState, installed: false, message: `读取 Codex hooks 状态失败：${errorMessage(err)}` },
          turn,
        )
      }
    }
  }

  /**
   * The automatic start, the one preference the program keeps too: stored,
   * saved in the program, and on switching on the service is started when it
   * does not run. A failed save puts the old value back.
   */
  async function setAutoStartBackendAction(value) {
    const preferences = state.settingsPreferences
    const previous = preferences.autoStartBackend
    const next = Boolean(value)
    setPreference('autoStartBackend', next)
    /** @type {import('../services/api').main.DesktopSettingsState} */
    let saved
    try {
      saved = await api.SetAutoStartBackend(next)
    } catch (err) {
      setPreference('autoStartBackend', previous)
      notice(`保存${AUTO_START}失败：${errorMessage(err)}`)
      return
    }
    if (isObject(saved)) {
      applyDesktopSettings(saved)
    }
    const running = stores.service.state.snapshot?.backend?.running === true
    if (next) {
      if (running) {
        notice(`已开启${AUTO_START}。`)
        return
      }
      const status = await stores.service.startBackendAction({ notifySuccess: false, notifyFailure: false })
      notice(status?.running === true ? `已开启${AUTO_START}，并已启动本机服务。` : `已开启${AUTO_START}。当前未能启动本机服务。`)
    } else {
      notice(previous && running ? `已关闭${AUTO_START}。当前已运行的服务会继续保持。` : `已关闭${AUTO_START}。`)
    }
  }

  /** A switch of the settings page: the automatic start goes to the program, the others only to storage. */
  async function togglePreference(key) {
    const next = !state.settingsPreferences[key]
    if (key === 'autoStartBackend') await setAutoStartBackendAction(next)
    else setPreference(key, next)
  }

  async function installCodexHooksAction() {
    if (state.codexHooksInstalling) return
    state.codexHooksInstalling = true
    try {
      const status = await api.InstallCodexHooks()
      if (isObject(status)) {
        hookTurn += 1
        applyCodexHookStateAt(status, hookTurn)
      }
      notice(status?.message || '已写入 LarkSpindle hooks，请在 Codex App 中审核。')
    } catch (err) {
      await loadCodexHookStatus()
      notice(`安装 Codex hooks 失败：${errorMessage(err)}`)
    } finally {
      state.codexHooksInstalling = false
    }
  }

  async function refreshCodexHooksAction() {
    await loadCodexHookStatus()
    notice('已刷新 Codex hooks 状态。')
  }

  /**
   * Opens a folder or file through `open`, a call of one of the program's
   * Open… methods: its answer is the notice when it says something, else `success`.
   */
  async function openFolderAction(open, success) {
    try {
      const answer = await open()
      const text = typeof answer === 'string' ? answer.trim() : ''
      notice(text || success)
    } catch (err) {
      notice(`打开失败：${errorMessage(err)}`)
    }
  }

  const openBackendConfigDirAction = () => openFolderAction(() => api.OpenBackendConfigDir(), '已打开本机服务配置目录。')
  const openCodexHomeAction = () => openFolderAction(() => api.OpenCodexHome(), '已打开 Codex 目录。')
  const openCodexHooksFileAction = () => openFolderAction(() => api.OpenCodexHooksFile(), '已打开 Codex hooks.json。')
  const openDesktopConfigDirAction = () => openFolderAction(() => api.OpenDesktopConfigDir(), '已打开 Desktop 配置目录。')
  const openDeveloperLogFileAction = () => openFolderAction(() => api.OpenDeveloperLogFile(), '已打开开发环境日志文件。')
  const openDeveloperEnvFileAction = (repoPath) =>
    openFolderAction(() => api.OpenDeveloperEnvFile(trimmed(repoPath)), '已打开 .env.development。')

  /** A danger card whose action the program does not offer: only its notice. */
  function pendingDangerAction(title) {
    notice(`${title} 动作尚未接入。`)
  }

  /** "清空 beta 配对": clears the regular service's pairing slot and forgets what was generated for it. */
  async function clearBackendPairingAction() {
    const { service, installer, ui } = stores
    const pairing = service.state.pairingAction
    if (pairing.busy) return
    pairing.busy = true
    pairing.scope = 'beta'
    installer.state.wizard.error = null
    try {
      await api.ClearBackendPairing()
      await service.loadSnapshot()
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

  return reactive({
    state,
    settingsTabs: markRaw(settingsTabs),
    setAutoStartBackendAction,
    togglePreference,
    installCodexHooksAction,
    refreshCodexHooksAction,
    openFolderAction,
    openBackendConfigDirAction,
    openCodexHomeAction,
    openCodexHooksFileAction,
    openDesktopConfigDirAction,
    openDeveloperLogFileAction,
    openDeveloperEnvFileAction,
    pendingDangerAction,
    clearBackendPairingAction,
    setSettingsTab,
    setPreference,
    savePreferences,
    loadPreferences,
    loadDesktopSettings,
    applyDesktopSettings,
    loadCodexHookStatus,
  })
}
