// The developer copy's addresses: the access modes, the host alias the watch
// emulator reaches this machine by, the base URL for each mode, and the request
// the developer environment's calls carry. A function of the developer form
// alone takes the developer state; one that also reads the device or the
// network choice takes the stores it reads ({ service, installer, developer }).

import { DEFAULT_HOST_ALIAS, DEVELOPER_PORT } from './constants.js'
import { preferredDevice, selectedNetworkAddress } from './selectors.js'
import { trimTrailingSlash, trimmed } from '../utils/text.js'

/** @typedef {import('../services/api').main.DeveloperEnvironmentRequest} DeveloperEnvironmentRequest */

export const ACCESS_MODES = ['emulator', 'lan', 'tunnel', 'custom']
export const accessModeOptions = [
  { value: 'emulator', label: '模拟器' },
  { value: 'lan', label: '局域网' },
  { value: 'tunnel', label: '开发隧道' },
  { value: 'custom', label: '自定义地址' },
]
const EMULATOR_HOSTS = ['10.0.2.2', '10.0.3.2']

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

export function suggestedDeveloperBaseURLForMode({ service, installer, developer }, mode) {
  const form = developer.state.developerForm
  const port = developerPortForMode(developer.state, mode)
  if (mode === 'lan') return `http://${selectedNetworkAddress(service.state)}:${port}`
  if (mode === 'tunnel') {
    return developerTunnelBaseURL(developer.state) || trimmed(form.devBaseUrl) || `http://${developerHostAlias({ installer, developer })}:${port}`
  }
  if (mode === 'custom') return trimmed(form.devBaseUrl)
  return `http://${developerHostAlias({ installer, developer })}:${port}`
}

export function developerBaseURL({ service, installer, developer }) {
  const form = developer.state.developerForm
  const own = trimTrailingSlash(trimmed(form.devBaseUrl))
  if (own) return own
  return trimTrailingSlash(suggestedDeveloperBaseURLForMode({ service, installer, developer }, normalizeAccessMode(form.accessMode)))
}

export function accessModeOfBaseURL({ service, installer, developer }, url) {
  const text = trimTrailingSlash(trimmed(url))
  if (text === '') return normalizeAccessMode(developer.state.developerForm.accessMode)
  const tunnel = developerTunnelBaseURL(developer.state)
  if (tunnel && text === tunnel) return 'tunnel'
  const parsed = parseURL(text)
  if (!parsed) return 'custom'
  const host = parsed.hostname
  if (host === developerHostAlias({ installer, developer }) || EMULATOR_HOSTS.includes(host)) return 'emulator'
  if (host === selectedNetworkAddress(service.state)) return 'lan'
  return 'custom'
}

export function developerHealthURL({ service, installer, developer }) {
  const base = developerBaseURL({ service, installer, developer })
  return base ? `${base}/healthz` : ''
}

/** @returns {import('../services/api').Input<DeveloperEnvironmentRequest>} */
export function developerEnvironmentRequest({ service, installer, developer }, overrides = {}) {
  const form = developer.state.developerForm
  const pick = (key, fallback) => (overrides[key] !== undefined ? overrides[key] : fallback)
  return {
    enabled: Boolean(pick('enabled', form.enabled)),
    mode: 'workspace',
    repoPath: pick('repoPath', trimmed(form.repoPath)),
    hostAlias: pick('hostAlias', developerHostAlias({ installer, developer })),
    baseURL: pick('baseURL', trimTrailingSlash(developerBaseURL({ service, installer, developer }))),
    deviceName: trimmed(pick('deviceName', form.deviceName)),
    managedTunnelEnabled: Boolean(pick('managedTunnelEnabled', form.managedTunnelEnabled)),
  }
}
