// The settings store: the preferences (the program keeps the switches it acts
// on; the page's own are kept in browser storage), the desktop settings, the
// Codex hook status, the settings page's tab and its actions: the switches,
// the Codex hooks, opening folders and the danger zone's confirmation. The
// switches and danger actions that reach other stores are in flows/settings.js.

import { markRaw, reactive } from 'vue'
import { DEFAULT_PREFERENCES, DESKTOP_SWITCH_KEYS, MIGRATED_PREFERENCE_KEYS, settingsTabs } from './constants.js'
import { clearPageStorage, readPreferences, readStoredDesktopSwitches, writePreferences } from './storage.js'
import { SWITCH_LABELS, dangerConfirmations, desktopSetters } from './settingsTables.js'
import { errorMessage, trimmed } from '../utils/text.js'

export { SWITCH_LABELS, dangerCards, dangerConfirmations, desktopSetters, preferenceSwitches } from './settingsTables.js'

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
    // The danger action waiting for its confirmation, and the one running.
    dangerConfirm: '',
    dangerRunning: '',
  }
}

export function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

/**
 * @param {{ api: import('../services/api').Api, storage: any, notifications: any, widget: any }} deps
 */
export function createSettingsStore({ api, storage, notifications, widget }) {
  const state = reactive(createInitialSettingsState())
  const notice = (text) => notifications.showNotice(text)

  function setSettingsTab(tab) {
    state.settingsTab = tab
  }

  function savePreferences() {
    writePreferences(storage, state.settingsPreferences)
  }

  // Values an earlier version kept only in storage, still to move to the program.
  let pendingMigration = {}

  /** The preferences stored by an earlier visit (start-up). */
  function loadPreferences() {
    state.settingsPreferences = readPreferences(storage)
    pendingMigration = readStoredDesktopSwitches(storage)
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
    const own = {}
    for (const key of DESKTOP_SWITCH_KEYS) own[key] = state.settingsPreferences[key]
    return { ...own, floatingWidgetEnabled: widget.state.floatingWidget.enabled }
  }

  /** The desktop settings the program keeps, applied here and to the widget store. */
  function applyDesktopSettings(settings) {
    state.settingsPreferences.autoStartBackend = settings.autoStartBackend !== false
    for (const key of DESKTOP_SWITCH_KEYS) {
      if (key !== 'autoStartBackend' && typeof settings[key] === 'boolean') state.settingsPreferences[key] = settings[key]
    }
    savePreferences()
    widget.applyDesktopSettings(settings)
  }

  /**
   * Once: a switch an earlier version kept only in storage goes to the
   * program when it differs from what the program has; storage then keeps
   * the page's own switches only. ("开机启动" never did anything before: its
   * old value is not taken over.)
   */
  async function migrateStoredPreferences(settings) {
    const stored = pendingMigration
    pendingMigration = {}
    let current = settings
    for (const key of MIGRATED_PREFERENCE_KEYS) {
      if (!(key in stored) || stored[key] === current?.[key]) continue
      try {
        const saved = await desktopSetters[key](api, stored[key])
        if (isObject(saved)) current = saved
      } catch {
        // The program's value stands.
      }
    }
    if (current !== settings) applyDesktopSettings(current)
    savePreferences()
    return current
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
   * A switch the program keeps (but the automatic start): saved in the
   * program, and the page shows what the program answers. A failed save
   * leaves the switch as it was.
   */
  async function setDesktopSwitchAction(key, value) {
    const label = `“${SWITCH_LABELS[key] ?? key}”`
    let saved
    try {
      saved = await desktopSetters[key](api, Boolean(value))
    } catch (err) {
      notice(`保存${label}失败：${errorMessage(err)}`)
      return
    }
    if (isObject(saved)) applyDesktopSettings(saved)
    notice(state.settingsPreferences[key] ? `已开启${label}。` : `已关闭${label}。`)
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

  // ---- the danger zone: each action after its confirmation ----

  /** Asks for the confirmation of a danger action (its dialog shows what will be lost). */
  function askDangerAction(action) {
    if (dangerConfirmations[action]) state.dangerConfirm = action
  }

  function cancelDangerAction() {
    state.dangerConfirm = ''
  }

  /**
   * "重置 Desktop 配置", the settings' part: the page's storage is cleared, the
   * preferences are the defaults with the program's reset settings over them.
   */
  function resetPageSettings(saved) {
    clearPageStorage(storage)
    state.settingsPreferences = { ...DEFAULT_PREFERENCES }
    if (isObject(saved)) applyDesktopSettings(saved)
  }

  return reactive({
    state,
    settingsTabs: markRaw(settingsTabs),
    installCodexHooksAction,
    refreshCodexHooksAction,
    openFolderAction,
    openBackendConfigDirAction,
    openCodexHomeAction,
    openCodexHooksFileAction,
    openDesktopConfigDirAction,
    openDeveloperLogFileAction,
    openDeveloperEnvFileAction,
    askDangerAction,
    cancelDangerAction,
    resetPageSettings,
    setDesktopSwitchAction,
    setSettingsTab,
    setPreference,
    savePreferences,
    loadPreferences,
    loadDesktopSettings,
    applyDesktopSettings,
    migrateStoredPreferences,
    loadCodexHookStatus,
  })
}
