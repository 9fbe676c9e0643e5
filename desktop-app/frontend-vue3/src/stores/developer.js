// The developer store: the developer form, the developer snapshot and the
// values derived from them. A function of this store alone takes its state; one
// that also reads the device or the network choice takes the stores it reads
// ({ service, installer, developer }).

import { reactive } from 'vue'
import { DEFAULT_HOST_ALIAS, DEVELOPER_PORT } from './constants.js'
import { preferredDevice, selectedNetworkAddress, suggestedDeveloperBaseURL } from './selectors.js'
import { readDeveloperForm, writeDeveloperForm } from './storage.js'
import { errorMessage, trimTrailingSlash, trimmed } from '../utils/text.js'

export const ACCESS_MODES = ['emulator', 'lan', 'tunnel', 'custom']
const EMULATOR_HOSTS = ['10.0.2.2', '10.0.3.2']

export function createInitialDeveloperForm() {
  return {
    enabled: false,
    mode: 'workspace',
    repoPath: '',
    hostAlias: '',
    devBaseUrl: '',
    deviceName: 'watch',
    managedTunnelEnabled: false,
    tunnelCode: '',
    accessMode: 'emulator',
  }
}

export function normalizeAccessMode(mode) {
  return ACCESS_MODES.includes(mode) ? mode : 'emulator'
}

export function developerHostAlias({ installer, developer }) {
  const device = preferredDevice(installer.state.installerState)
  return trimmed(device?.hostAlias) || trimmed(developer.state.developerForm.hostAlias) || DEFAULT_HOST_ALIAS
}

/** The developer tunnel's public address (developer state). */
export function developerTunnelBaseURL(developer) {
  return trimTrailingSlash(trimmed(developer.developerSnapshot?.tunnel?.publicBaseUrl))
}

function parseURL(text) {
  try {
    return new URL(text)
  } catch {
    return null
  }
}

/** The developer service's port for an access mode (developer state). */
export function developerPortForMode(developer, mode) {
  if (mode === 'custom') {
    const parsed = parseURL(trimmed(developer.developerForm.devBaseUrl))
    return parsed?.port || DEVELOPER_PORT
  }
  return DEVELOPER_PORT
}

export function suggestedDeveloperBaseURLForMode(stores, mode) {
  const { service, developer } = stores
  const form = developer.state.developerForm
  const port = developerPortForMode(developer.state, mode)
  if (mode === 'lan') return `http://${selectedNetworkAddress(service.state)}:${port}`
  if (mode === 'tunnel') {
    return developerTunnelBaseURL(developer.state) || trimmed(form.devBaseUrl) || `http://${developerHostAlias(stores)}:${port}`
  }
  if (mode === 'custom') return trimmed(form.devBaseUrl)
  return `http://${developerHostAlias(stores)}:${port}`
}

export function developerBaseURL(stores) {
  const form = stores.developer.state.developerForm
  const own = trimTrailingSlash(trimmed(form.devBaseUrl))
  if (own) return own
  return trimTrailingSlash(suggestedDeveloperBaseURLForMode(stores, normalizeAccessMode(form.accessMode)))
}

export function accessModeOfBaseURL(stores, url) {
  const { service, developer } = stores
  const text = trimTrailingSlash(trimmed(url))
  if (text === '') return normalizeAccessMode(developer.state.developerForm.accessMode)
  const tunnel = developerTunnelBaseURL(developer.state)
  if (tunnel && text === tunnel) return 'tunnel'
  const parsed = parseURL(text)
  if (!parsed) return 'custom'
  const host = parsed.hostname
  if (host === developerHostAlias(stores) || EMULATOR_HOSTS.includes(host)) return 'emulator'
  if (host === selectedNetworkAddress(service.state)) return 'lan'
  return 'custom'
}

export function developerHealthURL(stores) {
  const base = developerBaseURL(stores)
  return base ? `${base}/healthz` : ''
}

export function developerEnvironmentRequest(stores, overrides = {}) {
  const form = stores.developer.state.developerForm
  const pick = (key, fallback) => (overrides[key] !== undefined ? overrides[key] : fallback)
  return {
    enabled: Boolean(pick('enabled', form.enabled)),
    mode: 'workspace',
    repoPath: pick('repoPath', trimmed(form.repoPath)),
    hostAlias: pick('hostAlias', developerHostAlias(stores)),
    baseURL: pick('baseURL', trimTrailingSlash(developerBaseURL(stores))),
    deviceName: trimmed(pick('deviceName', form.deviceName)),
    managedTunnelEnabled: Boolean(pick('managedTunnelEnabled', form.managedTunnelEnabled)),
  }
}

// ---- the developer environment's status (developer state) ----

export function developerStatus(developer) {
  return developer.developerSnapshot?.status ?? null
}

export function developerHealthy(developer) {
  return developerStatus(developer)?.lastHealth?.ok === true
}

export function developerStatusPhase(developer) {
  if (developer.developerAction.busy) return developer.developerAction.targetEnabled ? 'starting' : 'stopping'
  const status = developerStatus(developer)
  if (!status) return 'stopped'
  if (status.running && developerHealthy(developer)) return 'running'
  if (status.state === 'recovering' || status.running) return 'starting'
  if (status.state === 'error') return 'failed'
  return 'stopped'
}

export function developerRunning(developer) {
  const phase = developerStatusPhase(developer)
  return phase === 'running' || phase === 'starting'
}

export function developerVisible(developer) {
  const status = developerStatus(developer)
  return (
    developer.developerAction.busy ||
    developer.developerForm.enabled === true ||
    status?.running === true ||
    ['healthy', 'recovering', 'error'].includes(status?.state)
  )
}

