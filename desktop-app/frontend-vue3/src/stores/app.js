// The root of the UI's stores: creates one store per domain, bottom-up, each
// over the lower stores it names, then the flows (flows/) whose actions span
// stores: starting the service, the health pass, the wizard's writes, the
// danger zone, the start-up and the full refresh. Components reach the root
// through inject(appStoreKey) and read a domain from it: its store with the
// flows' actions on that domain. Only the stores and the flows talk to the
// desktop program, through services/api.js.

import { inject, reactive, toRaw } from 'vue'
import { createDeveloperStore } from './developer.js'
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
import { createHealthPass, documentVisibility } from '../flows/health.js'
import { createServiceFlows } from '../flows/service.js'
import { createSettingsFlows } from '../flows/settings.js'
import { createStartup } from '../flows/startup.js'
import { createWatchFlows } from '../flows/watch.js'
import { createWizardFlows } from '../flows/wizard.js'
import {
  copyToClipboard as pageCopy,
  onRuntimeEvent as pageOnRuntimeEvent,
  toggleWindowMaximise as pageToggleWindowMaximise,
  setWindowTheme as pageSetWindowTheme,
} from '../services/runtime.js'

/**
 * @typedef {object} Bridge
 * @property {import('../services/api').Call} [invoke]
 * @property {(name: string, callback: (payload: unknown) => void) => () => void} [onRuntimeEvent]
 * @property {(text: string) => Promise<unknown>} [copy]
 * @property {() => Promise<unknown>} [toggleWindowMaximise]
 * @property {(theme: string) => Promise<unknown>} [setWindowTheme]
 */

export { pageFromLocation } from '../flows/startup.js'

export const appStoreKey = Symbol('larkspindle-app-store')

export function useAppStore() {
  const store = inject(appStoreKey, null)
  if (!store) throw new Error('LarkSpindle store 未初始化')
  return store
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

/** The stores' factories, bottom-up, by the name the others take each store by. */
export const storeFactories = Object.freeze({
  notifications: createNotificationsStore,
  ui: createUiStore,
  widget: createWidgetStore,
  settings: createSettingsStore,
  service: createServiceStore,
  installer: createInstallerStore,
  developer: createDeveloperStore,
  update: createUpdateStore,
  logs: createLogsStore,
  health: createHealthStore,
})

/** The flows' factories, by the name the others take each flow by. */
export const flowFactories = Object.freeze({
  serviceFlows: createServiceFlows,
  settingsFlows: createSettingsFlows,
  wizardFlows: createWizardFlows,
  watchFlows: createWatchFlows,
  healthPass: createHealthPass,
  startup: createStartup,
})

/** What a page sees of a domain: its store with the flows' actions on it (a flow's name wins). */
function withFlows(store, ...flows) {
  return reactive(Object.assign({}, toRaw(store), ...flows))
}

/**
 * Creates the stores, the flows and their root.
 *   bridge:   { invoke, onRuntimeEvent, copy, toggleWindowMaximise, setWindowTheme } (the page's call layer by default)
 *   storage:  a Storage-like object (window.localStorage by default)
 *   clock:    { now, setTimeout, clearTimeout, setInterval, clearInterval }
 *   location: where the page was opened (window.location by default)
 *   visibility: { hidden(), onChange(fn) } of the page (the document's by default)
 * @param {{ bridge?: Bridge, storage?: any, clock?: object, location?: any, visibility?: any }} [options]
 */
export function createAppStore({ bridge = {}, storage, clock = {}, location, visibility } = {}) {
  const api = bridge.invoke ? createApi(bridge.invoke) : pageApi
  const onRuntimeEvent = bridge.onRuntimeEvent ?? pageOnRuntimeEvent
  const shell = {
    copy: bridge.copy ?? pageCopy,
    toggleWindowMaximise: bridge.toggleWindowMaximise ?? pageToggleWindowMaximise,
    setWindowTheme: bridge.setWindowTheme ?? pageSetWindowTheme,
  }
  const timers = createClock(clock)
  const saved = createSafeStorage(storage !== undefined ? storage : () => globalThis.localStorage)
  const pageLocation = () => (location !== undefined ? location : globalThis.location)
  const pageVisibility = visibility ?? documentVisibility()

  // The stores, bottom-up: each takes the lower ones it names.
  const notifications = createNotificationsStore({ clock: timers })
  const ui = createUiStore({ shell, storage: saved, clock: timers, notifications })
  const widget = createWidgetStore({ api, clock: timers, notifications })
  const settings = createSettingsStore({ api, storage: saved, notifications, widget })
  const service = createServiceStore({ api, notifications })
  const installer = createInstallerStore({ api, clock: timers, storage: saved, notifications, ui, settings, service })
  const developer = createDeveloperStore({ api, clock: timers, storage: saved, notifications, ui, service, installer })
  const update = createUpdateStore({ api, clock: timers, notifications, installer })
  const logs = createLogsStore({ api, notifications, ui, settings, service, installer, developer })
  const health = createHealthStore({ notifications, service, installer, developer })

  // The flows: the actions that span stores, over the stores (and flows) they name.
  const serviceFlows = createServiceFlows({ api, notifications, settings, service, installer, developer, widget, health })
  const settingsFlows = createSettingsFlows({ api, notifications, ui, widget, settings, service, installer, developer, serviceFlows })
  const wizardFlows = createWizardFlows({ api, clock: timers, notifications, service, installer, serviceFlows })
  const watchFlows = createWatchFlows({ api, notifications, service, installer, developer, serviceFlows })
  const healthPass = createHealthPass({
    clock: timers,
    visibility: pageVisibility,
    notifications,
    service,
    installer,
    developer,
    widget,
    health,
    serviceFlows,
  })
  const startup = createStartup({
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
  })

  return Object.freeze({
    notifications,
    ui,
    settings: withFlows(settings, settingsFlows),
    service: withFlows(service, serviceFlows),
    installer: withFlows(installer, wizardFlows, watchFlows),
    developer,
    widget: withFlows(widget, { toggleFloatingWidgetAction: settingsFlows.toggleFloatingWidgetAction }),
    update,
    health: withFlows(health, healthPass),
    logs,
    ...startup,
  })
}
