import { afterEach, describe, expect, it, vi } from 'vitest'
import { createShellBridge, shellSocketURL } from './shellBridge.js'
import { createFakeScheduler, createFakeSocketClass, PAGE_LOCATION, settle } from './testing/fakeShell.js'

// What a call that can no longer be answered fails with, the whole text.
const DISCONNECTED = /^与桌面程序的连接已断开$/

const bridges = []

function setup(options = {}) {
  const { FakeSocket, sockets } = createFakeSocketClass()
  const scheduler = createFakeScheduler()
  const report = vi.fn()
  const bridge = createShellBridge({
    WebSocket: FakeSocket,
    location: PAGE_LOCATION,
    schedule: scheduler.schedule,
    cancel: scheduler.cancel,
    report,
    ...options,
  })
  bridges.push(bridge)
  return { bridge, sockets, scheduler, report }
}

// Tracks a promise's outcome without awaiting it.
function track(promise) {
  const state = { settled: false, value: undefined, error: undefined }
  promise.then(
    (value) => Object.assign(state, { settled: true, value }),
    (error) => Object.assign(state, { settled: true, error }),
  )
  return state
}

afterEach(() => {
  while (bridges.length) bridges.pop().close()
})

describe('shell socket address', () => {
  it.each([
    [{ href: 'http://127.0.0.1:17870/s/abc/' }, 'ws://127.0.0.1:17870/s/abc/__shell/ws'],
    [{ href: 'http://127.0.0.1:17870/s/abc/index.html?tab=logs#top' }, 'ws://127.0.0.1:17870/s/abc/__shell/ws'],
    [{ href: 'http://localhost:17871/' }, 'ws://localhost:17871/__shell/ws'],
    [{ href: 'https://localhost:8443/s/abc/' }, 'wss://localhost:8443/s/abc/__shell/ws'],
  ])('%o -> %s', (location, expected) => {
    expect(shellSocketURL(location)).toBe(expected)
  })

  it('connects beside the page', () => {
    const { bridge, sockets } = setup()
    bridge.connect()
    expect(sockets).toHaveLength(1)
    expect(sockets[0].url).toBe('ws://127.0.0.1:17870/s/c2Vzc2lvbi1wcmVmaXg/__shell/ws')
  })

  it('offers the page secret as a subprotocol beside ours, on every connection, never in the address', () => {
    const { bridge, sockets, scheduler } = setup({ secret: 'c29ja2V0LXNlY3JldA' })
    bridge.connect()
    sockets[0].accept()
    sockets[0].drop()
    scheduler.fireNext()
    expect(sockets).toHaveLength(2)
    for (const socket of sockets) {
      expect(socket.protocols).toEqual(['larkspindle', 'larkspindle.secret.c29ja2V0LXNlY3JldA'])
      expect(socket.url).not.toContain('c29ja2V0LXNlY3JldA')
    }
  })
})

describe('calls', () => {
  it('queues calls made before the socket opens and sends them in order after page-loaded', async () => {
    const { bridge, sockets } = setup()
    const first = bridge.call('GetSnapshot', [])
    const second = bridge.call('SetAutoStartBackend', [false])
    expect(sockets).toHaveLength(1)
    expect(sockets[0].sent).toEqual([])

    sockets[0].accept()
    const [loaded, a, b] = sockets[0].sent
    expect(loaded).toEqual({ type: 'page-loaded' })
    expect(a).toMatchObject({ method: 'GetSnapshot', args: [] })
    expect(b).toMatchObject({ method: 'SetAutoStartBackend', args: [false] })
    expect(a.id).not.toBe(b.id)
    expect(sockets[0].sent).toHaveLength(3)

    sockets[0].deliver({ id: b.id, result: { autoStartBackend: false } })
    sockets[0].deliver({ id: a.id, result: { productVersion: 'v0.2.0' } })
    await expect(first).resolves.toEqual({ productVersion: 'v0.2.0' })
    await expect(second).resolves.toEqual({ autoStartBackend: false })
  })

  it('matches overlapping answers to their calls by id, whatever the order', async () => {
    const { bridge, sockets } = setup()
    bridge.connect()
    sockets[0].accept()
    const names = ['InstallWatchApp', 'GetInstallerStatus', 'CheckHealth']
    const promises = names.map((name) => bridge.call(name, ['serial-1']))
    const sent = sockets[0].calls()
    expect(sent.map((m) => m.method)).toEqual(names)
    expect(new Set(sent.map((m) => m.id)).size).toBe(3)

    // An answer to an id nobody waits for changes nothing.
    sockets[0].deliver({ id: 9999, result: 'stray' })
    for (const message of [...sent].reverse()) {
      sockets[0].deliver({ id: message.id, result: `answer to ${message.method}` })
    }
    await expect(Promise.all(promises)).resolves.toEqual(names.map((n) => `answer to ${n}`))
  })

  it.each([
    ['目标路径为空'],
    ['unknown method NoSuchMethod'],
    ['读取失败：<b>not markup</b>\n第二行'],
    [''],
  ])('rejects with the bare error text %j', async (text) => {
    const { bridge, sockets } = setup()
    const call = bridge.call('OpenCodexHome', [])
    sockets[0].accept()
    sockets[0].deliver({ id: sockets[0].calls()[0].id, error: text })
    const error = await call.then(
      () => null,
      (err) => err,
    )
    expect(error).toBeInstanceOf(Error)
    expect(error.message).toBe(text)
  })

  it('resolves a call whose method returns nothing with null', async () => {
    const { bridge, sockets } = setup()
    const call = bridge.call('ClearBackendPairing', [])
    sockets[0].accept()
    sockets[0].deliver({ id: sockets[0].calls()[0].id, result: null })
    await expect(call).resolves.toBeNull()
  })

  it('keeps working after a message it cannot read', async () => {
    const { bridge, sockets, report } = setup()
    const call = bridge.call('GetSnapshot', [])
    sockets[0].accept()
    sockets[0].deliver('this is not json')
    sockets[0].deliver('42')
    sockets[0].deliver({ id: sockets[0].calls()[0].id, result: 'ok' })
    await expect(call).resolves.toBe('ok')
    expect(report).toHaveBeenCalled()
  })

  it('rejects arguments that cannot be sent as JSON without sending anything', async () => {
    const { bridge, sockets } = setup()
    bridge.connect()
    sockets[0].accept()
    await expect(bridge.call('CheckForUpdates', [10n])).rejects.toThrow()
    expect(sockets[0].calls()).toEqual([])
  })
})

