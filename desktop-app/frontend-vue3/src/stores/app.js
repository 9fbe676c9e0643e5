// The root of the UI's stores: creates one store per domain, runs the start-up
// and the full refresh, and answers the program's events. Components reach it
// through inject(appStoreKey) and read the stores they need from it; only the
// stores talk to the desktop program, through services/api.js.

import { inject } from 'vue'
import { PAGES } from './constants.js'
import { createDeveloperStore, developerRunning } from './developer.js'
import { createHealthStore } from './healthPass.js'
import { createInstallerStore } from './installer.js'
import { createLogsStore } from './logs.js'
import { createNotificationsStore } from './notifications.js'
import { createServiceStore } from './service.js'
import { createSettingsStore } from './settings.js'
import { createSafeStorage } from './storage.js'
import { createUiStore } from './ui.js'
import { createUpdateStore } from './update.js'
import { createWidgetStore } from './widget.js'
import { api as pageApi, createApi } from '../services/api.js'
import { STATE_CHANGED_EVENT, UPDATE_PROGRESS_EVENT } from '../services/shared.generated.js'
import {
  copyToClipboard as pageCopy,
  onRuntimeEvent as pageOnRuntimeEvent,
  toggleWindowMaximise as pageToggleWindowMaximise,
} from '../services/runtime.js'

/**
 * @typedef {object} Bridge
 * @property {import('../services/api').Call} [invoke]
 * @property {(name: string, callback: (payload: unknown) => void) => () => void} [onRuntimeEvent]
 * @property {(text: string) => Promise<unknown>} [copy]
 * @property {() => Promise<unknown>} [toggleWindowMaximise]
 */

export const appStoreKey = Symbol('larkspindle-app-store')

export function useAppStore() {
  const store = inject(appStoreKey, null)
  if (!store) throw new Error('LarkSpindle store 未初始化')
  return store
}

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

// The clock the stores use; now() always gives a Date.
function createClock(overrides) {
  const timers = {
    now: () => new Date(),
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: (id) => globalThis.clearTimeout(id),
    setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
    clearInterval: (id) => globalThis.clearInterval(id),
    ...overrides,
  }
  return {
    ...timers,
    now() {
      const value = timers.now()
      return value instanceof Date ? value : new Date(value)
    },
  }
}

/**
 * Creates the stores and their root.
 *   bridge:   { invoke, onRuntimeEvent, copy, toggleWindowMaximise } (the page's call layer by default)
 *   storage:  a Storage-like object (window.localStorage by default)
 *   clock:    { now, setTimeout, clearTimeout, setInterval, clearInterval }
 *   location: where the page was opened (window.location by default)
 * @param {{ bridge?: Bridge, storage?: any, clock?: object, location?: any }} [options]
 */
export function createAppStore({ bridge = {}, storage, clock = {}, location } = {}) {
  const api = bridge.invoke ? createApi(bridge.invoke) : pageApi
  const onRuntimeEvent = bridge.onRuntimeEvent ?? pageOnRuntimeEvent
  const shell = {
    copy: bridge.copy ?? pageCopy,
    toggleWindowMaximise: bridge.toggleWindowMaximise ?? pageToggleWindowMaximise,
  }
  const timers = createClock(clock)
  const saved = createSafeStorage(storage !== undefined ? storage : () => globalThis.localStorage)
  const pageLocation = () => (location !== undefined ? location : globalThis.location)

  // Stores reach each other through this registry, at call time.
  const stores = {}
  const context = { api, clock: timers, storage: saved, stores }
  stores.notifications = createNotificationsStore(context)
  stores.ui = createUiStore({ ...context, shell })
  stores.settings = createSettingsStore(context)
  stores.service = createServiceStore(context)
  stores.installer = createInstallerStore(context)
  stores.developer = createDeveloperStore(context)
  stores.widget = createWidgetStore(context)
  stores.update = createUpdateStore(context)
  stores.health = createHealthStore(context)
  stores.logs = createLogsStore(context)
  Object.freeze(stores)
  const { ui, settings, service, installer, developer, widget, update, health } = stores

  // ---- refresh and events ----

  async function refreshState() {
    await service.loadSnapshot()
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

    await service.loadSnapshot()

    await service.loadBackendLogs()
    await installer.loadInstallerState()
    await settings.loadCodexHookStatus()
    await update.loadDesktopUpdateStatus()
    await update.loadLastUpdateCheck()

    await developer.loadDeveloperEnvironmentSnapshot(false)

    installer.syncWizardWithInstallerState()

    if (settings.state.settingsPreferences.autoStartBackend) await service.maybeAutoStartBackend()

    health.startHealthTimer()
    await health.runGlobalHealthCheck(false)
  }

  function bootstrap() {
    if (!bootstrapPromise) bootstrapPromise = runBootstrap()
    return bootstrapPromise
  }

  return Object.freeze({ ...stores, bootstrap, refreshState })
}
