import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { adjustServiceStatusByHealth, healthNotificationChanges } from './healthPass.js'
import { currentBackendRequest } from './install.js'
import { createTestStore, emulator, healthyAnswer, sampleInstaller, sampleSnapshot, watchDevice } from './testing/fakes.js'

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2025-01-06T09:30:00Z'))
})

afterEach(() => {
  vi.useRealTimers()
})

function unhealthySnapshot(message = 'HTTP 503') {
  const snapshot = sampleSnapshot()
  snapshot.backend.lastHealth = { ok: false, message }
  return snapshot
}

const notices = (store) => store.state.notifications.filter((n) => n.title === '提示').map((n) => n.detail)

describe('health pass', () => {
  it('runs its steps in order and probes the enabled entries', async () => {
    const snapshot = unhealthySnapshot()
    snapshot.tunnel.publicBaseUrl = 'https://t.example.test'
    const { store, fake } = createTestStore({ world: { snapshot } })
    store.state.snapshot = snapshot
    store.syncInstallConfigEntries()
    const entries = store.state.wizard.configEntries
    entries.public.enabled = true
    entries.public.url = 'https://pub.example.test'
    entries.tunnel.enabled = true

    await store.runGlobalHealthCheck(true)

    expect(fake.methods()).toEqual([
      'GetSnapshot',
      'GetInstallerStatus',
      'EnsureRuntimeDependencies',
      'GetInstallerStatus',
      'GetSnapshot',
      'GetInstallerStatus',
      'RestartBackendWithRequest',
      'GetSnapshot',
      'GetDeveloperEnvironmentSnapshot',
      'GetFloatingWidgetStatus',
      'CheckHealthWithRequest',
      'CheckHealthWithRequest',
    ])
    const byMethod = (m) => fake.calls.filter((c) => c.method === m).map((c) => c.args[0])
    expect(byMethod('RestartBackendWithRequest')[0]).toMatchObject({ mode: 'lan', selectedIP: '10.1.1.5', port: '8787' })
    expect(byMethod('CheckHealthWithRequest').map((r) => [r.mode, r.customURL, r.port])).toEqual([
      ['public', 'https://pub.example.test', '8787'],
      ['tunnel', '', '8787'],
    ])
    expect(store.topbarItems.map((chip) => [chip.id, chip.ok])).toEqual([
      ['codex', true],
      ['backend', true],
      ['resources', true],
      ['public', true],
      ['tunnel', true],
    ])
    expect(store.state.globalHealthSummary).toMatchObject({ checking: false, lastCheckedAt: '2025-01-06T09:30:00.000Z' })
    expect(store.state.globalHealthRunning).toBe(false)
    expect(notices(store)).toEqual(['已完成健康检查。'])
  })

  it.each([
    ['adb missing', { installer: sampleInstaller({ adb: { available: false } }) }, true],
    ['package missing', { installer: sampleInstaller({ apk: { available: false } }) }, true],
    ['no cloudflared yet', { snapshot: sampleSnapshot({ tunnel: { state: 'unconfigured' } }) }, true],
    ['everything present', {}, false],
  ])('asks for runtime resources on a timed pass: %s', async (_name, world, expected) => {
    const { store, fake } = createTestStore({ world })
    await store.runGlobalHealthCheck(false)
    expect(fake.methods().includes('EnsureRuntimeDependencies')).toBe(expected)
    expect(notices(store)).toEqual([])
  })

  it('keeps the developer environment alive while it runs', async () => {
    const developer = {
      repositories: [],
      status: { state: 'running', running: true, message: '开发环境运行中', lastHealth: { ok: true } },
      tunnel: {},
      logs: [],
    }
    const { store, fake } = createTestStore({ world: { developer } })
    store.state.developerSnapshot = developer
    await store.runGlobalHealthCheck(false)
    expect(fake.methods()).toContain('EnsureDeveloperEnvironment')
    expect(fake.methods()).not.toContain('GetDeveloperEnvironmentSnapshot')
    expect(store.topbarItems.map((chip) => chip.id)).toContain('developer')
    expect(store.state.globalHealthSummary.targets.developer).toEqual({ ok: true, detail: '开发环境运行中', source: '开发环境' })
  })

  it('refuses a second pass while one runs', async () => {
    let release
    const { store, fake } = createTestStore({
      handlers: {
        // The first answer waits for the test; later ones come at once.
        GetSnapshot: () =>
          release ? sampleSnapshot() : new Promise((resolve) => (release = () => resolve(sampleSnapshot()))),
      },
    })
    const first = store.runGlobalHealthCheck(false)
    expect(store.state.globalHealthSummary.checking).toBe(true)
    await store.runGlobalHealthCheck(true)
    await store.runGlobalHealthCheck(false)
    expect(fake.methods()).toEqual(['GetSnapshot'])
    expect(notices(store)).toEqual(['正在执行健康检查，请稍候。'])
    // The timer does not start another one either.
    await vi.advanceTimersByTimeAsync(0)
    release()
    await first
    expect(store.state.globalHealthRunning).toBe(false)
  })

  it('keeps the previous targets when a pass fails', async () => {
    const { store, fake } = createTestStore({ handlers: { EnsureRuntimeDependencies: new Error('boom') } })
    await store.runGlobalHealthCheck(false)
    const good = JSON.parse(JSON.stringify(store.state.globalHealthSummary))
    expect(good.targets.backend.ok).toBe(true)
    // The service is now unhealthy, but the manual pass fails at the runtime resources.
    fake.world.snapshot = unhealthySnapshot()
    vi.setSystemTime(new Date('2025-01-06T09:45:00Z'))
    await store.runGlobalHealthCheck(true)
    expect(store.state.globalHealthSummary).toEqual(good)
    expect(store.state.globalHealthRunning).toBe(false)
    expect(store.state.notifications.find((n) => n.title === '全局健康检查失败')).toMatchObject({
      level: 'error',
      source: '系统',
      detail: 'boom',
    })
    expect(notices(store)).toEqual(['健康检查失败：boom'])
  })

  it.each([
    ['restart', { RestartBackendWithRequest: new Error('restart refused') }, unhealthySnapshot()],
    ['entry probe', { CheckHealthWithRequest: new Error('probe refused') }, sampleSnapshot()],
  ])('ends on a failed %s', async (_name, handlers, snapshot) => {
    const { store } = createTestStore({ handlers, world: { snapshot } })
    store.state.wizard.configEntries.public.enabled = true
    store.state.wizard.configEntries.public.url = 'https://pub.example.test'
    await store.runGlobalHealthCheck(false)
    expect(store.state.globalHealthSummary.lastCheckedAt).toBe('')
    expect(store.state.notifications.map((n) => n.title)).toEqual(['全局健康检查失败'])
    expect(notices(store)).toEqual([])
  })
})

