// Test doubles for the shell connection: a WebSocket stand-in whose far end the
// test plays by hand, and a scheduler whose delays the test fires itself.

const CONNECTING = 0
const OPEN = 1
const CLOSED = 3

export function createFakeSocketClass() {
  const sockets = []

  class FakeSocket {
    constructor(url, protocols) {
      this.url = url
      this.protocols = protocols
      this.readyState = CONNECTING
      this.sent = []
      this.onopen = null
      this.onmessage = null
      this.onclose = null
      this.onerror = null
      sockets.push(this)
    }

    send(text) {
      if (this.readyState !== OPEN) throw new Error('InvalidStateError: socket is not open')
      this.sent.push(JSON.parse(text))
    }

    close() {
      if (this.readyState === CLOSED) return
      this.readyState = CLOSED
      this.onclose?.({ code: 1000 })
    }

    // The far end: accept the connection.
    accept() {
      this.readyState = OPEN
      this.onopen?.({})
    }

    // The far end: send one message (an object, sent as JSON, or raw text).
    deliver(message) {
      const data = typeof message === 'string' ? message : JSON.stringify(message)
      this.onmessage?.({ data })
    }

    // The far end goes away.
    drop() {
      this.readyState = CLOSED
      this.onerror?.({})
      this.onclose?.({ code: 1006 })
    }

    calls() {
      return this.sent.filter((m) => m.method !== undefined)
    }

    pageLoadedCount() {
      return this.sent.filter((m) => m.type === 'page-loaded').length
    }
  }

  return { FakeSocket, sockets }
}

export function createFakeScheduler() {
  const timers = []
  return {
    timers,
    schedule(fn, delay) {
      const timer = { fn, delay, cancelled: false, fired: false }
      timers.push(timer)
      return timer
    },
    cancel(timer) {
      timer.cancelled = true
    },
    // Fires the oldest timer that is still due to run.
    fireNext() {
      const timer = timers.find((t) => !t.cancelled && !t.fired)
      if (!timer) throw new Error('no timer to fire')
      timer.fired = true
      timer.fn()
      return timer
    },
    live() {
      return timers.filter((t) => !t.cancelled && !t.fired)
    },
  }
}

// Lets promise callbacks that are already queued run.
export function settle() {
  return new Promise((resolve) => setTimeout(resolve, 0))
}

export const PAGE_LOCATION = { href: 'http://127.0.0.1:17870/s/c2Vzc2lvbi1wcmVmaXg/' }