export function developerTunnelVisible(developer) {
  const tunnel = developer.developerSnapshot?.tunnel
  return (
    developerVisible(developer) &&
    (developer.developerForm.managedTunnelEnabled === true || tunnel?.running === true || tunnel?.configured === true)
  )
}

export function developerTunnelHealthy(developer) {
  const tunnel = developer.developerSnapshot?.tunnel
  return developer.developerForm.managedTunnelEnabled === true && tunnel?.running === true && tunnel?.lastHealth?.ok === true
}

function preferredRepository(repositories) {
  const list = Array.isArray(repositories) ? repositories : []
  return list.find((repo) => repo?.autoDetected && repo?.valid) ?? list.find((repo) => repo?.valid) ?? list[0] ?? null
}

export function createInitialDeveloperState() {
  return {
    developerRepositories: [],
    developerSnapshot: null,
    developerAction: { busy: false, targetEnabled: false },
    developerConfirmModalOpen: false,
    developerForm: createInitialDeveloperForm(),
  }
}

/**
 * The developer store: load the developer snapshot, keep the form in line with
 * the desktop's snapshot and settings, save the form.
 */
export function createDeveloperStore({ api, storage, stores }) {
  const state = reactive(createInitialDeveloperState())

  function deriveAccessModeAndBaseURL() {
    const form = state.developerForm
    const mode = accessModeOfBaseURL(stores, form.devBaseUrl)
    form.accessMode = mode
    if (mode !== 'custom') form.devBaseUrl = suggestedDeveloperBaseURLForMode(stores, mode)
  }

  /** After every new desktop snapshot. */
  function hydrateDeveloperFromDesktop() {
    const form = state.developerForm
    if (trimmed(form.devBaseUrl) === '') form.devBaseUrl = suggestedDeveloperBaseURL(stores)
    form.hostAlias = developerHostAlias(stores)
    deriveAccessModeAndBaseURL()
    if (trimmed(form.deviceName) === '') form.deviceName = stores.installer.state.watchForm.deviceName
  }

  /** After every new developer snapshot. */
  function hydrateDeveloperFromSnapshot() {
    const form = state.developerForm
    const status = developerStatus(state)
    const resolved = trimmed(status?.resolvedRepoPath)
    if (resolved) {
      form.repoPath = resolved
    } else if (trimmed(form.repoPath) === '') {
      const repo = preferredRepository(state.developerRepositories)
      if (repo?.path) form.repoPath = repo.path
    }
    form.hostAlias = developerHostAlias(stores)
    if (trimmed(form.devBaseUrl) === '') {
      form.devBaseUrl = suggestedDeveloperBaseURLForMode(stores, normalizeAccessMode(form.accessMode))
    }
    deriveAccessModeAndBaseURL()
    form.enabled = developerRunning(state)
  }

  function keepDeveloperSnapshot(snapshot) {
    state.developerSnapshot = snapshot ?? null
    state.developerRepositories = Array.isArray(snapshot?.repositories) ? snapshot.repositories : []
  }

  /**
   * Loads the developer snapshot: with EnsureDeveloperEnvironment when `ensure`
   * (the environment runs and is kept alive), else GetDeveloperEnvironmentSnapshot.
   */
  async function loadDeveloperEnvironmentSnapshot(ensure = false) {
    try {
      const request = developerEnvironmentRequest(stores)
      const snapshot = ensure
        ? await api.EnsureDeveloperEnvironment(request)
        : await api.GetDeveloperEnvironmentSnapshot(request)
      keepDeveloperSnapshot(snapshot)
      hydrateDeveloperFromSnapshot()
      return snapshot
    } catch (err) {
      stores.notifications.pushNotification({
        title: '开发环境状态读取失败',
        detail: errorMessage(err),
        level: 'error',
        source: '开发环境',
      })
      return null
    }
  }

  /** The developer part of the desktop settings, merged into the form. */
  function applyDeveloperDesktopSettings(settings) {
    const form = state.developerForm
    if (settings && typeof settings === 'object') {
      form.enabled = settings.enabled === true
      form.managedTunnelEnabled = settings.managedTunnelEnabled === true
      const take = (key, value) => {
        const text = trimmed(value)
        if (text !== '') form[key] = text
      }
      take('mode', settings.mode)
      take('repoPath', settings.repoPath)
      take('hostAlias', settings.hostAlias)
      take('deviceName', settings.deviceName)
      const baseURL = trimmed(settings.baseUrl) || trimmed(settings.baseURL)
      if (baseURL !== '') form.devBaseUrl = trimTrailingSlash(baseURL)
    }
    form.accessMode = accessModeOfBaseURL(stores, form.devBaseUrl)
  }

  /** The saved form over the default one (start-up). */
  function mergeSavedDeveloperForm() {
    const saved = readDeveloperForm(storage)
    const form = createInitialDeveloperForm()
    if (saved) {
      Object.assign(form, saved)
      if (saved.deviceName === '') form.deviceName = 'watch'
      if (saved.accessMode === '') form.accessMode = 'emulator'
    }
    // The tunnel code typed in this page stays; it never comes from storage.
    form.tunnelCode = state.developerForm.tunnelCode
    state.developerForm = form
  }

  function saveDeveloperForm() {
    writeDeveloperForm(storage, state.developerForm)
  }

  return reactive({
    state,
    hydrateDeveloperFromDesktop,
    hydrateDeveloperFromSnapshot,
    keepDeveloperSnapshot,
    loadDeveloperEnvironmentSnapshot,
    applyDeveloperDesktopSettings,
    mergeSavedDeveloperForm,
    saveDeveloperForm,
  })
}
