// Starting, stopping and restarting the developer copy from the developer tab.
// They belong to the developer store, which hands in its inside.

import { developerEnvironmentRequest } from './developerAddress.js'
import { developerHealthy, developerRunning, developerStatus } from './developerStatus.js'
import { errorMessage, trimmed } from '../utils/text.js'

// How long a start is followed, and how often, once the program has answered it.
export const DEVELOPER_STARTUP_WAIT_MS = 30000
export const DEVELOPER_POLL_MS = 800
// The pause between the stop and the start of a restart.
export const DEVELOPER_RESTART_PAUSE_MS = 250

/**
 * `developer` is the developer store's inside: { state, named, keepDeveloperSnapshot,
 * hydrateDeveloperFromSnapshot, saveDeveloperForm, pushDeveloperNotification }.
 * @param {{ api: import('../services/api').Api, clock: any, developer: any }} deps
 */
export function createDeveloperRun({ api, clock, developer }) {
  const { state, named, keepDeveloperSnapshot, hydrateDeveloperFromSnapshot, saveDeveloperForm, pushDeveloperNotification } =
    developer
  const sleep = (ms) => new Promise((resolve) => clock.setTimeout(resolve, ms))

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
    const request = developerEnvironmentRequest(named, { enabled: true })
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

  return { toggleDeveloperEnvironmentAction, restartDeveloperEnvironmentAction }
}
