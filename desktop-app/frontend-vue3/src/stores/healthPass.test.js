import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { healthNotificationChanges } from './healthPass.js'
import { createTestStore, notices, sampleInstaller, sampleSnapshot } from './testing/fakes.js'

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

describe('health pass', () => {
  it('by hand prepares the resources, restarts an unhealthy service and probes the enabled entries', async () => {
    const snapshot = unhealthySnapshot()
    snapshot.tunnel.publicBaseUrl = 'https://t.example.test'
    const { store, fake } = createTestStore({ world: { snapshot } })
    store.service.state.snapshot = snapshot
    store.installer.syncInstallConfigEntries()
    const entries = store.installer.state.wizard.configEntries
    entries.public.enabled = true
    entries.public.url = 'https://pub.example.test'
    entries.tunnel.enabled = true

    await store.health.runGlobalHealthCheck(true)

    // A pass by hand always asks for the resources; the service runs, so it is
    // restarted (never started); the developer environment is only read.
    expect(fake.count('EnsureRuntimeDependencies')).toBe(1)
    expect(fake.count('StartBackendWithRequest')).toBe(0)
    expect(fake.count('EnsureDeveloperEnvironment')).toBe(0)
    expect(store.developer.state.developerSnapshot.status.message).toBe('开发环境未运行')
    expect(store.widget.state.floatingWidget.checkedAt).toBe('2025-01-06T09:30:00.000Z')
    const byMethod = (m) => fake.calls.filter((c) => c.method === m).map((c) => c.args[0])
    expect(byMethod('RestartBackendWithRequest')[0]).toMatchObject({ mode: 'lan', selectedIP: '10.1.1.5', port: '8787' })
    expect(byMethod('CheckHealthWithRequest').map((r) => [r.mode, r.customURL, r.port])).toEqual([
      ['public', 'https://pub.example.test', '8787'],
      ['tunnel', '', '8787'],
    ])
    expect(store.health.topbarItems.map((chip) => [chip.id, chip.ok])).toEqual([
      ['codex', true],
      ['backend', true],
      ['resources', true],
      ['public', true],
      ['tunnel', true],
    ])
    expect(store.health.state.globalHealthSummary).toMatchObject({ checking: false, lastCheckedAt: '2025-01-06T09:30:00.000Z' })
    expect(store.health.state.globalHealthRunning).toBe(false)
    expect(notices(store)).toEqual(['已完成健康检查。'])
  })

  it.each([
    ['adb missing', { installer: sampleInstaller({ adb: { available: false } }) }, true],
    ['package missing', { installer: sampleInstaller({ apk: { available: false } }) }, true],
    ['no cloudflared yet', { snapshot: sampleSnapshot({ tunnel: { state: 'unconfigured' } }) }, true],
    ['everything present', {}, false],
  ])('asks for runtime resources on a timed pass: %s', async (_name, world, expected) => {
    const { store, fake } = createTestStore({ world })
    await store.health.runGlobalHealthCheck(false)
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
    store.developer.state.developerSnapshot = developer
    await store.health.runGlobalHealthCheck(false)
    expect(fake.methods()).toContain('EnsureDeveloperEnvironment')
    expect(fake.methods()).not.toContain('GetDeveloperEnvironmentSnapshot')
    expect(store.health.topbarItems.map((chip) => chip.id)).toContain('developer')
    expect(store.health.state.globalHealthSummary.targets.developer).toEqual({ ok: true, detail: '开发环境运行中', source: '开发环境' })
  })

  it('builds all seven targets and their chips, with the fallback details of silent failures', async () => {
    const snapshot = sampleSnapshot()
    snapshot.tunnel.publicBaseUrl = 'https://t.example.test'
    const developer = {
      repositories: [],
      status: { state: 'running', running: true, message: '', lastHealth: { ok: false } },
      tunnel: { running: false, configured: false, message: '' },
      logs: [],
    }
    const { store } = createTestStore({
      world: { snapshot, developer, installer: sampleInstaller({ adb: { available: false } }) },
      handlers: { CheckHealthWithRequest: () => ({ ok: false, message: '' }) },
    })
    store.service.state.snapshot = snapshot
    store.developer.state.developerSnapshot = developer
    store.developer.state.developerForm.managedTunnelEnabled = true
    store.installer.syncInstallConfigEntries()
    const entries = store.installer.state.wizard.configEntries
    Object.assign(entries.public, { enabled: true, url: 'https://pub.example.test' })
    entries.tunnel.enabled = true

    await store.health.runGlobalHealthCheck(false)

    expect(JSON.stringify(store.health.state.globalHealthSummary.targets)).toBe(
      JSON.stringify({
        codex: { ok: true, detail: 'Codex 正常', source: 'Codex' },
        backend: { ok: true, detail: '127.0.0.1:8787', source: '本机服务' },
        resources: { ok: false, detail: '存在缺失的运行时依赖', source: '安装资源' },
        developer: { ok: false, detail: '开发环境未就绪', source: '开发环境' },
        developerTunnel: { ok: false, detail: '开发隧道未就绪', source: '开发隧道' },
        publicEntry: { ok: false, detail: '公网入口未通过检查', source: '公网入口' },
        tunnelEntry: { ok: false, detail: '托管隧道未通过检查', source: '托管隧道' },
      }),
    )
    expect(store.health.topbarItems).toEqual([
      { id: 'codex', icon: 'Terminal', label: 'Codex', ok: true },
      { id: 'backend', icon: 'Server', label: '本机服务', ok: true },
      { id: 'resources', icon: 'PackageCheck', label: '安装资源', ok: false },
      { id: 'developer', icon: 'Wand2', label: '开发环境', ok: false },
      { id: 'developerTunnel', icon: 'Cloud', label: '开发隧道', ok: false },
      { id: 'public', icon: 'Globe2', label: '公网入口', ok: false },
      { id: 'tunnel', icon: 'Cloud', label: '托管隧道', ok: false },
    ])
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
    const first = store.health.runGlobalHealthCheck(false)
    expect(store.health.state.globalHealthSummary.checking).toBe(true)
    await store.health.runGlobalHealthCheck(true)
    await store.health.runGlobalHealthCheck(false)
    expect(fake.methods()).toEqual(['GetSnapshot'])
    expect(notices(store)).toEqual(['正在执行健康检查，请稍候。'])
    // The timer does not start another one either.
    await vi.advanceTimersByTimeAsync(0)
    release()
    await first
    expect(store.health.state.globalHealthRunning).toBe(false)
  })

  it('keeps the previous targets when a pass fails', async () => {
    const { store, fake } = createTestStore({ handlers: { EnsureRuntimeDependencies: new Error('boom') } })
    await store.health.runGlobalHealthCheck(false)
    const good = JSON.parse(JSON.stringify(store.health.state.globalHealthSummary))
    expect(good.targets.backend.ok).toBe(true)
    // The service is now unhealthy, but the manual pass fails at the runtime resources.
    fake.world.snapshot = unhealthySnapshot()
    vi.setSystemTime(new Date('2025-01-06T09:45:00Z'))
    await store.health.runGlobalHealthCheck(true)
    expect(store.health.state.globalHealthSummary).toEqual(good)
    expect(store.health.state.globalHealthRunning).toBe(false)
    expect(store.notifications.state.notifications.find((n) => n.title === '全局健康检查失败')).toMatchObject({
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
    store.installer.state.wizard.configEntries.public.enabled = true
    store.installer.state.wizard.configEntries.public.url = 'https://pub.example.test'
    await store.health.runGlobalHealthCheck(false)
    expect(store.health.state.globalHealthSummary.lastCheckedAt).toBe('')
    expect(store.notifications.state.notifications.map((n) => n.title)).toEqual(['全局健康检查失败'])
    expect(notices(store)).toEqual([])
  })
})

describe('the timer', () => {
  // The page's visibility as the window sets it: shown, or closed to the tray.
  function fakeVisibility() {
    const listeners = []
    const page = { hidden: false }
    return {
      page,
      visibility: { hidden: () => page.hidden, onChange: (fn) => listeners.push(fn) },
      set(hidden) {
        page.hidden = hidden
        for (const fn of listeners) fn()
      },
    }
  }
  const stopped = () => {
    const snapshot = sampleSnapshot()
    snapshot.backend = { state: 'missing', message: '未启动', running: false }
    return snapshot
  }

  it('finds a dead service within one interval while the page shows, and runs nothing while it is hidden', async () => {
    const v = fakeVisibility()
    const { store, fake } = createTestStore({ visibility: v.visibility })
    store.health.startHealthTimer()
    await vi.advanceTimersByTimeAsync(15000)
    expect(fake.count('GetSnapshot')).toBeGreaterThan(0)
    expect(fake.count('StartBackendWithRequest')).toBe(0)

    fake.world.snapshot = stopped()
    await vi.advanceTimersByTimeAsync(15000)
    expect(fake.count('StartBackendWithRequest')).toBe(1)

    // Closed to the tray: ticks come and go without a call, whatever happens.
    v.set(true)
    fake.resetLog()
    fake.world.snapshot = stopped()
    await vi.advanceTimersByTimeAsync(60000)
    expect(fake.calls).toEqual([])

    // Shown again: the missed pass runs at once (one, not one per missed
    // tick), then the ticks go on as before.
    v.set(false)
    await vi.advanceTimersByTimeAsync(0)
    expect(fake.count('StartBackendWithRequest')).toBe(1)
    fake.resetLog()
    await vi.advanceTimersByTimeAsync(14999)
    expect(fake.calls).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(fake.count('GetSnapshot')).toBeGreaterThan(0)
  })

  it('runs no extra pass on showing again when no tick fell while hidden', async () => {
    const v = fakeVisibility()
    const { store, fake } = createTestStore({ visibility: v.visibility })
    store.health.startHealthTimer()
    v.set(true)
    await vi.advanceTimersByTimeAsync(10000)
    v.set(false)
    await vi.advanceTimersByTimeAsync(0)
    expect(fake.calls).toEqual([])
  })

  it('keeps what the page shows when a pass brings nothing new', async () => {
    const { store } = createTestStore()
    await store.health.runGlobalHealthCheck(false)
    const seen = {
      targets: store.health.state.globalHealthSummary.targets,
      snapshot: store.service.state.snapshot,
      installer: store.installer.state.installerState,
      developer: store.developer.state.developerSnapshot,
      chips: store.health.topbarItems,
    }
    vi.setSystemTime(new Date('2025-01-06T09:30:15Z'))
    await store.health.runGlobalHealthCheck(false)
    expect(store.health.state.globalHealthSummary.targets).toBe(seen.targets)
    expect(store.service.state.snapshot).toBe(seen.snapshot)
    expect(store.installer.state.installerState).toBe(seen.installer)
    expect(store.developer.state.developerSnapshot).toBe(seen.developer)
    expect(store.health.topbarItems).toBe(seen.chips)
    expect(store.health.state.globalHealthSummary.lastCheckedAt).toBe('2025-01-06T09:30:15.000Z')
  })
})

describe('a start inside the pass that fails', () => {
  it.each([
    ['a failed call', new Error('no binary')],
    ['a refused start', () => ({ state: 'error', running: false, friendlyError: '端口被占用' })],
  ])('%s is silent and the pass goes on', async (_name, handler) => {
    const stopped = sampleSnapshot()
    stopped.backend = { state: 'missing', message: '未启动', running: false }
    const { store, fake } = createTestStore({ world: { snapshot: stopped }, handlers: { StartBackendWithRequest: handler } })
    await store.health.runGlobalHealthCheck(false)
    expect(fake.count('StartBackendWithRequest')).toBe(1)
    // The pass went on to the developer environment and the widget, and ended with new targets.
    expect(fake.methods()).toContain('GetDeveloperEnvironmentSnapshot')
    expect(fake.methods()).toContain('GetFloatingWidgetStatus')
    expect(store.health.state.globalHealthSummary.lastCheckedAt).toBe('2025-01-06T09:30:00.000Z')
    expect(store.health.state.globalHealthSummary.targets.backend).toMatchObject({ ok: false, source: '本机服务' })
    expect(notices(store)).toEqual([])
    expect(store.notifications.state.notifications.map((n) => n.title)).toEqual(['本机服务状态异常'])
    expect(store.health.state.globalHealthRunning).toBe(false)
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
    await store.health.runGlobalHealthCheck(false)
    const codex = store.notifications.state.notifications.filter((n) => n.source === 'Codex')
    expect(codex.map((n) => [n.title, n.detail, n.level])).toEqual([['Codex状态异常', '未发现 Codex 目录', 'warning']])
    store.notifications.toggleNotificationPanel()
    await store.health.runGlobalHealthCheck(false)
    const again = store.notifications.state.notifications.filter((n) => n.source === 'Codex')
    expect(again).toHaveLength(1)
    // The same failure with the same detail is "same failure": nothing new and still read.
    expect(again[0].read).toBe(true)
  })

  it('reports a local service that goes down and recovers', async () => {
    const { store, fake } = createTestStore({
      handlers: { RestartBackendWithRequest: () => ({ state: 'running', running: true, lastHealth: { ok: false, message: 'HTTP 503' } }) },
    })
    await store.health.runGlobalHealthCheck(false)
    fake.world.snapshot = unhealthySnapshot()
    await store.health.runGlobalHealthCheck(false)
    expect(store.notifications.state.notifications[0]).toMatchObject({ title: '本机服务状态异常', level: 'warning', detail: '等待启动本机服务' })
    expect(store.notifications.state.notifications[0].key).toBe('health:backend:down:等待启动本机服务')
    fake.world.snapshot = sampleSnapshot()
    await store.health.runGlobalHealthCheck(false)
    expect(store.notifications.state.notifications[0]).toMatchObject({ title: '本机服务已恢复', level: 'success', source: '本机服务' })
    expect(store.notifications.unreadNotificationCount).toBe(2)
  })

  it('shows the public entry chip only after a pass with the entry enabled', async () => {
    const { store, fake } = createTestStore()
    store.installer.state.wizard.configEntries.public.enabled = true
    await store.health.runGlobalHealthCheck(false)
    // Enabled but still the placeholder: nothing to probe.
    expect(fake.methods()).not.toContain('CheckHealthWithRequest')
    store.installer.state.wizard.configEntries.public.url = 'https://pub.example.test'
    expect(store.health.topbarItems.map((c) => c.id)).not.toContain('public')
    await store.health.runGlobalHealthCheck(false)
    expect(store.health.topbarItems.map((c) => c.id)).toContain('public')
  })
})

describe("a stop by the user", () => {
  // The program's side: a stop by the user holds against "automatic" starts
  // until a start of the user's.
  function holdingProgram() {
    const handlers = {}
    const { store, fake } = createTestStore({ handlers })
    const stopped = () => ({
      state: 'missing',
      message: '本机服务已手动停止；从“控制”菜单、托盘或设置页启动后恢复运行。',
      running: false,
      stoppedByUser: true,
      lastHealth: { ok: true, message: 'HTTP 200' },
    })
    const start = (request) => {
      if (request?.automatic === true && fake.world.snapshot.backend.stoppedByUser) return { ...fake.world.snapshot.backend }
      fake.world.snapshot.backend = { state: 'running', running: true, configuredListen: '127.0.0.1:8787', lastHealth: { ok: true, message: 'HTTP 200' } }
      return { ...fake.world.snapshot.backend }
    }
    handlers.StartBackendWithRequest = start
    handlers.RestartBackendWithRequest = start
    handlers.StopBackend = () => {
      fake.world.snapshot.backend = stopped()
      return stopped()
    }
    return { store, fake, stop: () => handlers.StopBackend() }
  }
  const starts = (fake) => fake.calls.filter((c) => ['StartBackendWithRequest', 'RestartBackendWithRequest'].includes(c.method))

  it('holds through 60 s of timed passes; the page shows it at the menu event; the page starts it again', async () => {
    const { store, fake, stop } = holdingProgram()
    await store.bootstrap()
    expect(store.health.topbarItems.find((c) => c.id === 'backend').ok).toBe(true)

    // "停止本机服务" from the tray: the program stops and tells the page.
    stop()
    fake.resetLog()
    fake.emit('desktop-state-changed', 'status-item-backend-stopped')
    await vi.advanceTimersByTimeAsync(0)
    expect(store.health.topbarItems.find((c) => c.id === 'backend').ok).toBe(false)
    expect(store.service.live.backendHealthy).toBe(false)
    expect(store.service.live.backendStatusNote).toContain('本机服务已手动停止')

    await vi.advanceTimersByTimeAsync(60000)
    expect(fake.count('GetSnapshot')).toBeGreaterThanOrEqual(4 * 2)
    expect(starts(fake)).toEqual([])
    expect(fake.world.snapshot.backend.running).toBe(false)
    // A stop the user asked for is no fault: no warning in the bell.
    expect(store.notifications.state.notifications.filter((n) => n.source === '本机服务')).toEqual([])

    await store.service.userStartBackendAction()
    expect(starts(fake).map((c) => c.args[0].automatic)).toEqual([undefined])
    expect(fake.world.snapshot.backend.running).toBe(true)
    expect(store.health.topbarItems.find((c) => c.id === 'backend').ok).toBe(true)
  })

  it('marks the pass\'s own starts as automatic, and the page\'s stop holds like the menu\'s', async () => {
    const { store, fake } = holdingProgram()
    fake.world.snapshot.backend = { state: 'missing', running: false }
    await store.health.runGlobalHealthCheck(false)
    expect(starts(fake).map((c) => c.args[0].automatic)).toEqual([true])

    await store.service.stopBackendAction()
    expect(store.health.topbarItems.find((c) => c.id === 'backend').ok).toBe(false)
    fake.resetLog()
    await store.health.runGlobalHealthCheck(false)
    expect(starts(fake)).toEqual([])
    // A page opened again does not start it on its own either.
    store.service.state.backendAutoStartAttempted = false
    await store.service.maybeAutoStartBackend()
    expect(fake.count('StartBackend')).toBe(0)
  })
})
