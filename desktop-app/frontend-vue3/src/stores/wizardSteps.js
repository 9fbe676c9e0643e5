// The install wizard's steps that stay within the installer: moving between
// stages, the prepare checks, and (wizardDevice.js) the wireless connection,
// installing and launching the watch app. They belong to the installer store,
// which hands in its state and its own helpers. Checking the address entries and writing the bootstrap
// reach the local service too: they are in flows/wizard.js.
//
// An action that talks to the watch or redeems a code runs once at a time: a
// click while it runs does nothing (its button shows it busy). A one-time
// code must not be redeemed twice, and a second write would mint a token that
// invalidates the link the watch is showing.

import { installWizardStages, prepareManualChecks } from './constants.js'
import { allManualChecksDone, stageIndex, wizardAutoChecks } from './install.js'
import { createDeviceSteps } from './wizardDevice.js'
import { errorMessage, filenameFromPath, shortTimeLabel, trimmed } from '../utils/text.js'

/**
 * `installer` is the installer store's inside: { state, takeInstallerStatus,
 * loadInstallerState, syncWizardWithInstallerState, markCompleted,
 * selectedSerial }.
 *
 * @param {{ api: import('../services/api').Api, clock: any, notifications: any, ui: any, settings: any,
 *   service: any, installer: any }} deps
 */
export function createWizardSteps({ api, clock, notifications, ui, settings, service, installer }) {
  const { state } = installer
  const wizard = () => state.wizard
  const notice = (text, options) => notifications.showNotice(text, options)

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
      ...wizardAutoChecks({ service, installer: { state } }).filter((item) => !item.ok).map((item) => item.label),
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

  /** "完成". */
  function finishWizard() {
    if (wizard().completedStages.includes('config') || trimmed(state.generatedBootstrap?.apiBase) !== '') {
      ui.setPage('watch')
      notice('配置已完成，已切换到手表设备页。')
      return true
    }
    notice('请先写入配置。')
    return false
  }

  /** The settings page on its danger tab ("去清空", "忘记设备", "重置配对"). */
  function openDangerSettings() {
    settings.setSettingsTab('danger')
    ui.setPage('settings')
  }

  const deviceSteps = createDeviceSteps({ api, notifications, installer, steps: { exclusive, setStageError, clearError, openStage } })

  return {
    ...deviceSteps,
    exclusive,
    setStageError,
    clearError,
    openStage,
    selectStageTab,
    goBack,
    toggleAllManualChecks,
    setManualCheck,
    confirmPrepareStage,
    refreshPrepareChecks,
    chooseWatchPackageAction,
    finishWizard,
    openDangerSettings,
  }
}
