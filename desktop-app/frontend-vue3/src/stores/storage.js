// Browser storage of the UI: four keys, each failure ignored (a failed read gives
// the defaults, a failed write changes nothing).

import {
  CONFIG_ENTRY_NAMES,
  DEFAULT_PREFERENCES,
  MIGRATED_PREFERENCE_KEYS,
  PAGE_PREFERENCE_KEYS,
  STORAGE_KEYS,
} from './constants.js'

const ACCESS_MODES = ['emulator', 'lan', 'tunnel', 'custom']
const VALIDATIONS = ['idle', 'pending', 'checking', 'valid', 'error']

/** Wraps a Storage-like object (getItem/setItem) so that nothing it does can throw. */
export function createSafeStorage(getBackend) {
  const backend = () => {
    try {
      return typeof getBackend === 'function' ? getBackend() : getBackend
    } catch {
      return null
    }
  }
  return {
    get(key) {
      try {
        const value = backend()?.getItem(key)
        return typeof value === 'string' ? value : null
      } catch {
        return null
      }
    },
    set(key, value) {
      try {
        backend()?.setItem(key, value)
      } catch {
        // A full or refused storage keeps what it had.
      }
    },
    remove(key) {
      try {
        backend()?.removeItem(key)
      } catch {
        // A refused storage keeps what it had.
      }
    },
  }
}

function readObject(storage, key) {
  const text = storage.get(key)
  if (text === null) return null
  try {
    const value = JSON.parse(text)
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null
  } catch {
    return null
  }
}

function writeObject(storage, key, value) {
  let text
  try {
    text = JSON.stringify(value)
  } catch {
    return
  }
  storage.set(key, text)
}

function trimmedText(value) {
  return typeof value === 'string' ? value.trim() : ''
}

// ---- theme ----

export function normalizeTheme(value) {
  return value === 'light' ? 'light' : 'dark'
}

export function readTheme(storage) {
  return normalizeTheme(storage.get(STORAGE_KEYS.theme))
}

export function writeTheme(storage, theme) {
  storage.set(STORAGE_KEYS.theme, normalizeTheme(theme))
}

// ---- preferences ----

/**
 * The preferences as the page starts with them: the page's own switches from
 * storage (each known key when it holds a boolean), every other switch at its
 * value before the program answers.
 */
export function readPreferences(storage) {
  const stored = readObject(storage, STORAGE_KEYS.settingsPreferences) ?? {}
  const preferences = { ...DEFAULT_PREFERENCES }
  for (const key of PAGE_PREFERENCE_KEYS) {
    if (typeof stored[key] === 'boolean') preferences[key] = stored[key]
  }
  return preferences
}

/** Switches an earlier version kept in storage that still wait to move to the program ({} when none). */
export function readStoredDesktopSwitches(storage) {
  const stored = readObject(storage, STORAGE_KEYS.settingsPreferences) ?? {}
  const out = {}
  for (const key of MIGRATED_PREFERENCE_KEYS) {
    if (typeof stored[key] === 'boolean') out[key] = stored[key]
  }
  return out
}

/** Stores the page's own switches only; the program keeps the rest. */
export function writePreferences(storage, preferences) {
  const out = {}
  for (const key of PAGE_PREFERENCE_KEYS) out[key] = Boolean(preferences[key])
  writeObject(storage, STORAGE_KEYS.settingsPreferences, out)
}

/** Removes every key of the page's storage ("重置 Desktop 配置"). */
export function clearPageStorage(storage) {
  for (const key of Object.values(STORAGE_KEYS)) storage.remove(key)
}

// ---- developer form ----

/**
 * The saved developer form, or null when there is none. The tunnel code is a
 * one-time credential and is never taken from storage.
 */
export function readDeveloperForm(storage) {
  const stored = readObject(storage, STORAGE_KEYS.developerEnvironment)
  if (!stored) return null
  const accessMode = trimmedText(stored.accessMode)
  return {
    enabled: stored.enabled === true,
    managedTunnelEnabled: stored.managedTunnelEnabled === true,
    mode: trimmedText(stored.mode) || 'workspace',
    repoPath: trimmedText(stored.repoPath),
    hostAlias: trimmedText(stored.hostAlias),
    devBaseUrl: trimmedText(stored.devBaseUrl),
    deviceName: trimmedText(stored.deviceName),
    accessMode: ACCESS_MODES.includes(accessMode) ? accessMode : '',
  }
}

/** Saves the developer form without its tunnel code. */
export function writeDeveloperForm(storage, form) {
  writeObject(storage, STORAGE_KEYS.developerEnvironment, {
    enabled: Boolean(form.enabled),
    mode: form.mode,
    repoPath: form.repoPath,
    hostAlias: form.hostAlias,
    devBaseUrl: form.devBaseUrl,
    deviceName: form.deviceName,
    managedTunnelEnabled: Boolean(form.managedTunnelEnabled),
    accessMode: form.accessMode,
  })
}

// ---- install network ----

// One saved address entry in the shape of the default one; fields of the wrong
// type keep the default. A check that was under way when the page closed cannot
// finish any more, so it reads as not checked. A tunnel code is never read back.
function readConfigEntry(name, stored, fallback) {
  const entry = { ...fallback }
  for (const [key, value] of Object.entries(fallback)) {
    if (typeof stored[key] === typeof value) entry[key] = stored[key]
  }
  if (!VALIDATIONS.includes(entry.validation)) entry.validation = fallback.validation
  if (entry.validation === 'checking') {
    entry.validation = fallback.validation
    entry.message = fallback.message
  }
  if (name === 'tunnel') entry.code = ''
  return entry
}

/** The saved network state, or null; `defaults` are the current entries. */
export function readInstallNetwork(storage, defaultEntries) {
  const stored = readObject(storage, STORAGE_KEYS.installNetwork)
  if (!stored) return null
  const result = { networkMode: '', customUrl: '', port: '', configEntries: {} }
  const mode = trimmedText(stored.networkMode)
  // A mode of another version is kept too; each step that cannot use it falls back on its own.
  if (mode) result.networkMode = mode
  const form = stored.networkForm && typeof stored.networkForm === 'object' ? stored.networkForm : {}
  result.customUrl = trimmedText(form.customUrl)
  result.port = trimmedText(form.port)
  const entries = stored.configEntries && typeof stored.configEntries === 'object' ? stored.configEntries : {}
  for (const name of CONFIG_ENTRY_NAMES) {
    const saved = entries[name]
    if (saved && typeof saved === 'object' && !Array.isArray(saved) && defaultEntries?.[name]) {
      result.configEntries[name] = readConfigEntry(name, saved, defaultEntries[name])
    }
  }
  return result
}

/** Saves the network mode, custom URL, port and address entries (never a tunnel code). */
export function writeInstallNetwork(storage, { networkMode, networkForm, configEntries }) {
  const entries = {}
  for (const name of CONFIG_ENTRY_NAMES) {
    if (!configEntries?.[name]) continue
    const entry = { ...configEntries[name] }
    if ('code' in entry) entry.code = ''
    entries[name] = entry
  }
  writeObject(storage, STORAGE_KEYS.installNetwork, {
    networkMode,
    networkForm: { customUrl: networkForm.customUrl, port: networkForm.port },
    configEntries: entries,
  })
}