describe('events', () => {
  it('delivers an event that arrives while a call is in flight, and the call still completes', async () => {
    const { bridge, sockets } = setup()
    const seen = []
    bridge.subscribe('desktop-state-changed', (payload) => seen.push(payload))
    const progress = []
    bridge.subscribe('desktop-update-progress', (payload) => progress.push(payload))
    sockets[0].accept()

    const call = track(bridge.call('InstallDesktopUpdate', []))
    const id = sockets[0].calls()[0].id
    sockets[0].deliver({ event: 'desktop-update-progress', payload: { phase: 'downloading', percent: 40 } })
    sockets[0].deliver({ event: 'desktop-state-changed', payload: 'backend-started' })
    await settle()
    expect(progress).toEqual([{ phase: 'downloading', percent: 40 }])
    expect(seen).toEqual(['backend-started'])
    expect(call.settled).toBe(false)

    sockets[0].deliver({ id, result: { phase: 'restarting' } })
    await settle()
    expect(call.value).toEqual({ phase: 'restarting' })
  })

  it('stops delivery to an ended subscription only', () => {
    const { bridge, sockets } = setup()
    const kept = []
    const ended = []
    bridge.subscribe('desktop-state-changed', (p) => kept.push(p))
    const unsubscribe = bridge.subscribe('desktop-state-changed', (p) => ended.push(p))
    sockets[0].accept()

    sockets[0].deliver({ event: 'desktop-state-changed', payload: 'one' })
    unsubscribe()
    unsubscribe()
    sockets[0].deliver({ event: 'desktop-state-changed', payload: 'two' })
    expect(kept).toEqual(['one', 'two'])
    expect(ended).toEqual(['one'])
  })

  it('ends a subscription of the same callback without touching the other one', () => {
    const { bridge, sockets } = setup()
    const seen = []
    const callback = (p) => seen.push(p)
    const first = bridge.subscribe('desktop-state-changed', callback)
    bridge.subscribe('desktop-state-changed', callback)
    sockets[0].accept()
    first()
    sockets[0].deliver({ event: 'desktop-state-changed', payload: 'x' })
    expect(seen).toEqual(['x'])
  })

  it('lets a subscriber end itself during delivery and keeps delivering after one that throws', () => {
    const { bridge, sockets, report } = setup()
    const seen = []
    const stopSelf = bridge.subscribe('desktop-state-changed', (p) => {
      seen.push(`self:${p}`)
      stopSelf()
    })
    bridge.subscribe('desktop-state-changed', () => {
      throw new Error('handler broke')
    })
    bridge.subscribe('desktop-state-changed', (p) => seen.push(`last:${p}`))
    sockets[0].accept()

    sockets[0].deliver({ event: 'desktop-state-changed', payload: 'a' })
    sockets[0].deliver({ event: 'desktop-state-changed', payload: 'b' })
    expect(seen).toEqual(['self:a', 'last:a', 'last:b'])
    expect(report).toHaveBeenCalled()
  })

  it('does not deliver to a subscription that an earlier subscriber ended during the same delivery', () => {
    const { bridge, sockets } = setup()
    const seen = []
    let stopLater = null
    bridge.subscribe('desktop-state-changed', (p) => {
      seen.push(`first:${p}`)
      stopLater()
    })
    stopLater = bridge.subscribe('desktop-state-changed', (p) => seen.push(`later:${p}`))
    sockets[0].accept()
    sockets[0].deliver({ event: 'desktop-state-changed', payload: 'a' })
    expect(seen).toEqual(['first:a'])
  })

  it('does not hand an event to subscribers of another event', () => {
    const { bridge, sockets } = setup()
    const seen = []
    bridge.subscribe('desktop-update-progress', (p) => seen.push(p))
    sockets[0].accept()
    sockets[0].deliver({ event: 'desktop-state-changed', payload: 'x' })
    expect(seen).toEqual([])
  })
})

