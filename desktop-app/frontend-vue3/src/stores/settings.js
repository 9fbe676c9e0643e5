// The settings store: the preferences (browser storage; only the automatic
// start is also the program's), the desktop settings, the Codex hook status
// and the settings page's tab.

import { markRaw, reactive } from 'vue'
import { DEFAULT_PREFERENCES, settingsTabs } from './constants.js'
import { readPreferences, writePreferences } from './storage.js'
import { errorMessage } from '../utils/text.js'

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

export function createSettingsStore({ api, storage, stores }) {
  const state = reactive(createInitialSettingsState())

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

  /** The program's desktop settings; when they cannot be read, the UI's own current values. */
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
  function applyDesktopSettings(settings) {
    state.settingsPreferences.autoStartBackend = settings.autoStartBackend !== false
    savePreferences()
  }

  async function loadCodexHookStatus() {
    try {
      const status = await api.GetCodexHookStatus()
      if (isObject(status)) state.codexHookState = status
    } catch (err) {
      state.codexHookState = {
        ...state.codexHookState,
        installed: false,
        message: `读取 Codex hooks 状态失败：${errorMessage(err)}`,
      }
    }
  }

  return reactive({
    state,
    settingsTabs: markRaw(settingsTabs),
    setSettingsTab,
    setPreference,
    savePreferences,
    loadPreferences,
    loadDesktopSettings,
    applyDesktopSettings,
    loadCodexHookStatus,
  })
}
