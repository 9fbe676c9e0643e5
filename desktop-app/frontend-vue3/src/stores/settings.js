// The settings store: the preferences (the program keeps the switches it acts
// on; the page's own are kept in browser storage), the desktop settings, the
// Codex hook status, the settings page's tab and its actions: the switches,
// the Codex hooks, opening folders and the danger zone.

import { markRaw, reactive } from 'vue'
import { DEFAULT_PREFERENCES, DESKTOP_SWITCH_KEYS, MIGRATED_PREFERENCE_KEYS, settingsTabs } from './constants.js'
import { clearPageStorage, readPreferences, readStoredDesktopSwitches, writePreferences } from './storage.js'
import { errorMessage, trimmed } from '../utils/text.js'

/**
 * The preference switches of the settings page, per tab, in order. A row
 * with `locked` is shown on and cannot be switched; `hint` explains it.
 * @type {Readonly<Record<string, Array<{ key: string, label: string, locked?: boolean, hint?: string }>>>}
 */
export const preferenceSwitches = Object.freeze({
  general: [
    { key: 'launchAtLogin', label: '开机启动 LarkSpindle' },
    { key: 'autoStartBackend', label: '启动后自动启动本机服务' },
    { key: 'minimizeToTray', label: '关闭窗口后最小化到托盘' },
  ],
  privacy: [
    { key: 'redactDiagnostics', label: '诊断包默认脱敏', locked: true, hint: '诊断信息始终脱敏，不能关闭。' },
    { key: 'allowUpdateChecks', label: '允许检查更新', hint: '启动时与每天自动检查一次；“检查更新”按钮不受影响。' },
  ],
  advanced: [
    { key: 'useSystemAdb', label: '使用系统 PATH 中的 adb' },
    { key: 'developerLogs', label: '启用开发者日志' },
    { key: 'showRawCommandOutput', label: '显示原始命令输出' },
    { key: 'experimentalManagedTunnel', label: '实验性托管隧道' },
  ],
})

/** How each switch the program keeps is saved there (but the automatic start, which has an action of its own). */
const desktopSetters = Object.freeze({
  launchAtLogin: (api, on) => api.SetLaunchAtLogin(on),
  minimizeToTray: (api, on) => api.SetMinimizeToTray(on),
  allowUpdateChecks: (api, on) => api.SetAllowUpdateChecks(on),
  useSystemAdb: (api, on) => api.SetUseSystemAdb(on),
})

const SWITCH_LABELS = Object.fromEntries(
  Object.values(preferenceSwitches)
    .flat()
    .map((row) => [row.key, row.label]),
)

/** The danger zone's cards; each but "clearBeta" asks first (dangerConfirmations). */
export const dangerCards = Object.freeze([
  { title: '重置 Desktop 配置', text: '恢复默认状态，保留日志与诊断数据。', button: '重置', action: 'resetDesktop' },
  { title: '重置本机服务配置', text: '清除本机服务配置文件，恢复默认配置。', button: '重置', action: 'resetBackend' },
  { title: '清空 beta 配对', text: '只清除本机服务 beta 槽位中的配对信息。', button: '清空', action: 'clearBeta' },
  { title: '撤销托管隧道', text: '撤销所有托管隧道与相关凭证。', button: '撤销', action: 'revokeTunnel' },
])

/** What each danger action's confirmation says will be lost, and its button. */
export const dangerConfirmations = Object.freeze({
  resetDesktop: {
    title: '重置 Desktop 配置？',
    lines: [
      '以下设置恢复默认：开机启动（关闭）、启动后自动启动本机服务、关闭窗口后最小化到托盘、允许检查更新、使用系统 PATH 中的 adb、桌面悬浮球。',
      '开发环境保存的仓库目录、服务地址、设备名和开发隧道开关会被清除。',
      '本页面保存的主题、日志偏好、安装向导的访问地址与开发者表单会被清除。',
      '日志与诊断数据会保留；正在运行的本机服务和开发环境不会被停止。',
    ],
    confirm: '重置 Desktop 配置',
  },
  resetBackend: {
    title: '重置本机服务配置？',
    lines: [
      '本机服务的 config.json 恢复默认：监听地址、公网地址、各目录设置，以及 beta 与 dev 槽位中的全部手表配对都会被清除，已配对的手表需要重新配对。',
      '重置前会把当前文件备份为同目录下的 config.json.bak-日期-时间。',
      '本机服务正在运行时会自动重启。',
    ],
    confirm: '备份并重置',
  },
  revokeTunnel: {
    title: '撤销托管隧道？',
    lines: [
      '托管隧道和开发隧道都会停止。',
      '已兑换的隧道绑定、隧道凭据（token）和本机安装标识会被删除；之后需要重新输入配置码兑换。',
      '经托管隧道访问的手表在重新兑换前无法连接。',
    ],
    confirm: '撤销托管隧道',
  },
})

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
    return { ...own, floatingWidgetEnabled: stores.widget.state.floatingWidget.enabled }
  }

  /** The desktop settings the program keeps, applied here and to the widget store. */
  function applyDesktopSettings(settings) {
    state.settingsPreferences.autoStartBackend = settings.autoStartBackend !== false
    for (const key of DESKTOP_SWITCH_KEYS) {
      if (key !== 'autoStartBackend' && typeof settings[key] === 'boolean') state.settingsPreferences[key] = settings[key]
    }
    savePreferences()
    stores.widget.applyDesktopSettings(settings)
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

  /** A switch of the settings page: the program's go to the program, the page's own to storage. */
  async function togglePreference(key) {
    const row = Object.values(preferenceSwitches)
      .flat()
      .find((r) => r.key === key)
    if (row?.locked) return
    const next = !state.settingsPreferences[key]
    if (key === 'autoStartBackend') await setAutoStartBackendAction(next)
    else if (desktopSetters[key]) await setDesktopSwitchAction(key, next)
    else {
      setPreference(key, next)
      if (key === 'experimentalManagedTunnel' && !next) stores.installer.hideManagedTunnelEntry()
    }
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

  /** The confirmed action runs; one at a time. */
  async function confirmDangerAction() {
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
    clearPageStorage(storage)
    state.settingsPreferences = { ...DEFAULT_PREFERENCES }
    if (isObject(saved)) applyDesktopSettings(saved)
    stores.ui.setTheme('dark')
    stores.developer.resetDeveloperForm(saved?.developerEnvironment)
    stores.installer.resetInstallNetwork()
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
    const { service, installer } = stores
    await service.loadSnapshot()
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
    stores.service.setSnapshot(snapshot)
    stores.installer.forgetRedeemedTunnel()
    await stores.developer.loadDeveloperEnvironmentSnapshot(false)
    notice('已撤销托管隧道，并删除了隧道绑定、凭据与本机安装标识。')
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
    askDangerAction,
    cancelDangerAction,
    confirmDangerAction,
    setDesktopSwitchAction,
    clearBackendPairingAction,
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