describe('notification transitions', () => {
  const ok = (detail = 'fine') => ({ ok: true, detail, source: '本机服务' })
  const bad = (detail = 'HTTP 503') => ({ ok: false, detail, source: '本机服务' })
  it.each([
    ['initial', null, bad(), { title: '本机服务状态异常', level: 'warning', key: 'health:backend:initial:HTTP 503' }],
    ['first OK', null, ok(), null],
    ['down', ok(), bad(), { title: '本机服务状态异常', level: 'warning', key: 'health:backend:down:HTTP 503' }],
    ['recovered', bad(), ok('127.0.0.1:8787'), { title: '本机服务已恢复', level: 'success', key: 'health:backend:recovered:127.0.0.1:8787' }],
    ['changed', bad('HTTP 503'), bad('refused'), { title: '本机服务状态异常', level: 'warning', key: 'health:backend:changed:refused' }],
    ['same failure', bad(), bad(), null],
    ['still OK', ok(), ok('other'), null],
  ])('%s', (_name, before, after, expected) => {
    const changes = healthNotificationChanges({ backend: before }, { backend: after })
    if (expected === null) expect(changes).toEqual([])
    else expect(changes).toEqual([{ ...expected, detail: after.detail, source: '本机服务' }])
  })

  it('a target that disappears raises nothing', () => {
    expect(healthNotificationChanges({ publicEntry: bad() }, { publicEntry: null })).toEqual([])
  })

  it('raises one Codex notification and marks it unread again on the next pass', async () => {
    const snapshot = sampleSnapshot()
    snapshot.codex = { homeLabel: '~/.codex', readable: false, message: '未发现 Codex 目录' }
    const { store } = createTestStore({ world: { snapshot } })
    await store.runGlobalHealthCheck(false)
    const codex = store.state.notifications.filter((n) => n.source === 'Codex')
    expect(codex.map((n) => [n.title, n.detail, n.level])).toEqual([['Codex状态异常', '未发现 Codex 目录', 'warning']])
    store.toggleNotificationPanel()
    await store.runGlobalHealthCheck(false)
    const again = store.state.notifications.filter((n) => n.source === 'Codex')
    expect(again).toHaveLength(1)
    // The same failure with the same detail is "same failure": nothing new and still read.
    expect(again[0].read).toBe(true)
  })

  it('reports a local service that goes down and recovers', async () => {
    const { store, fake } = createTestStore({
      handlers: { RestartBackendWithRequest: () => ({ state: 'running', running: true, lastHealth: { ok: false, message: 'HTTP 503' } }) },
    })
    await store.runGlobalHealthCheck(false)
    fake.world.snapshot = unhealthySnapshot()
    await store.runGlobalHealthCheck(false)
    expect(store.state.notifications[0]).toMatchObject({ title: '本机服务状态异常', level: 'warning', detail: '等待启动本机服务' })
    expect(store.state.notifications[0].key).toBe('health:backend:down:等待启动本机服务')
    fake.world.snapshot = sampleSnapshot()
    await store.runGlobalHealthCheck(false)
    expect(store.state.notifications[0]).toMatchObject({ title: '本机服务已恢复', level: 'success', source: '本机服务' })
    expect(store.unreadNotificationCount).toBe(2)
  })

  it('shows the public entry chip only after a pass with the entry enabled', async () => {
    const { store, fake } = createTestStore()
    store.state.wizard.configEntries.public.enabled = true
    await store.runGlobalHealthCheck(false)
    // Enabled but still the placeholder: nothing to probe.
    expect(fake.methods()).not.toContain('CheckHealthWithRequest')
    store.state.wizard.configEntries.public.url = 'https://pub.example.test'
    expect(store.topbarItems.map((c) => c.id)).not.toContain('public')
    await store.runGlobalHealthCheck(false)
    expect(store.topbarItems.map((c) => c.id)).toContain('public')
  })
})

