// The developer form, the values derived from it and the developer snapshot.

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

export function developerHostAlias(state) {
  const device = preferredDevice(state.installerState)
  return trimmed(device?.hostAlias) || trimmed(state.developerForm.hostAlias) || DEFAULT_HOST_ALIAS
}

export function developerTunnelBaseURL(state) {
  return trimTrailingSlash(trimmed(state.developerSnapshot?.tunnel?.publicBaseUrl))
}

function parseURL(text) {
  try {
    return new URL(text)
  } catch {
    return null
  }
}

export function developerPortForMode(state, mode) {
  if (mode === 'custom') {
    const parsed = parseURL(trimmed(state.developerForm.devBaseUrl))
    return parsed?.port || DEVELOPER_PORT
  }
  return DEVELOPER_PORT
}

export function suggestedDeveloperBaseURLForMode(state, mode) {
  const port = developerPortForMode(state, mode)
  if (mode === 'lan') return `http://${selectedNetworkAddress(state)}:${port}`
  if (mode === 'tunnel') {
    return developerTunnelBaseURL(state) || trimmed(state.developerForm.devBaseUrl) || `http://${developerHostAlias(state)}:${port}`
  }
  if (mode === 'custom') return trimmed(state.developerForm.devBaseUrl)
  return `http://${developerHostAlias(state)}:${port}`
}

export function developerBaseURL(state) {
  const own = trimTrailingSlash(trimmed(state.developerForm.devBaseUrl))
  if (own) return own
  return trimTrailingSlash(suggestedDeveloperBaseURLForMode(state, normalizeAccessMode(state.developerForm.accessMode)))
}

export function accessModeOfBaseURL(state, url) {
  const text = trimTrailingSlash(trimmed(url))
  if (text === '') return normalizeAccessMode(state.developerForm.accessMode)
  const tunnel = developerTunnelBaseURL(state)
  if (tunnel && text === tunnel) return 'tunnel'
  const parsed = parseURL(text)
  if (!parsed) return 'custom'
  const host = parsed.hostname
  if (host === developerHostAlias(state) || EMULATOR_HOSTS.includes(host)) return 'emulator'
  if (host === selectedNetworkAddress(state)) return 'lan'
  return 'custom'
}

export function developerHealthURL(state) {
  const base = developerBaseURL(state)
  return base ? `${base}/healthz` : ''
}

export function developerEnvironmentRequest(state, overrides = {}) {
  const form = state.developerForm
  const pick = (key, fallback) => (overrides[key] !== undefined ? overrides[key] : fallback)
  return {
    enabled: Boolean(pick('enabled', form.enabled)),
    mode: 'workspace',
    repoPath: pick('repoPath', trimmed(form.repoPath)),
    hostAlias: pick('hostAlias', developerHostAlias(state)),
    baseURL: pick('baseURL', trimTrailingSlash(developerBaseURL(state))),
    deviceName: trimmed(pick('deviceName', form.deviceName)),
    managedTunnelEnabled: Boolean(pick('managedTunnelEnabled', form.managedTunnelEnabled)),
  }
}

export function developerStatus(state) {
  return state.developerSnapshot?.status ?? null
}

export function developerHealthy(state) {
  return developerStatus(state)?.lastHealth?.ok === true
}

export function developerStatusPhase(state) {
  if (state.developerAction.busy) return state.developerAction.targetEnabled ? 'starting' : 'stopping'
  const status = developerStatus(state)
  if (!status) return 'stopped'
  if (status.running && developerHealthy(state)) return 'running'
  if (status.state === 'recovering' || status.running) return 'starting'
  if (status.state === 'error') return 'failed'
  return 'stopped'
}

export function developerRunning(state) {
  const phase = developerStatusPhase(state)
  return phase === 'running' || phase === 'starting'
}

export function developerVisible(state) {
  const status = developerStatus(state)
  return (
    state.developerAction.busy ||
    state.developerForm.enabled === true ||
    status?.running === true ||
    ['healthy', 'recovering', 'error'].includes(status?.state)
  )
}

export function developerTunnelVisible(state) {
  const tunnel = state.developerSnapshot?.tunnel
  return (
    developerVisible(state) &&
    (state.developerForm.managedTunnelEnabled === true || tunnel?.running === true || tunnel?.configured === true)
  )
}

export function developerTunnelHealthy(state) {
  const tunnel = state.developerSnapshot?.tunnel
  return state.developerForm.managedTunnelEnabled === true && tunnel?.running === true && tunnel?.lastHealth?.ok === true
}

function preferredRepository(repositories) {
  const list = Array.isArray(repositories) ? repositories : []
  return list.find((repo) => repo?.autoDetected && repo?.valid) ?? list.find((repo) => repo?.valid) ?? list[0] ?? null
}

/** Developer form actions: load, hydrate, apply desktop settings, save. */
export function createDeveloperSlice({ state, bridge, storage, pushNotification }) {
  function deriveAccessModeAndBaseURL() {
    const form = state.developerForm
    const mode = accessModeOfBaseURL(state, form.devBaseUrl)
    form.accessMode = mode
    if (mode !== 'custom') form.devBaseUrl = suggestedDeveloperBaseURLForMode(state, mode)
  }

  /** After every new desktop snapshot. */
  function hydrateDeveloperFromDesktop() {
    const form = state.developerForm
    if (trimmed(form.devBaseUrl) === '') form.devBaseUrl = suggestedDeveloperBaseURL(state)
    form.hostAlias = developerHostAlias(state)
    deriveAccessModeAndBaseURL()
    if (trimmed(form.deviceName) === '') form.deviceName = state.watchForm.deviceName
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
    form.hostAlias = developerHostAlias(state)
    if (trimmed(form.devBaseUrl) === '') {
      form.devBaseUrl = suggestedDeveloperBaseURLForMode(state, normalizeAccessMode(form.accessMode))
    }
    deriveAccessModeAndBaseURL()
    form.enabled = developerRunning(state)
  }

  function keepDeveloperSnapshot(snapshot) {
    state.developerSnapshot = snapshot ?? null
    state.developerRepositories = Array.isArray(snapshot?.repositories) ? snapshot.repositories : []
  }

  async function loadDeveloperEnvironmentSnapshot(ensure = false) {
    const method = ensure ? 'EnsureDeveloperEnvironment' : 'GetDeveloperEnvironmentSnapshot'
    try {
      const snapshot = await bridge.invoke(method, developerEnvironmentRequest(state))
      keepDeveloperSnapshot(snapshot)
      hydrateDeveloperFromSnapshot()
      return snapshot
    } catch (err) {
      pushNotification({ title: '开发环境状态读取失败', detail: errorMessage(err), level: 'error', source: '开发环境' })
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
    form.accessMode = accessModeOfBaseURL(state, form.devBaseUrl)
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

  return {
    hydrateDeveloperFromDesktop,
    hydrateDeveloperFromSnapshot,
    keepDeveloperSnapshot,
    loadDeveloperEnvironmentSnapshot,
    applyDeveloperDesktopSettings,
    mergeSavedDeveloperForm,
    saveDeveloperForm,
  }
}
