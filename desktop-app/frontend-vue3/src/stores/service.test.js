import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { adjustServiceStatusByHealth } from './service.js'
import { createTestStore, healthyAnswer, heldCalls, notices, sampleSnapshot } from './testing/fakes.js'

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2025-01-06T09:30:00Z'))
})

afterEach(() => {
  vi.useRealTimers()
})

describe('local-service actions', () => {
  it('start reports running, a refusal and a failed call', async () => {
    const answers = [
      { state: 'running', running: true },
      { state: 'error', running: false, friendlyError: '端口被占用', message: 'x' },
      { state: 'error', running: false, message: '' },
    ]
    const { store } = createTestStore({ handlers: { StartBackendWithRequest: () => answers.shift() } })
    expect(await store.service.startBackendAction()).toMatchObject({ running: true })
    expect((await store.service.startBackendAction()).friendlyError).toBe('端口被占用')
    await store.service.startBackendAction()
    expect(notices(store)).toEqual(['启动本机服务失败：服务未启动', '启动本机服务失败：端口被占用', '已触发本机服务启动。'])

    const failing = createTestStore({ handlers: { StartBackendWithRequest: new Error('no binary') } })
    expect(await failing.store.service.startBackendAction()).toBeUndefined()
    expect(notices(failing.store)).toEqual(['启动本机服务失败：no binary'])
    expect(await failing.store.service.startBackendAction({ notifyFailure: false })).toBeUndefined()
    expect(notices(failing.store)).toHaveLength(1)
  })

  it('start merges its answer over a fresh snapshot', async () => {
    const { store, fake } = createTestStore({
      handlers: { StartBackendWithRequest: () => ({ running: true, state: 'running', message: '刚启动' }) },
    })
    await store.service.startBackendAction({ request: { mode: 'tunnel' } })
    expect(fake.calls[0].args[0]).toEqual({ mode: 'tunnel' })
    expect(store.service.state.snapshot.backend).toMatchObject({ message: '刚启动', configuredListen: '127.0.0.1:8787' })
    // The service log and the widget status are loaded again after a start.
    expect(store.service.state.backendLogs).toEqual([{ at: '2025-01-06T09:30:00+08:00', message: 'listening' }])
    expect(store.widget.state.floatingWidget).toMatchObject({ running: true, checkedAt: '2025-01-06T09:30:00.000Z' })
  })

  it('restart reports success and failure', async () => {
    const good = createTestStore()
    await good.store.service.restartBackendAction()
    expect(notices(good.store)).toEqual(['本机服务已重启。'])
    const bad = createTestStore({ handlers: { RestartBackendWithRequest: new Error('busy') } })
    await bad.store.service.restartBackendAction()
    expect(notices(bad.store)).toEqual(['重启本机服务失败：busy'])
    // The program answers a refused restart with a stopped status, never with an error.
    const refused = createTestStore({
      handlers: { RestartBackendWithRequest: () => ({ state: 'error', running: false, friendlyError: '自定义公网 URL 格式不合法', message: 'x' }) },
    })
    await refused.store.service.restartBackendAction()
    expect(notices(refused.store)).toEqual(['重启本机服务失败：自定义公网 URL 格式不合法'])
  })

  it.each([
    ['healthy', () => healthyAnswer(), { ok: true, message: 'HTTP 200' }, '健康检查通过。', { ok: true, detail: 'HTTP 200' }],
    ['unhealthy', () => ({ ok: false, message: '' }), { ok: false, message: '已完成' }, '健康检查完成：服务不可达', { ok: false, detail: '本机服务未通过 /healthz' }],
    ['failed call', new Error('gone'), { ok: false, message: '检查失败' }, '健康检查失败：gone', { ok: false, detail: '健康检查失败：gone' }],
  ])('health check on demand: %s', async (_name, handler, result, notice, target) => {
    const { store } = createTestStore({ handlers: { CheckHealth: handler } })
    store.health.state.globalHealthSummary.targets.codex = { ok: true, detail: 'kept', source: 'Codex' }
    await store.service.runHealthCheckAction()
    expect(store.service.state.healthCheckResult).toEqual(result)
    expect(notices(store)).toEqual([notice])
    expect(store.health.state.globalHealthSummary.targets.backend).toEqual({ ...target, source: '本机服务' })
    expect(store.health.state.globalHealthSummary.targets.codex.detail).toBe('kept')
    expect(store.service.state.backendHealthCheckRunning).toBe(false)
  })

  it('health check on demand refuses to run twice', async () => {
    let release
    const { store } = createTestStore({ handlers: { CheckHealth: () => new Promise((r) => (release = () => r(healthyAnswer()))) } })
    const first = store.service.runHealthCheckAction()
    await store.service.runHealthCheckAction()
    expect(notices(store)).toEqual(['正在执行健康检查，请稍候。'])
    release()
    await first
  })

  it.each([
    ['not OK', { state: 'running', running: true }, { ok: false, message: 'HTTP 500' }, { state: 'error', message: 'HTTP 500', friendlyError: 'HTTP 500' }],
    ['OK after an error', { state: 'error', running: true, message: 'x', friendlyError: 'x' }, { ok: true }, { state: 'running', message: 'LarkSpindle 本机服务已启动。', friendlyError: '' }],
    ['OK while stopped in error', { state: 'error', running: false, message: 'x' }, { ok: true }, { state: 'error', message: 'x' }],
  ])('service status adjusted by a health answer: %s', (_name, status, answer, expected) => {
    expect(adjustServiceStatusByHealth(status, answer)).toMatchObject({ ...expected, lastHealth: answer })
  })

  it('the automatic start is tried once and is silent', async () => {
    const stopped = sampleSnapshot()
    stopped.backend = { state: 'missing', running: false }
    const { store, fake } = createTestStore({ world: { snapshot: stopped }, handlers: { StartBackend: new Error('nope') } })
    store.service.state.snapshot = stopped
    await store.service.maybeAutoStartBackend()
    await store.service.maybeAutoStartBackend()
    expect(fake.count('StartBackend')).toBe(1)
    expect(store.notifications.state.notifications).toEqual([])

    const off = createTestStore({ world: { snapshot: stopped } })
    off.store.service.state.snapshot = stopped
    off.store.settings.state.settingsPreferences.autoStartBackend = false
    await off.store.service.maybeAutoStartBackend()
    expect(off.fake.methods()).toEqual([])
  })
})

