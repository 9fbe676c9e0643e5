import { afterEach, describe, expect, it, vi } from 'vitest'
import { createRuntime, shellMarkerPresent } from './runtime.js'
import { createShellBridge } from './shellBridge.js'
import { createFakeScheduler, createFakeSocketClass, PAGE_LOCATION } from './testing/fakeShell.js'

const bridges = []

afterEach(() => {
  while (bridges.length) bridges.pop().close()
})

function pageDocument(markerContent, secret) {
  const doc = document.implementation.createHTMLDocument('LarkSpindle')
  const addMeta = (name, content) => {
    const meta = doc.createElement('meta')
    meta.setAttribute('name', name)
    meta.setAttribute('content', content)
    doc.head.appendChild(meta)
  }
  if (markerContent !== undefined) addMeta('larkspindle-shell', markerContent)
  if (secret !== undefined) addMeta('larkspindle-socket', secret)
  return doc
}

// A runtime over a real bridge whose socket the test plays, and samples that
// record every use.
function setup({ marker, secret, clipboard, doc = pageDocument(marker, secret) } = {}) {
  const { FakeSocket, sockets } = createFakeSocketClass()
  const scheduler = createFakeScheduler()
  const createBridge = vi.fn((pageSecret) => {
    const bridge = createShellBridge({
      WebSocket: FakeSocket,
      location: PAGE_LOCATION,
      secret: pageSecret,
      schedule: scheduler.schedule,
      cancel: scheduler.cancel,
      report: () => {},
    })
    bridges.push(bridge)
    return bridge
  })
  const samples = {
    GetSnapshot: vi.fn(() => ({ productVersion: 'sample' })),
    CheckHealth: vi.fn(() => ({ ok: true, message: 'sample' })),
  }
  const report = vi.fn()
  const runtime = createRuntime({
    document: doc,
    createBridge,
    fallbackHandlers: samples,
    clipboard: () => clipboard,
    report,
  })
  return { runtime, sockets, createBridge, samples, doc, report }
}

describe('shell marker', () => {
  it.each([
    [undefined, false],
    ['1', true],
    ['0', false],
    ['', false],
  ])('content %j -> inside the shell: %s', (content, expected) => {
    expect(shellMarkerPresent(pageDocument(content))).toBe(expected)
  })
})

describe('socket secret', () => {
  it('opens the socket with the secret the page was handed, which it takes out of the document', () => {
    const { runtime, sockets, doc, createBridge } = setup({ marker: '1', secret: 'c2VjcmV0LWtleQ' })
    runtime.connect()
    expect(createBridge).toHaveBeenCalledWith('c2VjcmV0LWtleQ')
    expect(sockets).toHaveLength(1)
    expect(sockets[0].protocols).toEqual(['larkspindle', 'larkspindle.secret.c2VjcmV0LWtleQ'])
    expect(sockets[0].url).not.toContain('c2VjcmV0LWtleQ')
    expect(doc.querySelector('meta[name="larkspindle-socket"]')).toBeNull()
    expect(doc.documentElement.outerHTML).not.toContain('c2VjcmV0LWtleQ')
  })

  it('a page without a secret offers none', () => {
    const { runtime, sockets } = setup({ marker: '1' })
    runtime.connect()
    expect(sockets[0].protocols).toEqual(['larkspindle'])
  })
})

