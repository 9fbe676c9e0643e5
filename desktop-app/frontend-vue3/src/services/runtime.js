// The UI's only way to the desktop program: bound-method calls (made through
// services/api.js, never by a name of one's own), the program's events, the
// clipboard and the window's maximise toggle.
//
// Inside the program the page carries a marker, <meta name="larkspindle-shell"
// content="1">, which the program writes into index.html as it serves it. With
// the marker every call goes over the shell bridge and the sample answers are
// never used; without it (a plain browser during development) calls are answered
// from the samples in data/fallbackHandlers.js, which are loaded only then.
// Beside the marker the program writes the page's socket secret,
// <meta name="larkspindle-socket" content="...">: the bridge takes it into
// memory and the element is removed.

import { WINDOW_SET_THEME_METHOD, WINDOW_TOGGLE_MAXIMISE_METHOD } from './shared.generated.js'
import { createShellBridge } from './shellBridge.js'

async function builtInSamples() {
  return (await import('../data/fallbackHandlers.js')).fallbackHandlers
}

export const SHELL_MARKER_NAME = 'larkspindle-shell'
export const SOCKET_SECRET_META_NAME = 'larkspindle-socket'

export { WINDOW_SET_THEME_METHOD, WINDOW_TOGGLE_MAXIMISE_METHOD }

/** Whether the document was served by the desktop program. */
export function shellMarkerPresent(doc) {
  const marker = doc?.querySelector?.(`meta[name="${SHELL_MARKER_NAME}"]`)
  return Boolean(marker) && marker.getAttribute('content') === '1'
}

/** The page's socket secret, taken out of the document; '' when it has none. */
export function takeSocketSecret(doc) {
  const meta = doc?.querySelector?.(`meta[name="${SOCKET_SECRET_META_NAME}"]`)
  if (!meta) return ''
  const secret = meta.getAttribute('content') ?? ''
  meta.remove()
  return secret
}

export function errorText(err) {
  if (err instanceof Error) return err.message
  return String(err)
}

// Sample answers pass through JSON like the program's answers do, so the UI
// never holds on to (or changes) the samples themselves.
function asJSON(value) {
  if (value === undefined) return null
  return JSON.parse(JSON.stringify(value))
}

/**
 * Creates the call layer. The defaults are the page's own; tests hand in their own
 * document, bridge factory (given the page's socket secret), samples and clipboard. The samples may be given as
 * the handlers themselves or as a function that loads them (called once, on the
 * first call answered from them).
 */
export function createRuntime({
  document: doc = globalThis.document,
  createBridge = (secret) => createShellBridge({ secret }),
  fallbackHandlers: samples = builtInSamples,
  clipboard = () => globalThis.navigator?.clipboard,
  report = (...args) => console.warn('[runtime]', ...args),
} = {}) {
  // Decided once, on first use: the bridge inside the program, null outside.
  let bridge
  let loadedSamples

  function fallbackHandlers() {
    if (loadedSamples === undefined) {
      // A load that failed is tried again by the next call.
      loadedSamples = Promise.resolve()
        .then(() => (typeof samples === 'function' ? samples() : samples))
        .catch((err) => {
          loadedSamples = undefined
          throw err
        })
    }
    return loadedSamples
  }

  function shellBridge() {
    if (bridge === undefined) {
      bridge = shellMarkerPresent(doc) ? createBridge(takeSocketSecret(doc)) : null
      bridge?.connect()
    }
    return bridge
  }

  /** Opens the connection to the program early, so that it learns the page has loaded. */
  function connect() {
    shellBridge()
  }

  /** Whether calls go to the desktop program (true) or to the sample answers (false). */
  function insideShell() {
    return shellBridge() !== null
  }

  /** Calls the bound method `method` with `args` in order; resolves with its JSON result. */
  async function invoke(method, ...args) {
    const shell = shellBridge()
    if (shell) return shell.call(method, args)

    const handlers = await fallbackHandlers()
    if (!Object.prototype.hasOwnProperty.call(handlers, method)) {
      throw new Error(`unknown method ${method}`)
    }
    return asJSON(await handlers[method](...args))
  }

  /** Subscribes to a program event; returns the function that ends the subscription. */
  function onRuntimeEvent(name, callback) {
    const shell = shellBridge()
    if (!shell) return () => {}
    return shell.subscribe(name, callback)
  }

  /** Writes text to the clipboard; the promise fails when nothing could be written. */
  async function copyToClipboard(text) {
    const value = text == null ? '' : String(text)
    let firstFailure = null
    const board = clipboard()
    if (board && typeof board.writeText === 'function') {
      try {
        await board.writeText(value)
        return
      } catch (err) {
        firstFailure = err
      }
    }
    if (copyBySelection(doc, value)) return
    throw firstFailure instanceof Error ? firstFailure : new Error('clipboard write failed')
  }

  /** Asks the program to toggle its window between maximised and normal. */
  async function toggleWindowMaximise() {
    const shell = shellBridge()
    if (!shell) return
    try {
      await shell.call(WINDOW_TOGGLE_MAXIMISE_METHOD, [])
    } catch (err) {
      // A double click has nobody to tell; keep the reason for the console.
      report('window toggle failed', errorText(err))
    }
  }

  /**
   * Tells the program which theme the page shows ("dark" or "light"), so that
   * its window opens in it next time, before the page has drawn.
   */
  async function setWindowTheme(theme) {
    const shell = shellBridge()
    if (!shell) return
    try {
      await shell.call(WINDOW_SET_THEME_METHOD, [theme])
    } catch (err) {
      report('window theme failed', errorText(err))
    }
  }

  return { connect, insideShell, invoke, onRuntimeEvent, copyToClipboard, toggleWindowMaximise, setWindowTheme }
}

// The older way: a hidden text area, selected and copied. Returns whether the
// browser says it copied.
function copyBySelection(doc, value) {
  if (!doc?.body || typeof doc.execCommand !== 'function') return false
  const area = doc.createElement('textarea')
  area.value = value
  area.setAttribute('readonly', '')
  area.setAttribute('aria-hidden', 'true')
  area.style.position = 'fixed'
  area.style.top = '0'
  area.style.left = '-9999px'
  area.style.opacity = '0'
  doc.body.appendChild(area)
  try {
    area.select()
    return doc.execCommand('copy') === true
  } catch {
    return false
  } finally {
    area.remove()
  }
}

// The page's own call layer. Bound methods are called through services/api.js;
// the stores receive the rest (events, clipboard, window toggle) from here.
const pageRuntime = createRuntime()

export const connectRuntime = pageRuntime.connect
export const invoke = pageRuntime.invoke
export const onRuntimeEvent = pageRuntime.onRuntimeEvent
export const copyToClipboard = pageRuntime.copyToClipboard
export const toggleWindowMaximise = pageRuntime.toggleWindowMaximise
export const setWindowTheme = pageRuntime.setWindowTheme