describe('snapshots answered out of order', () => {
  const named = (message) => sampleSnapshot({ backend: { ...sampleSnapshot().backend, message } })

  // Every GetSnapshot and EnsureRuntimeDependencies waits until the test answers
  // it; each step is [kind, index, value], an Error rejects.
  it.each([
    ['the newer load answered first', ['load', 'load'], [[0, 1, named('newer')], [0, 0, named('older')]], 'newer'],
    ['the older load answered first', ['load', 'load'], [[0, 0, named('older')], [0, 1, named('newer')]], 'newer'],
    ['the older load failing last', ['load', 'load'], [[0, 1, named('newer')], [0, 0, new Error('timeout')]], 'newer'],
    ['an action answering while an older load waits', ['load', 'ensure'], [[1, 0, named('prepared')], [0, 0, named('older')]], 'prepared'],
    ['a load started after an action', ['ensure', 'load'], [[0, 0, named('prepared')], [1, 0, named('newer')]], 'newer'],
  ])('%s leaves the newest snapshot', async (_case, calls, steps, expected) => {
    const { hold, answer } = heldCalls()
    const { store } = createTestStore({ handlers: { GetSnapshot: hold(0), EnsureRuntimeDependencies: hold(1) } })
    const running = calls.map((call) => (call === 'load' ? store.service.loadSnapshot() : store.service.ensureRuntimeDependencies()))
    await vi.advanceTimersByTimeAsync(0)
    await answer(steps)
    await Promise.all(running)
    expect(store.service.state.snapshot.backend.message).toBe(expected)
  })
})
