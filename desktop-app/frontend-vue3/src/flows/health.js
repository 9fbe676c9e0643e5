// The health pass over everything the desktop supervises, every 15 seconds and
// by hand: it loads the snapshot and the installer status, prepares missing
// runtime resources, starts or restarts the local service unless the user
// stopped it, keeps the developer copy alive, probes the address entries, and
// sets the health store's targets (which raise their notifications).

import { HEALTH_INTERVAL_MS, keepIfSame } from '../stores/constants.js'
import { developerRunning } from '../stores/developerStatus.js'
import { buildHealthTargets, publicEntryChecked, tunnelEntryChecked } from '../stores/healthPass.js'
import { computeLive, stoppedByUser } from '../stores/selectors.js'
import { errorMessage, trimmed } from '../utils/text.js'

/** Whether the document is hidden (its window closed to the tray), and a way to hear when that changes. */
export function documentVisibility(doc = globalThis.document) {
  return {
    hidden: () => doc?.visibilityState === 'hidden',
    onChange: (fn) => doc?.addEventListener?.('visibilitychange', fn),
  }
}

/**
 * @param {{ clock: any, notifications: any, service: any, installer: any, developer: any, widget: any,
 *   health: any, serviceFlows: any, visibility?: { hidden: () => boolean, onChange: (fn: () => void) => void } }} deps
 */
export function createHealthPass({
  clock,
  notifications,
  service,
  installer,
  developer,
  widget,
  health,
  serviceFlows,
  visibility = documentVisibility(),
}) {
  const { state } = health
  let healthTimer = null
  // A timed pass that fell while the page was hidden; it runs once the page shows.
  let missedWhileHidden = false

  async function runGlobalHealthCheck(manual = false) {
    if (state.globalHealthRunning) {
      if (manual) notifications.showNotice('正在执行健康检查，请稍候。')
      return
    }
    state.globalHealthRunning = true
    state.globalHealthSummary.checking = true
    try {
      await serviceFlows.loadSnapshot()
      await installer.loadInstallerState()

      const status = installer.state.installerState
      const needsResources =
        manual ||
        status?.adb?.available !== true ||
        status?.apk?.available !== true ||
        trimmed(service.state.snapshot?.tunnel?.resolvedBinary) === ''
      if (needsResources) {
        await serviceFlows.ensureRuntimeDependencies()
        await installer.loadInstallerState()
        installer.syncWizardWithInstallerState()
      }

      await serviceFlows.loadSnapshot()
      await installer.loadInstallerState()

      // The pass's own starts say so ("automatic"): the program refuses them
      // while the user's stop holds, and the pass does not ask.
      if (stoppedByUser(service.state.snapshot)) {
        // Stopped by the user: left stopped until the user starts it.
      } else if (service.state.snapshot?.backend?.running !== true) {
        await serviceFlows.startBackendAction({ notifySuccess: false, notifyFailure: false, automatic: true })
        await serviceFlows.loadSnapshot()
      } else if (!computeLive(service.state.snapshot).backendHealthy) {
        await serviceFlows.restartBackend({ automatic: true })
      }

      await developer.loadDeveloperEnvironmentSnapshot(developerRunning(developer.state))
      await widget.refreshFloatingWidgetStatus()

      const probes = {}
      const automatic = { automatic: true }
      if (publicEntryChecked(installer.state)) probes.publicEntry = await installer.checkEntryHealth('public', automatic)
      if (tunnelEntryChecked(installer.state)) probes.tunnelEntry = await installer.checkEntryHealth('tunnel', automatic)

      const summary = state.globalHealthSummary
      const targets = buildHealthTargets({ service, installer, developer }, probes)
      health.applyHealthNotifications(summary.targets, targets)
      // Unchanged targets stay the same object: the chips are not drawn again.
      summary.targets = keepIfSame(summary.targets, targets)
      summary.lastCheckedAt = clock.now().toISOString()
      if (manual) notifications.showNotice('已完成健康检查。')
    } catch (err) {
      const text = errorMessage(err)
      notifications.pushNotification({ title: '全局健康检查失败', detail: text, level: 'error', source: '系统' })
      if (manual) notifications.showNotice(`健康检查失败：${text}`)
    } finally {
      state.globalHealthRunning = false
      state.globalHealthSummary.checking = false
    }
  }

  function runTimedPass() {
    if (!state.globalHealthRunning) runGlobalHealthCheck(false)
  }

  /**
   * Starts the 15-second timer (once; it is never stopped). While the page is
   * hidden (the window closed to the tray) its ticks run no pass; when the page
   * shows again, the pass it missed runs at once.
   */
  function startHealthTimer() {
    if (healthTimer !== null) return
    healthTimer = clock.setInterval(() => {
      if (visibility.hidden()) missedWhileHidden = true
      else runTimedPass()
    }, HEALTH_INTERVAL_MS)
    visibility.onChange(() => {
      if (visibility.hidden() || !missedWhileHidden) return
      missedWhileHidden = false
      runTimedPass()
    })
    state.globalHealthTicker = true
  }

  return { runGlobalHealthCheck, startHealthTimer }
}