describe('backend request', () => {
  function stateWith(devices, networkMode, selectedSerial = '') {
    const { store } = createTestStore()
    store.state.snapshot = sampleSnapshot()
    store.state.installerState = sampleInstaller({ devices, selectedSerial })
    store.state.networkMode = networkMode
    store.state.networkForm.selectedIP = '10.1.1.5'
    store.state.networkForm.port = '8788'
    store.state.networkForm.customUrl = 'https://pub.example.test'
    return store.state
  }

  it.each([
    ['emulator + lan', [emulator('emulator-5554', '10.0.3.2')], 'lan', '', { mode: 'lan', selectedIP: '127.0.0.1', publicBaseURL: 'http://10.0.3.2:8788' }],
    ['emulator + public', [emulator()], 'public', '', { mode: 'public', selectedIP: '10.1.1.5', publicBaseURL: '', customURL: 'https://pub.example.test' }],
    ['no device', [], 'lan', '', { mode: 'lan', selectedIP: '10.1.1.5', publicBaseURL: '' }],
    ['watch selected among two', [emulator(), watchDevice()], 'lan', '10.1.1.40:5555', { selectedIP: '10.1.1.5', publicBaseURL: '' }],
    ['two emulators, none selected', [emulator('emulator-5554'), emulator('emulator-5556')], 'lan', '', { selectedIP: '10.1.1.5', publicBaseURL: '' }],
  ])('%s', (_name, devices, mode, serial, expected) => {
    const request = currentBackendRequest(stateWith(devices, mode, serial))
    expect(request).toMatchObject({ port: '8788', deviceName: 'watch', tunnelCode: '', ...expected })
    expect(request).not.toHaveProperty('bindAll')
  })

  it('falls back to the recommended address and carries the enabled endpoints', () => {
    const state = stateWith([], 'lan')
    state.networkForm.selectedIP = ''
    state.wizard.configEntries.lan.url = 'http://10.1.1.5:8787/x'
    state.wizard.configEntries.public.enabled = true
    // The placeholder that the public field starts with is never sent.
    expect(currentBackendRequest(state).endpoints.map((e) => e.id)).toEqual(['lan'])
    state.wizard.configEntries.public.url = ' https://pub.example.test '
    state.wizard.configEntries.tunnel.enabled = true
    state.wizard.configEntries.tunnel.redeemedDomain = 'https://t.example.test'
    const request = currentBackendRequest(state)
    expect(request.selectedIP).toBe('10.1.1.5')
    expect(request.endpoints).toEqual([
      { id: 'lan', label: '局域网', url: 'http://10.1.1.5:8787', priority: 0 },
      { id: 'public', label: '公网', url: 'https://pub.example.test', priority: 1 },
      { id: 'managedTunnel', label: '托管隧道', url: 'https://t.example.test', priority: 2 },
    ])
  })
})