describe('transport selection', () => {
  it('inside the shell sends calls over the bridge, never to the samples, even when the shell answers an error', async () => {
    const { runtime, sockets, samples } = setup({ marker: '1' })
    const failing = runtime.invoke('GetSnapshot')
    const unsampled = runtime.invoke('RedeemManagedTunnelCode', 'ABCD-1234')
    expect(sockets).toHaveLength(1)
    sockets[0].accept()

    const [snapshotCall, redeemCall] = sockets[0].calls()
    expect(snapshotCall).toMatchObject({ method: 'GetSnapshot', args: [] })
    expect(redeemCall).toMatchObject({ method: 'RedeemManagedTunnelCode', args: ['ABCD-1234'] })
    sockets[0].deliver({ id: snapshotCall.id, error: '读取失败' })
    sockets[0].deliver({ id: redeemCall.id, error: '配置码已过期' })

    await expect(failing).rejects.toThrow(/^读取失败$/)
    await expect(unsampled).rejects.toThrow(/^配置码已过期$/)
    expect(samples.GetSnapshot).not.toHaveBeenCalled()
    expect(runtime.insideShell()).toBe(true)
  })

  it('inside the shell passes every argument in order and resolves with the answer', async () => {
    const { runtime, sockets } = setup({ marker: '1' })
    const request = { mode: 'lan', selectedIP: '192.168.1.20', port: '18787', endpoints: [] }
    const call = runtime.invoke('BootstrapWatchOnDevice', request, 'serial-9')
    sockets[0].accept()
    const [sent] = sockets[0].calls()
    expect(sent.args).toEqual([request, 'serial-9'])
    sockets[0].deliver({ id: sent.id, result: { installer: {}, payload: { apiBase: 'x' } } })
    await expect(call).resolves.toEqual({ installer: {}, payload: { apiBase: 'x' } })
  })

  it('outside the shell answers from the samples and opens no connection', async () => {
    const { runtime, createBridge, samples } = setup()
    await expect(runtime.invoke('GetSnapshot')).resolves.toEqual({ productVersion: 'sample' })
    expect(samples.GetSnapshot).toHaveBeenCalledTimes(1)
    expect(createBridge).not.toHaveBeenCalled()
    expect(runtime.insideShell()).toBe(false)
  })

  it('outside the shell hands out copies, so a caller cannot change the next answer', async () => {
    const { runtime } = setup()
    const first = await runtime.invoke('CheckHealth')
    first.ok = false
    await expect(runtime.invoke('CheckHealth')).resolves.toEqual({ ok: true, message: 'sample' })
  })

  it.each(['RedeemManagedTunnelCode', 'NoSuchMethod', 'toString', '__proto__', 'constructor'])(
    'outside the shell a call to %s without a sample fails naming the method',
    async (method) => {
      const { runtime } = setup()
      const error = await runtime.invoke(method).then(
        () => null,
        (err) => err,
      )
      expect(error).toBeInstanceOf(Error)
      expect(error.message).toContain(method)
    },
  )

  it('a sample that throws rejects the call with its text', async () => {
    const { runtime, samples } = setup()
    samples.CheckHealth.mockImplementation(() => {
      throw new Error('示例失败')
    })
    await expect(runtime.invoke('CheckHealth')).rejects.toThrow(/^示例失败$/)
  })

  it('loads the samples only for the first call answered from them, and again after a failed load', async () => {
    const samples = { CheckHealth: () => ({ ok: true }) }
    const load = vi.fn().mockRejectedValueOnce(new Error('chunk missing')).mockResolvedValue(samples)

    const inside = createRuntime({
      document: pageDocument('1'),
      createBridge: () => ({ connect() {}, call: async () => 'shell' }),
      fallbackHandlers: load,
    })
    await expect(inside.invoke('CheckHealth')).resolves.toBe('shell')
    expect(load).not.toHaveBeenCalled()

    const outside = createRuntime({ document: pageDocument(), fallbackHandlers: load })
    await expect(outside.invoke('CheckHealth')).rejects.toThrow(/^chunk missing$/)
    await expect(outside.invoke('CheckHealth')).resolves.toEqual({ ok: true })
    await expect(outside.invoke('NoSuchMethod')).rejects.toThrow(/NoSuchMethod/)
    expect(load).toHaveBeenCalledTimes(2)
  })

  it('the built-in samples load on demand and answer a sampled call', async () => {
    const runtime = createRuntime({ document: pageDocument() })
    await expect(runtime.invoke('GetSnapshot')).resolves.toMatchObject({ productVersion: expect.any(String) })
  })

  it('connect opens the connection before any call, and the program hears page-loaded once', () => {
    const { runtime, sockets } = setup({ marker: '1' })
    runtime.connect()
    runtime.connect()
    expect(sockets).toHaveLength(1)
    sockets[0].accept()
    expect(sockets[0].sent).toEqual([{ type: 'page-loaded' }])
  })
})

describe('runtime events', () => {
  it('inside the shell delivers events until the subscription ends', () => {
    const { runtime, sockets } = setup({ marker: '1' })
    const seen = []
    const stop = runtime.onRuntimeEvent('desktop-state-changed', (p) => seen.push(p))
    sockets[0].accept()
    sockets[0].deliver({ event: 'desktop-state-changed', payload: 'backend-started' })
    stop()
    sockets[0].deliver({ event: 'desktop-state-changed', payload: 'backend-stopped' })
    expect(seen).toEqual(['backend-started'])
  })

  it('outside the shell subscribes to nothing and returns a function that does nothing', () => {
    const { runtime, createBridge } = setup()
    const stop = runtime.onRuntimeEvent('desktop-state-changed', () => {})
    expect(typeof stop).toBe('function')
    expect(() => stop()).not.toThrow()
    expect(createBridge).not.toHaveBeenCalled()
  })
})

