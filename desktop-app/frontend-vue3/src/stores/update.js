// The update store: the desktop update's status and progress, the last update
// check and the busy flags of checking and installing, with the check and the
// hand-over to the updater.

import { reactive } from 'vue'
import { errorMessage, formatByteSize, trimmed } from '../utils/text.js'

export function createInitialUpdateState() {
  return {
    updateCheckRunning: false,
    desktopUpdateRunning: false,
    desktopUpdateProgress: null,
    desktopUpdateStatus: null,
    updateCheckResult: null,
  }
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

/** The watch app's installed version as the settings page shows it (installer state). */
export function installedWatchVersionLabel(installer) {
  return trimmed(installer?.installerState?.apk?.installedVersionName) || '未检测'
}

/** Whether a check result offers a desktop or a watch update. */
function offersUpdate(result) {
  return result?.desktopUpdateAvailable === true || result?.watchUpdateAvailable === true
}

/** The offers of a check result that name their version: "Desktop 0.3.0", "手表 1.2.0". */
export function updateOffers(result) {
  const offers = []
  const desktop = trimmed(result?.latestDesktopVersion)
  const watch = trimmed(result?.latestWatchVersion)
  if (result?.desktopUpdateAvailable === true && desktop) offers.push(`Desktop ${desktop}`)
  if (result?.watchUpdateAvailable === true && watch) offers.push(`手表 ${watch}`)
  return offers
}

/** The progress bar's width, 0 to 100. */
export function progressPercent(progress) {
  const value = Number(progress?.percent)
  if (!Number.isFinite(value)) return 0
  return Math.min(100, Math.max(0, value))
}

/** The progress line: the message, and "downloaded / total" when both are known, joined by " · ". */
export function progressLabel(progress) {
  const parts = []
  if (trimmed(progress?.message)) parts.push(progress.message.trim())
  const done = formatByteSize(progress?.downloadedBytes)
  const total = formatByteSize(progress?.totalBytes)
  if (done && total) parts.push(`${done} / ${total}`)
  return parts.join(' · ')
}

/**
 * @param {{ api: import('../services/api').Api, clock: any, notifications: any, installer: any }} deps
 */
export function createUpdateStore({ api, clock, notifications, installer }) {
  const state = reactive(createInitialUpdateState())
  const notice = (text) => notifications.showNotice(text)

  /** The program's update status, kept only when it names a phase. */
  async function loadDesktopUpdateStatus() {
    try {
      const status = await api.GetDesktopUpdateStatus()
      if (isObject(status) && status.phase) state.desktopUpdateStatus = status
    } catch {
      // Nothing known about an update yet.
    }
  }

  // The check the program made by itself that was last shown ("允许检查更新").
  let shownAutomaticCheck = ''

  /**
   * The program's own last check: shown on the updates tab unless a check
   * of the user's is newer, and a newer version is announced once.
   */
  async function loadLastUpdateCheck() {
    let result
    try {
      result = await api.GetLastUpdateCheck()
    } catch {
      return
    }
    if (!isObject(result) || !trimmed(result.checkedAt) || result.checkedAt === shownAutomaticCheck) return
    shownAutomaticCheck = result.checkedAt
    const mine = state.updateCheckResult
    if (mine && Date.parse(mine.checkedAt) >= Date.parse(result.checkedAt)) return
    state.updateCheckResult = result
    if (result.desktopUpdateAvailable === true && trimmed(result.latestDesktopVersion)) {
      notice(`发现可用更新：Desktop ${result.latestDesktopVersion.trim()}。可在“设置 → 更新”中安装。`)
    }
  }

  /** A "desktop-update-progress" event: the progress, and its message as the update status. */
  function applyUpdateProgress(payload) {
    state.desktopUpdateProgress = payload ?? null
    if (isObject(payload) && payload.message) {
      state.desktopUpdateStatus = {
        phase: payload.phase || 'downloading',
        message: payload.message,
        at: clock.now().toISOString(),
      }
    }
  }

  async function checkForUpdatesAction() {
    if (state.updateCheckRunning) {
      notice('正在检查更新，请稍候。')
      return
    }
    state.updateCheckRunning = true
    try {
      const label = installedWatchVersionLabel(installer.state)
      const result = await api.CheckForUpdates(label === '未检测' ? '' : label)
      state.updateCheckResult = isObject(result) ? result : {}
      if (offersUpdate(state.updateCheckResult)) {
        notice(`发现可用更新：${updateOffers(state.updateCheckResult).join('，') || '请查看更新页详情。'}。`)
      } else {
        notice('已检查更新，当前已是最新版本。')
      }
    } catch (err) {
      const text = errorMessage(err)
      state.updateCheckResult = { checkedAt: clock.now().toISOString(), error: text }
      notice(`检查更新失败：${text}`)
    } finally {
      state.updateCheckRunning = false
    }
  }

  async function installDesktopUpdateAction() {
    const result = state.updateCheckResult
    if (state.desktopUpdateRunning) {
      notice('正在下载 Desktop 更新，请稍候。')
      return
    }
    if (result?.desktopUpdateAvailable !== true) {
      notice('当前没有可安装的 Desktop 更新。')
      return
    }
    if (result.desktopInstallable !== true) {
      notice(trimmed(result.desktopInstallMessage) || '当前更新包不能自动安装。')
      return
    }
    state.desktopUpdateRunning = true
    state.desktopUpdateProgress = {
      phase: 'starting',
      message: '正在准备 Desktop 更新',
      percent: 0,
      totalBytes: Number(result.desktopSizeBytes) || 0,
    }
    try {
      const answer =
        (await api.InstallDesktopUpdate()) ?? /** @type {Partial<import('../services/api').runtime.DesktopUpdateInstallResult>} */ ({})
      state.desktopUpdateStatus = {
        phase: answer.phase || 'restarting',
        message: answer.message || '更新程序已启动，Desktop 将自动重启',
        version: answer.version || result.latestDesktopVersion || '',
        artifact: answer.artifact || result.desktopArtifact || '',
        at: clock.now().toISOString(),
      }
      notice('更新程序已启动，Desktop 将自动重启。')
    } catch (err) {
      const text = errorMessage(err)
      state.desktopUpdateStatus = {
        phase: 'failed',
        message: text,
        version: result.latestDesktopVersion || '',
        artifact: result.desktopArtifact || '',
        at: clock.now().toISOString(),
      }
      notice(`安装 Desktop 更新失败：${text}`)
    } finally {
      state.desktopUpdateRunning = false
    }
  }

  return reactive({
    state,
    loadDesktopUpdateStatus,
    loadLastUpdateCheck,
    applyUpdateProgress,
    checkForUpdatesAction,
    installDesktopUpdateAction,
  })
}