describe('connection life', () => {
  it('sends page-loaded exactly once on every connection', async () => {
    const { bridge, sockets, scheduler } = setup()
    bridge.connect()
    bridge.connect()
    expect(sockets).toHaveLength(1)
    sockets[0].accept()
    const lost = track(bridge.call('GetSnapshot', []))
    expect(sockets[0].pageLoadedCount()).toBe(1)

    sockets[0].drop()
    await settle()
    expect(lost.error?.message).toMatch(DISCONNECTED)
    scheduler.fireNext()
    expect(sockets).toHaveLength(2)
    sockets[1].accept()
    expect(sockets[1].pageLoadedCount()).toBe(1)
    expect(sockets[1].sent[0]).toEqual({ type: 'page-loaded' })
    expect(sockets[0].pageLoadedCount()).toBe(1)
  })

  it('rejects calls sent on a lost connection and sends calls made meanwhile on the next one', async () => {
    const { bridge, sockets, scheduler } = setup()
    bridge.connect()
    sockets[0].accept()
    const lost = bridge.call('InstallWatchApp', [''])
    sockets[0].drop()
    await expect(lost).rejects.toThrow(DISCONNECTED)

    const later = bridge.call('GetSnapshot', [])
    scheduler.fireNext()
    sockets[1].accept()
    const resent = sockets[1].calls()
    expect(resent.map((m) => m.method)).toEqual(['GetSnapshot'])
    sockets[1].deliver({ id: resent[0].id, result: 'fresh' })
    await expect(later).resolves.toBe('fresh')
  })

  it('ignores anything the old socket says after it was replaced', async () => {
    const { bridge, sockets, scheduler } = setup()
    const seen = []
    bridge.subscribe('desktop-state-changed', (p) => seen.push(p))
    sockets[0].accept()
    sockets[0].drop()
    scheduler.fireNext()
    sockets[1].accept()
    sockets[0].deliver({ event: 'desktop-state-changed', payload: 'stale' })
    sockets[0].onclose?.({ code: 1006 })
    expect(seen).toEqual([])
    expect(scheduler.live()).toEqual([])
  })

  it('reconnects with a growing, capped delay and starts over after a connection opens', () => {
    const { bridge, sockets, scheduler } = setup({ minDelay: 100, maxDelay: 1000 })
    bridge.connect()
    const delays = []
    for (let i = 0; i < 6; i++) {
      sockets[sockets.length - 1].drop()
      delays.push(scheduler.live()[0].delay)
      scheduler.fireNext()
    }
    expect(delays).toEqual([100, 200, 400, 800, 1000, 1000])

    sockets[sockets.length - 1].accept()
    sockets[sockets.length - 1].drop()
    expect(scheduler.live()[0].delay).toBe(100)
  })

  it('retries when the socket cannot even be created', () => {
    let attempts = 0
    const { FakeSocket, sockets } = createFakeSocketClass()
    class RefusingOnce extends FakeSocket {
      constructor(url) {
        attempts += 1
        if (attempts === 1) throw new Error('SyntaxError')
        super(url)
      }
    }
    const { bridge, scheduler } = setup({ WebSocket: RefusingOnce })
    bridge.connect()
    expect(sockets).toHaveLength(0)
    scheduler.fireNext()
    expect(sockets).toHaveLength(1)
  })

  it('close rejects unanswered calls, stops reconnecting and refuses new calls', async () => {
    const { bridge, sockets, scheduler } = setup()
    const sent = bridge.call('GetSnapshot', [])
    sockets[0].accept()
    const queued = bridge.call('CheckHealth', [])
    bridge.close()
    await expect(sent).rejects.toThrow(DISCONNECTED)
    await expect(queued).rejects.toThrow(DISCONNECTED)
    await expect(bridge.call('CheckHealth', [])).rejects.toThrow(DISCONNECTED)
    expect(scheduler.live()).toEqual([])
    expect(sockets).toHaveLength(1)
  })
})
