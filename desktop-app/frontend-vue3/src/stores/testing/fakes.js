// Test doubles for the stores: a bridge that records every call and answers from
// a scripted world, a memory storage, and a world whose parts tests change.

import { vi } from 'vitest'
import { createAppStore } from '../app.js'
import { isBoundMethod } from '../../services/api.js'

export function healthyAnswer(listen = '127.0.0.1:8787') {
  return { ok: true, message: 'HTTP 200', build: { version: '1.2.3' }, config: { listen } }
}

/** A snapshot of a machine where everything is in order. */
export function sampleSnapshot(overrides = {}) {
  return {
    productVersion: 'v0.2.0',
    system: { platform: 'linux' },
    codex: { homeLabel: '~/.codex', homeDetected: true, authDetected: true, sessionsDetected: true, readable: true, message: 'Codex 正常' },
    backend: {
      state: 'running',
      message: '本机服务正在运行',
      running: true,
      configuredListen: '127.0.0.1:8787',
      lastHealth: healthyAnswer(),
    },
    tunnel: { state: 'unconfigured', message: '未配置', configured: false, running: false, tokenExpired: false, resolvedBinary: 'bin/cloudflared' },
    accessMode: 'unconfigured',
    networkContext: {
      interfaces: [
        { name: 'en0', label: 'Wi-Fi (en0) · 10.1.1.5', ip: '10.1.1.5', recommended: true },
        { name: 'en5', label: 'Ethernet (en5) · 10.9.9.9', ip: '10.9.9.9', recommended: false },
      ],
      recommendedIp: '10.1.1.5',
    },
    ...overrides,
  }
}

export function sampleInstaller(overrides = {}) {
  return {
    adb: { available: true, message: 'adb 可用' },
    devices: [],
    selectedSerial: '',
    apk: { available: true, versionName: '1.0.0' },
    runtime: { resources: {} },
    phase: 'idle',
    message: '',
    logs: [],
    ...overrides,
  }
}

export function emulator(serial = 'emulator-5554', hostAlias = '10.0.2.2') {
  return { serial, state: 'device', isEmulator: true, isWatch: false, hostAlias, displayName: serial }
}

export function watchDevice(serial = '10.1.1.40:5555') {
  return { serial, state: 'device', isEmulator: false, isWatch: true, displayName: 'Watch One' }
}

/**
 * The scripted program. `world` holds the parts the default handlers answer
 * from; `handlers` replaces single methods (a function, or an Error to reject
 * with). Methods without a handler reject with "unknown method <name>", like the
 * program does for a method it does not build yet. A handler for a name that
 * is no bound method is refused: it could never be called.
 */
export function createFakeBridge({ world: worldOverrides = {}, handlers = {} } = {}) {
  for (const name of Object.keys(handlers)) {
    if (!isBoundMethod(name)) throw new Error(`fake bridge: ${name} is no bound method`)
  }
  const world = {
    snapshot: sampleSnapshot(),
    installer: sampleInstaller(),
    settings: { autoStartBackend: true, floatingWidgetEnabled: true },
    widget: { enabled: true, running: true, restartAttempts: 0, message: '' },
    developer: { repositories: [], status: { state: 'stopped', running: false, message: '开发环境未运行' }, tunnel: {}, logs: [] },
    ...worldOverrides,
  }
  const copy = (value) => JSON.parse(JSON.stringify(value))
  const started = () => {
    world.snapshot.backend = { ...world.snapshot.backend, state: 'running', running: true, lastHealth: healthyAnswer() }
    return copy(world.snapshot.backend)
  }
  const defaults = {
    GetDesktopSettings: () => copy(world.settings),
    GetFloatingWidgetStatus: () => copy(world.widget),
    GetSnapshot: () => copy(world.snapshot),
    GetBackendLogs: () => [{ at: '2025-01-06T09:30:00+08:00', message: 'listening' }],
    GetInstallerStatus: () => copy(world.installer),
    GetCodexHookStatus: () => ({ installed: false, message: '尚未安装' }),
    GetDesktopUpdateStatus: () => ({ phase: '', message: '' }),
    GetLastUpdateCheck: () => ({}),
    GetDeveloperEnvironmentSnapshot: () => copy(world.developer),
    EnsureDeveloperEnvironment: () => copy(world.developer),
    EnsureRuntimeDependencies: () => copy(world.snapshot),
    StartBackend: started,
    StartBackendWithRequest: started,
    RestartBackendWithRequest: started,
    CheckHealth: () => healthyAnswer(),
    CheckHealthWithRequest: () => healthyAnswer(),
  }

  const calls = []
  const log = []
  const listeners = {}
  const copied = []
  let copyFailure = null
  let windowToggles = 0

  async function invoke(method, ...args) {
    calls.push({ method, args })
    log.push(method)
    const handler = Object.prototype.hasOwnProperty.call(handlers, method) ? handlers[method] : defaults[method]
    if (handler === undefined) throw new Error(`unknown method ${method}`)
    if (handler instanceof Error) throw handler
    return handler(...args)
  }

  function onRuntimeEvent(name, callback) {
    log.push(`on:${name}`)
    ;(listeners[name] ??= []).push(callback)
    return () => {}
  }

  async function copyText(text) {
    if (copyFailure) throw copyFailure
    copied.push(text)
  }

  async function toggleWindowMaximise() {
    windowToggles += 1
  }

  const windowThemes = []
  async function setWindowTheme(theme) {
    windowThemes.push(theme)
  }

  return {
    world,
    calls,
    log,
    copied,
    bridge: { invoke, onRuntimeEvent, copy: copyText, toggleWindowMaximise, setWindowTheme },
    windowToggles: () => windowToggles,
    windowThemes: () => [...windowThemes],
    emit(name, payload) {
      for (const callback of listeners[name] ?? []) callback(payload)
    },
    listenerCount: (name) => (listeners[name] ?? []).length,
    failCopies(err) {
      copyFailure = err
    },
    methods: () => log.filter((entry) => !entry.startsWith('on:')),
    /** How often `method` was called. */
    count: (method) => calls.filter((call) => call.method === method).length,
    resetLog() {
      calls.length = 0
      log.length = 0
    },
  }
}

