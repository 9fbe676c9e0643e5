// The local service's actions as the page runs them: a new snapshot brings the
// network address and the developer form in line; a start, restart, stop or
// check of the service brings the address entries, the logs, the floating
// widget and the top bar's chip along.

import { currentBackendRequest } from '../stores/install.js'
import { computeLive, stoppedByUser } from '../stores/selectors.js'
import { adjustServiceStatusByHealth } from '../stores/service.js'
import { errorMessage } from '../utils/text.js'

/**
 * @param {{ api: import('../services/api').Api, notifications: any, settings: any, service: any,
 *   installer: any, developer: any, widget: any, health: any }} deps
 */
export function createServiceFlows({ api, notifications, settings, service, installer, developer, widget, health }) {
  const { state } = service
  const notice = (text) => notifications.showNotice(text)

  // ---- the snapshot ----

  /** Brings the network address and the developer form in line with the snapshot. */
  function hydrate() {
    service.hydrateNetworkAddress()
    developer.hydrateDeveloperFromDesktop()
  }

  function setSnapshot(snapshot, { hydrate: withHydrate = true } = {}) {
    service.setSnapshot(snapshot, { afterTake: withHydrate ? hydrate : null })
  }

  /** GetSnapshot; on failure the fallback snapshot carrying the error. */
  function loadSnapshot({ hydrate: withHydrate = true } = {}) {
    return service.loadSnapshot({ afterTake: withHydrate ? hydrate : null })
  }

  /** Prepares the runtime resources; the answer is the new snapshot. Fails when the call fails. */
  async function ensureRuntimeDependencies() {
    setSnapshot(await api.EnsureRuntimeDependencies())
  }

  const backendRequest = () => currentBackendRequest({ service, installer })

  // ---- the service's actions ----

  async function mergeIntoFreshSnapshot(serviceStatus) {
    await loadSnapshot({ hydrate: false })
    if (serviceStatus && typeof serviceStatus === 'object') {
      state.snapshot.backend = { ...(state.snapshot.backend ?? {}), ...serviceStatus }
    }
    hydrate()
  }

  /**
   * Starts the service with the request (the current one by default).
   * `automatic` marks the health pass's own start, which the program refuses
   * while the user's stop holds; every other start is the user's and ends it.
   */
  async function startBackendAction({ notifySuccess = true, notifyFailure = true, request = null, automatic = false } = {}) {
    /** @type {import('../services/api').backend.DesktopStatus} */
    let status
    const asked = request ?? backendRequest()
    try {
      status = await api.StartBackendWithRequest(automatic ? { ...asked, automatic: true } : asked)
    } catch (err) {
      if (notifyFailure) notice(`启动本机服务失败：${errorMessage(err)}`)
      return undefined
    }
    if (status && typeof status === 'object') state.snapshot.backend = status
    await mergeIntoFreshSnapshot(status)
    installer.syncInstallConfigEntries()
    await service.loadBackendLogs()
    await widget.refreshFloatingWidgetStatus()
    service.showTunnelExpiryNotice()
    if (status?.running === true) {
      if (notifySuccess) notice('已触发本机服务启动。')
    } else if (notifyFailure) {
      notice(`启动本机服务失败：${status?.friendlyError || status?.message || '服务未启动'}`)
    }
    return status
  }

  /** Restarts the service with the current request and merges its status; fails when the call fails. */
  async function restartBackend({ automatic = false } = {}) {
    const request = backendRequest()
    const status = await api.RestartBackendWithRequest(automatic ? { ...request, automatic: true } : request)
    await mergeIntoFreshSnapshot(status)
    return status
  }

  async function restartBackendAction() {
    try {
      const status = await restartBackend()
      installer.syncInstallConfigEntries()
      await service.loadBackendLogs()
      await widget.refreshFloatingWidgetStatus()
      service.showTunnelExpiryNotice()
      // A refused restart comes back as a status that does not run, not as an error.
      if (status?.running === true) notice('本机服务已重启。')
      else notice(`重启本机服务失败：${status?.friendlyError || status?.message || '服务未启动'}`)
    } catch (err) {
      notice(`重启本机服务失败：${errorMessage(err)}`)
    }
  }

  async function runHealthCheckAction() {
    if (state.backendHealthCheckRunning) {
      notice('正在执行健康检查，请稍候。')
      return
    }
    state.backendHealthCheckRunning = true
    try {
      /** @type {Partial<import('../services/api').backend.HealthStatus>} */
      let answer
      let text
      try {
        answer = await api.CheckHealth()
        state.healthCheckResult = { ok: answer?.ok === true, message: answer?.message || '已完成' }
        text = answer?.ok === true ? '健康检查通过。' : `健康检查完成：${answer?.message || '服务不可达'}`
      } catch (err) {
        answer = { ok: false, message: `健康检查失败：${errorMessage(err)}` }
        state.healthCheckResult = { ok: false, message: '检查失败' }
        text = answer.message
      }
      await loadSnapshot({ hydrate: false })
      state.snapshot.backend = adjustServiceStatusByHealth(state.snapshot.backend, answer)
      hydrate()
      installer.syncInstallConfigEntries()
      await service.loadBackendLogs()
      const live = computeLive(state.snapshot)
      health.setTarget('backend', {
        ok: answer?.ok === true,
        detail: answer?.message || live.backendStatusNote,
        source: '本机服务',
      })
      service.showTunnelExpiryNotice()
      notice(text)
    } finally {
      state.backendHealthCheckRunning = false
    }
  }

  /**
   * "停止本机服务" on the page: the user's stop, which the program keeps until
   * the user starts the service again; every face shows it at once.
   */
  async function stopBackendAction() {
    try {
      const status = await api.StopBackend()
      await mergeIntoFreshSnapshot(status)
      installer.syncInstallConfigEntries()
      await service.loadBackendLogs()
      await widget.refreshFloatingWidgetStatus()
      health.refreshBackendTarget()
      notice('本机服务已停止，重新启动前会保持停止。')
    } catch (err) {
      notice(`停止本机服务失败：${errorMessage(err)}`)
    }
  }

  /** "启动本机服务" on the page: the user's start, which ends a stop that held. */
  async function userStartBackendAction() {
    const status = await startBackendAction()
    health.refreshBackendTarget()
    return status
  }

  /** The one automatic start at start-up, when the preference asks for it (never against the user's stop). */
  async function maybeAutoStartBackend() {
    if (!settings.state.settingsPreferences.autoStartBackend || state.backendAutoStartAttempted) return
    state.backendAutoStartAttempted = true
    if (state.snapshot?.backend?.running === true || stoppedByUser(state.snapshot)) return
    try {
      const status = await api.StartBackend()
      await mergeIntoFreshSnapshot(status)
      installer.syncInstallConfigEntries()
      await service.loadBackendLogs()
    } catch {
      // The health pass that follows tries again and reports.
    }
  }

  return {
    hydrate,
    setSnapshot,
    loadSnapshot,
    ensureRuntimeDependencies,
    startBackendAction,
    stopBackendAction,
    userStartBackendAction,
    restartBackend,
    restartBackendAction,
    runHealthCheckAction,
    maybeAutoStartBackend,
    currentBackendRequest: backendRequest,
  }
}