describe('local-service actions', () => {
  it('start reports running, a refusal and a failed call', async () => {
    const answers = [
      { state: 'running', running: true },
      { state: 'error', running: false, friendlyError: '端口被占用', message: 'x' },
      { state: 'error', running: false, message: '' },
    ]
    const { store } = createTestStore({ handlers: { StartBackendWithRequest: () => answers.shift() } })
    expect(await store.startBackendAction()).toMatchObject({ running: true })
    expect((await store.startBackendAction()).friendlyError).toBe('端口被占用')
    await store.startBackendAction()
    expect(notices(store)).toEqual(['启动本机服务失败：服务未启动', '启动本机服务失败：端口被占用', '已触发本机服务启动。'])

    const failing = createTestStore({ handlers: { StartBackendWithRequest: new Error('no binary') } })
    expect(await failing.store.startBackendAction()).toBeUndefined()
    expect(notices(failing.store)).toEqual(['启动本机服务失败：no binary'])
    expect(await failing.store.startBackendAction({ notifyFailure: false })).toBeUndefined()
    expect(notices(failing.store)).toHaveLength(1)
  })

  it('start merges its answer over a fresh snapshot', async () => {
    const { store, fake } = createTestStore({
      handlers: { StartBackendWithRequest: () => ({ running: true, state: 'running', message: '刚启动' }) },
    })
    await store.startBackendAction({ request: { mode: 'tunnel' } })
    expect(fake.calls[0].args[0]).toEqual({ mode: 'tunnel' })
    expect(fake.methods()).toEqual(['StartBackendWithRequest', 'GetSnapshot', 'GetBackendLogs', 'GetFloatingWidgetStatus'])
    expect(store.state.snapshot.backend).toMatchObject({ message: '刚启动', configuredListen: '127.0.0.1:8787' })
  })

  it('restart reports success and failure', async () => {
    const good = createTestStore()
    await good.store.restartBackendAction()
    expect(notices(good.store)).toEqual(['本机服务已重启。'])
    const bad = createTestStore({ handlers: { RestartBackendWithRequest: new Error('busy') } })
    await bad.store.restartBackendAction()
    expect(notices(bad.store)).toEqual(['重启本机服务失败：busy'])
  })

  it.each([
    ['healthy', () => healthyAnswer(), { ok: true, message: 'HTTP 200' }, '健康检查通过。', { ok: true, detail: 'HTTP 200' }],
    ['unhealthy', () => ({ ok: false, message: '' }), { ok: false, message: '已完成' }, '健康检查完成：服务不可达', { ok: false, detail: '本机服务未通过 /healthz' }],
    ['failed call', new Error('gone'), { ok: false, message: '检查失败' }, '健康检查失败：gone', { ok: false, detail: '健康检查失败：gone' }],
  ])('health check on demand: %s', async (_name, handler, result, notice, target) => {
    const { store } = createTestStore({ handlers: { CheckHealth: handler } })
    store.state.globalHealthSummary.targets.codex = { ok: true, detail: 'kept', source: 'Codex' }
    await store.runHealthCheckAction()
    expect(store.state.healthCheckResult).toEqual(result)
    expect(notices(store)).toEqual([notice])
    expect(store.state.globalHealthSummary.targets.backend).toEqual({ ...target, source: '本机服务' })
    expect(store.state.globalHealthSummary.targets.codex.detail).toBe('kept')
    expect(store.state.backendHealthCheckRunning).toBe(false)
  })

  it('health check on demand refuses to run twice', async () => {
    let release
    const { store } = createTestStore({ handlers: { CheckHealth: () => new Promise((r) => (release = () => r(healthyAnswer()))) } })
    const first = store.runHealthCheckAction()
    await store.runHealthCheckAction()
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
    store.state.snapshot = stopped
    await store.maybeAutoStartBackend()
    await store.maybeAutoStartBackend()
    expect(fake.methods()).toEqual(['StartBackend'])
    expect(store.state.notifications).toEqual([])

    const off = createTestStore({ world: { snapshot: stopped } })
    off.store.state.snapshot = stopped
    off.store.state.settingsPreferences.autoStartBackend = false
    await off.store.maybeAutoStartBackend()
    expect(off.fake.methods()).toEqual([])
  })
})