export function createMemoryStorage(initial = {}) {
  const items = new Map(Object.entries(initial))
  return {
    items,
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => {
      items.set(key, String(value))
    },
    removeItem: (key) => items.delete(key),
  }
}

/** The stores over a fake bridge, memory storage, a fixed address and a page that shows; nothing real is touched. */
export function createTestStore({
  world,
  handlers,
  storage = {},
  location = { search: '', hash: '' },
  clock,
  visibility = { hidden: () => false, onChange: () => {} },
} = {}) {
  const fake = createFakeBridge({ world, handlers })
  const memory = createMemoryStorage(storage)
  const store = createAppStore({ bridge: fake.bridge, storage: memory, location, clock, visibility })
  return { store, fake, memory }
}

/** The details of the plain notices ("提示"), in the store's order (newest first). */
export function notices(store) {
  return store.notifications.state.notifications.filter((n) => n.title === '提示').map((n) => n.detail)
}

/** The detail of the newest notification. */
export function lastNotice(store) {
  return store.notifications.state.notifications[0]?.detail
}

/**
 * Calls held until the test answers them, to release answers out of order:
 * `hold(kind)` is a handler each of whose calls waits under that kind (0, 1, ...);
 * `answer(steps)` settles them in turn, each step [kind, index, value] (an Error
 * rejects), and lets the page go on after each.
 */
export function heldCalls(kinds = 2) {
  const held = Array.from({ length: kinds }, () => [])
  const hold = (kind) => () => new Promise((resolve, reject) => held[kind].push({ resolve, reject }))
  async function answer(steps) {
    for (const [kind, index, value] of steps) {
      if (value instanceof Error) held[kind][index].reject(value)
      else held[kind][index].resolve(value)
      await vi.advanceTimersByTimeAsync(0)
    }
  }
  return { held, hold, answer }
}

/** A clock whose time moves only by advance(ms), running the timers that fall due, in order. */
export function createFakeClock(start = 0) {
  let now = start
  let nextId = 1
  const timers = new Map()
  function advance(ms) {
    const until = now + ms
    for (;;) {
      const due = [...timers.entries()].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at || a[0] - b[0])
      if (due.length === 0) break
      const [id, timer] = due[0]
      now = timer.at
      if (timer.every) timer.at += timer.every
      else timers.delete(id)
      timer.fn()
    }
    now = until
  }
  return {
    now: () => new Date(now),
    setTimeout: (fn, ms) => {
      timers.set(nextId, { fn, at: now + Math.max(0, ms) })
      return nextId++
    },
    clearTimeout: (id) => timers.delete(id),
    setInterval: (fn, ms) => {
      timers.set(nextId, { fn, at: now + ms, every: ms })
      return nextId++
    },
    clearInterval: (id) => timers.delete(id),
    advance,
    pending: () => timers.size,
  }
}