describe('window maximise toggle', () => {
  it('inside the shell asks the program to toggle the window', async () => {
    const { runtime, sockets } = setup({ marker: '1' })
    const toggled = runtime.toggleWindowMaximise()
    sockets[0].accept()
    const [sent] = sockets[0].calls()
    // The name the program's shell answers to.
    expect(sent).toMatchObject({ method: 'WindowToggleMaximise', args: [] })
    sockets[0].deliver({ id: sent.id, result: null })
    await expect(toggled).resolves.toBeUndefined()
  })

  it('inside the shell a refused toggle is reported, not thrown at the double click', async () => {
    const { runtime, sockets, report } = setup({ marker: '1' })
    const toggled = runtime.toggleWindowMaximise()
    sockets[0].accept()
    sockets[0].deliver({ id: sockets[0].calls()[0].id, error: 'no window' })
    await expect(toggled).resolves.toBeUndefined()
    expect(report).toHaveBeenCalledWith(expect.any(String), 'no window')
  })

  it('outside the shell does nothing', async () => {
    const { runtime, createBridge } = setup()
    await expect(runtime.toggleWindowMaximise()).resolves.toBeUndefined()
    expect(createBridge).not.toHaveBeenCalled()
  })
})

describe('window theme', () => {
  it('inside the shell tells the program the page\'s theme; a refusal is reported, not thrown', async () => {
    const { runtime, sockets, report } = setup({ marker: '1' })
    const told = runtime.setWindowTheme('light')
    sockets[0].accept()
    const [sent] = sockets[0].calls()
    expect(sent).toMatchObject({ method: 'WindowSetTheme', args: ['light'] })
    sockets[0].deliver({ id: sent.id, error: 'unknown theme' })
    await expect(told).resolves.toBeUndefined()
    expect(report).toHaveBeenCalledWith(expect.any(String), 'unknown theme')
  })

  it('outside the shell does nothing', async () => {
    const { runtime, createBridge } = setup()
    await expect(runtime.setWindowTheme('dark')).resolves.toBeUndefined()
    expect(createBridge).not.toHaveBeenCalled()
  })
})

describe('clipboard', () => {
  function clipboardThat(outcome) {
    return {
      written: [],
      writeText: vi.fn(function (text) {
        if (outcome === 'fails') return Promise.reject(new Error('NotAllowedError: write denied'))
        this.written.push(text)
        return Promise.resolve()
      }),
    }
  }

  // execCommand outcomes: true/false as returned, 'throws', or absent.
  function withExecCommand(doc, outcome) {
    const copied = []
    if (outcome !== 'absent') {
      doc.execCommand = vi.fn((command) => {
        const area = doc.body.querySelector('textarea')
        copied.push({ command, value: area?.value })
        if (outcome === 'throws') throw new Error('SecurityError')
        return outcome
      })
    }
    return copied
  }

  it.each([
    // [browser clipboard, execCommand, resolves?, copied through selection?]
    ['works', true, true, false],
    ['fails', true, true, true],
    ['absent', true, true, true],
    ['fails', false, false, true],
    ['absent', false, false, true],
    ['absent', 'throws', false, true],
    ['fails', 'absent', false, false],
    ['absent', 'absent', false, false],
  ])('clipboard %s, execCommand %s -> resolves: %s', async (board, exec, resolves, bySelection) => {
    const clipboard = board === 'absent' ? undefined : clipboardThat(board)
    const doc = pageDocument()
    const copied = withExecCommand(doc, exec)
    const { runtime } = setup({ doc, clipboard })

    const result = runtime.copyToClipboard('诊断信息\n第二行')
    if (resolves) {
      await expect(result).resolves.toBeUndefined()
    } else {
      await expect(result).rejects.toBeInstanceOf(Error)
    }
    if (board === 'works') expect(clipboard.written).toEqual(['诊断信息\n第二行'])
    expect(copied.map((c) => [c.command, c.value])).toEqual(bySelection ? [['copy', '诊断信息\n第二行']] : [])
    expect(doc.body.querySelector('textarea')).toBeNull()
  })

  it('passes on the browser clipboard failure when the fallback copy also fails', async () => {
    const doc = pageDocument()
    withExecCommand(doc, false)
    const { runtime } = setup({ doc, clipboard: clipboardThat('fails') })
    await expect(runtime.copyToClipboard('x')).rejects.toThrow('write denied')
  })
})
