// The page's one connection to the desktop program: a WebSocket at __shell/ws
// beside the page itself (the program serves each session's page under a
// secret base of its own, /s/<prefix>/, and the socket lives there too).
//
// Messages, all JSON text:
//   page -> program  {"id":1,"method":"GetSnapshot","args":[]}   a call
//                    {"type":"page-loaded"}                      first message of every connection
//   program -> page  {"id":1,"result":...} / {"id":1,"error":"text"}
//                    {"event":"desktop-state-changed","payload":...}
//
// Calls made before the socket is open wait in order and go out once it opens.
// A call already sent on a connection that closes cannot be answered any more
// (ids belong to the connection), so it is rejected rather than sent again: a
// second run of a method such as InstallWatchApp is not ours to decide.

import { PAGE_LOADED_MESSAGE, SHELL_SOCKET_PATH } from './shared.generated.js'

// Relative to the page's own address.
export { SHELL_SOCKET_PATH }

// The socket is opened with the page's secret, which the program hands each
// load of the page and the page keeps in memory only: it goes as a
// WebSocket subprotocol (never in the address), beside the protocol the
// program answers with.
export const SOCKET_PROTOCOL = 'larkspindle'
export const SOCKET_SECRET_PROTOCOL_PREFIX = 'larkspindle.secret.'

export function socketProtocols(secret) {
  return secret ? [SOCKET_PROTOCOL, SOCKET_SECRET_PROTOCOL_PREFIX + secret] : [SOCKET_PROTOCOL]
}

export const DISCONNECTED_MESSAGE = '与桌面程序的连接已断开'

const SOCKET_OPEN = 1

export function shellSocketURL(location) {
  const url = new URL(SHELL_SOCKET_PATH, location.href)
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:'
  return url.href
}

/**
 * Creates the bridge. Everything it touches in the browser can be handed in:
 *   WebSocket  the socket constructor (new WebSocket(url, protocols))
 *   location   { href } of the page
 *   secret     the page's socket secret
 *   schedule   (fn, delayMs) => handle, and cancel(handle), for reconnect delays
 *   minDelay / maxDelay  reconnect backoff bounds in milliseconds
 *   report     receives problems that have no caller to go to
 */
export function createShellBridge({
  WebSocket: Socket = globalThis.WebSocket,
  location = globalThis.location,
  secret = '',
  schedule = (fn, delay) => setTimeout(fn, delay),
  cancel = (handle) => clearTimeout(handle),
  minDelay = 250,
  maxDelay = 5000,
  report = (...args) => console.warn('[shell]', ...args),
} = {}) {
  const url = shellSocketURL(location)
  const protocols = socketProtocols(secret)

  let socket = null
  let retryHandle = null
  let failedAttempts = 0
  let closed = false
  let nextId = 1

  // id -> { text, resolve, reject, sentOn }; sentOn is the socket that carried the
  // call, null while it waits. Map keeps insertion order, so waiting calls go out in order.
  const pending = new Map()
  // event name -> Set of subscription records
  const listeners = new Map()

  function connect() {
    if (closed || socket || retryHandle !== null) return
    let created
    try {
      created = new Socket(url, protocols)
    } catch (err) {
      report('cannot open', url, err)
      scheduleReconnect()
      return
    }
    socket = created
    created.onopen = () => {
      if (socket !== created) return
      failedAttempts = 0
      if (!sendOn(created, JSON.stringify({ type: PAGE_LOADED_MESSAGE }))) return
      for (const [id, entry] of pending) {
        if (entry.sentOn === null) transmit(id, entry)
      }
    }
    created.onmessage = (ev) => {
      if (socket !== created) return
      receive(ev.data)
    }
    created.onclose = () => {
      if (socket !== created) return
      dropConnection(created)
      scheduleReconnect()
    }
    created.onerror = () => {
      // A close event follows every error; reconnecting happens there.
    }
  }

  function dropConnection(gone) {
    socket = null
    for (const [id, entry] of pending) {
      if (entry.sentOn === gone) {
        pending.delete(id)
        entry.reject(new Error(DISCONNECTED_MESSAGE))
      }
    }
  }

  function scheduleReconnect() {
    if (closed || retryHandle !== null) return
    const delay = Math.min(maxDelay, minDelay * 2 ** failedAttempts)
    failedAttempts += 1
    retryHandle = schedule(() => {
      retryHandle = null
      connect()
    }, delay)
  }

  function sendOn(target, text) {
    try {
      target.send(text)
      return true
    } catch (err) {
      report('send failed', err)
      return false
    }
  }

  function transmit(id, entry) {
    entry.sentOn = socket
    try {
      socket.send(entry.text)
    } catch (err) {
      pending.delete(id)
      entry.reject(err instanceof Error ? err : new Error(String(err)))
    }
  }

  function receive(data) {
    let message
    try {
      message = JSON.parse(typeof data === 'string' ? data : String(data))
    } catch {
      report('unreadable message', data)
      return
    }
    if (message === null || typeof message !== 'object') return

    if (typeof message.event === 'string') {
      dispatch(message.event, message.payload)
      return
    }
    if (message.id === undefined) return
    const entry = pending.get(message.id)
    if (!entry) return
    pending.delete(message.id)
    if (typeof message.error === 'string') {
      entry.reject(new Error(message.error))
    } else {
      entry.resolve(message.result === undefined ? null : message.result)
    }
  }

  function dispatch(name, payload) {
    const subscribers = listeners.get(name)
    if (!subscribers) return
    for (const sub of [...subscribers]) {
      if (!sub.active) continue
      try {
        sub.callback(payload)
      } catch (err) {
        report('event handler failed', name, err)
      }
    }
  }

  /** Calls a bound method; the promise settles with its result or rejects with its error text. */
  function call(method, args = []) {
    return new Promise((resolve, reject) => {
      if (closed) {
        reject(new Error(DISCONNECTED_MESSAGE))
        return
      }
      const id = nextId++
      let text
      try {
        text = JSON.stringify({ id, method, args: Array.from(args) })
      } catch (err) {
        reject(err)
        return
      }
      const entry = { text, resolve, reject, sentOn: null }
      pending.set(id, entry)
      if (socket && socket.readyState === SOCKET_OPEN) {
        transmit(id, entry)
      } else {
        connect()
      }
    })
  }

  /** Subscribes to a named event; returns the function that ends this subscription. */
  function subscribe(name, callback) {
    const sub = { callback, active: true }
    let subscribers = listeners.get(name)
    if (!subscribers) {
      subscribers = new Set()
      listeners.set(name, subscribers)
    }
    subscribers.add(sub)
    if (!closed) connect()
    return () => {
      if (!sub.active) return
      sub.active = false
      subscribers.delete(sub)
      if (subscribers.size === 0 && listeners.get(name) === subscribers) listeners.delete(name)
    }
  }

  /** Ends the bridge for good: no reconnects, every unanswered call is rejected. */
  function close() {
    closed = true
    if (retryHandle !== null) {
      cancel(retryHandle)
      retryHandle = null
    }
    const current = socket
    socket = null
    if (current) {
      try {
        current.close()
      } catch {
        // already closing
      }
    }
    for (const [id, entry] of pending) {
      pending.delete(id)
      entry.reject(new Error(DISCONNECTED_MESSAGE))
    }
  }

  return { connect, call, subscribe, close }
}
