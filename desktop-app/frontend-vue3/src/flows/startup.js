// The page's start-up, its full refresh and its answers to the program's events.
// The order of the start-up's steps is the product's.

import { PAGES } from '../stores/constants.js'
import { developerRunning } from '../stores/developerStatus.js'
import { STATE_CHANGED_EVENT, UPDATE_PROGRESS_EVENT } from '../services/shared.generated.js'

/** The page chosen by the address: "?page=logs" or "#settings"; null when none is named. */
export function pageFromLocation(location) {
  let name = ''
  try {
    name = new URLSearchParams(location?.search ?? '').get('page') ?? ''
  } catch {
    name = ''
  }
  if (name === '') name = String(location?.hash ?? '').replace(/^#/, '')
  return PAGES.includes(name) ? name : null
}

/**
 * `onRuntimeEvent(name, callback)` subscribes to the program's events;
 * `pageLocation()` is where the page was opened.
 * @param {{ onRuntimeEvent: any, pageLocation: () => any, ui: any, settings: any, service: any, installer: any,
 *   developer: any, widget: any, update: any, health: any, serviceFlows: any, healthPass: any }} deps
 */
export function createStartup({
  onRuntimeEvent,
  pageLocation,
  ui,
  settings,
  service,
  installer,
  developer,
  widget,
  update,
  health,
  serviceFlows,
  healthPass,
}) {
  // ---- refresh and events ----

  async function refreshState() {
    await serviceFlows.loadSnapshot()
    // A start or stop from a menu shows at once in the top bar's service
    // chip, not only after the next health pass.
    health.refreshBackendTarget()
    await service.loadBackendLogs()
    await installer.loadInstallerState()
    await settings.loadCodexHookStatus()
    await widget.refreshFloatingWidgetStatus()
    await developer.loadDeveloperEnvironmentSnapshot(developerRunning(developer.state))
    installer.syncWizardWithInstallerState()
    service.showTunnelExpiryNotice()
  }

  async function onDesktopStateChanged() {
    const desktopSettings = await settings.loadDesktopSettings()
    settings.applyDesktopSettings(desktopSettings)
    developer.applyDeveloperDesktopSettings(desktopSettings.developerEnvironment)
    await refreshState()
    await update.loadLastUpdateCheck()
  }

  let subscribed = false
  function subscribeEvents() {
    if (subscribed) return
    subscribed = true
    onRuntimeEvent(UPDATE_PROGRESS_EVENT, (payload) => update.applyUpdateProgress(payload))
    onRuntimeEvent(STATE_CHANGED_EVENT, () => {
      onDesktopStateChanged().catch(() => {})
    })
  }

  // ---- start-up: the order of these steps is the product's ----

  let bootstrapPromise = null

  async function runBootstrap() {
    subscribeEvents()
    ui.loadTheme()
    settings.loadPreferences()

    const loadedSettings = await settings.loadDesktopSettings()
    settings.applyDesktopSettings(loadedSettings)
    // Switches an earlier version kept only in browser storage move to the program, once.
    const desktopSettings = await settings.migrateStoredPreferences(loadedSettings)

    await widget.refreshFloatingWidgetStatus()

    const page = pageFromLocation(pageLocation())
    if (page) ui.setPage(page)

    developer.mergeSavedDeveloperForm()
    developer.applyDeveloperDesktopSettings(desktopSettings.developerEnvironment)

    installer.mergeSavedInstallNetwork()
    if (settings.state.settingsPreferences.experimentalManagedTunnel === false) installer.hideManagedTunnelEntry()

    await serviceFlows.loadSnapshot()

    await service.loadBackendLogs()
    await installer.loadInstallerState()
    await settings.loadCodexHookStatus()
    await update.loadDesktopUpdateStatus()
    await update.loadLastUpdateCheck()

    await developer.loadDeveloperEnvironmentSnapshot(false)

    installer.syncWizardWithInstallerState()

    if (settings.state.settingsPreferences.autoStartBackend) await serviceFlows.maybeAutoStartBackend()

    healthPass.startHealthTimer()
    await healthPass.runGlobalHealthCheck(false)
  }

  function bootstrap() {
    if (!bootstrapPromise) bootstrapPromise = runBootstrap()
    return bootstrapPromise
  }

  return { bootstrap, refreshState }
}
