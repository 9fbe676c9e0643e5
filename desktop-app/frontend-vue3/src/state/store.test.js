import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h } from 'vue'
import { appStoreKey, pageFromLocation, useAppStore } from './store.js'
import { STORAGE_KEYS } from './constants.js'
import { createTestStore, emulator, sampleInstaller, sampleSnapshot } from './testing/fakes.js'

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2025-01-06T09:30:00Z'))
})

afterEach(() => {
  vi.useRealTimers()
})

const LOADS = [
  'GetDesktopSettings',
  'GetFloatingWidgetStatus',
  'GetSnapshot',
  'GetBackendLogs',
  'GetInstallerStatus',
  'GetCodexHookStatus',
  'GetDesktopUpdateStatus',
  'GetDeveloperEnvironmentSnapshot',
]
const QUIET_PASS = [
  'GetSnapshot',
  'GetInstallerStatus',
  'GetSnapshot',
  'GetInstallerStatus',
  'GetDeveloperEnvironmentSnapshot',
  'GetFloatingWidgetStatus',
]

describe('start-up', () => {
  it('subscribes, loads and passes in order on a healthy machine', async () => {
    const { store, fake } = createTestStore()
    await store.bootstrap()
    expect(fake.log).toEqual(['on:desktop-update-progress', 'on:desktop-state-changed', ...LOADS, ...QUIET_PASS])
    expect(store.state.globalHealthSummary.lastCheckedAt).toBe('2025-01-06T09:30:00.000Z')
  })

  it('starts a stopped service once through StartBackend when the preference is on', async () => {
    const stopped = sampleSnapshot()
    stopped.backend = { state: 'missing', message: '未启动', running: false }
    const { store, fake } = createTestStore({ world: { snapshot: stopped } })
    await store.bootstrap()
    expect(fake.methods()).toEqual([...LOADS, 'StartBackend', 'GetSnapshot', 'GetBackendLogs', ...QUIET_PASS])
    expect(store.state.backendAutoStartAttempted).toBe(true)
    expect(store.live.backendHealthy).toBe(true)
  })

  it('lets the first pass start a stopped service when the preference is off', async () => {
    const stopped = sampleSnapshot()
    stopped.backend = { state: 'missing', message: '未启动', running: false }
    const { store, fake } = createTestStore({
      world: { snapshot: stopped, settings: { autoStartBackend: false, floatingWidgetEnabled: false } },
    })
    await store.bootstrap()
    expect(fake.methods()).toEqual([
      ...LOADS,
      'GetSnapshot',
      'GetInstallerStatus',
      'GetSnapshot',
      'GetInstallerStatus',
      'StartBackendWithRequest',
      'GetSnapshot',
      'GetBackendLogs',
      'GetFloatingWidgetStatus',
      'GetSnapshot',
      'GetDeveloperEnvironmentSnapshot',
      'GetFloatingWidgetStatus',
    ])
    expect(store.state.settingsPreferences.autoStartBackend).toBe(false)
    // A start inside the pass is silent.
    expect(store.state.notifications.filter((n) => n.title === '提示')).toEqual([])
  })

  it('runs once however often it is asked, and the health timer ticks every 15 seconds', async () => {
    const { store, fake } = createTestStore()
    await Promise.all([store.bootstrap(), store.bootstrap()])
    expect(fake.listenerCount('desktop-state-changed')).toBe(1)
    fake.resetLog()
    await vi.advanceTimersByTimeAsync(14999)
    expect(fake.methods()).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(fake.methods()).toEqual(QUIET_PASS)
  })

  it('falls back for every load the program cannot answer', async () => {
    // A program whose back-ends have not landed: every method is unknown.
    const unknown = {}
    for (const method of [...LOADS, 'GetDesktopUpdateStatus', 'EnsureRuntimeDependencies', 'StartBackend', 'StartBackendWithRequest']) {
      unknown[method] = undefined
    }
    const { store } = createTestStore({ handlers: unknown })
    await store.bootstrap()
    const state = store.state
    expect(state.snapshot.backend.message).toBe('读取桌面状态失败：unknown method GetSnapshot')
    expect(state.snapshot.productVersion).toBe('dev')
    expect(state.installerState.adb).toEqual({ available: false, message: '未检测到 ADB' })
    expect(state.backendLogs).toEqual([])
    expect(state.codexHookState.installed).toBe(false)
    expect(state.codexHookState.message).toBe('读取 Codex hooks 状态失败：unknown method GetCodexHookStatus')
    expect(state.floatingWidget.message).toBe('读取悬浮球状态失败：unknown method GetFloatingWidgetStatus')
    expect(state.desktopUpdateStatus).toBeNull()
    // The settings keep the UI's own values.
    expect(state.settingsPreferences.autoStartBackend).toBe(true)
    const titles = state.notifications.map((n) => n.title)
    expect(titles).toContain('开发环境状态读取失败')
    expect(titles).toContain('全局健康检查失败')
    expect(store.live.backendHealthy).toBe(false)
  })
})

describe('page from the address', () => {
  it.each([
    [{ search: '?page=logs', hash: '' }, 'logs'],
    [{ search: '', hash: '#settings' }, 'settings'],
    [{ search: '?page=watch', hash: '#settings' }, 'watch'],
    [{ search: '?page=bogus', hash: '' }, null],
    [{ search: '', hash: '#nothing' }, null],
    [{ search: '', hash: '' }, null],
  ])('%o opens %s', (location, page) => {
    expect(pageFromLocation(location)).toBe(page)
  })

  it('starts on the named page, else on the install wizard', async () => {
    const named = createTestStore({ location: { search: '', hash: '#settings' } })
    await named.store.bootstrap()
    expect(named.store.state.currentPage).toBe('settings')
    const other = createTestStore({ location: { search: '?page=danger', hash: '' } })
    await other.store.bootstrap()
    expect(other.store.state.currentPage).toBe('install')
  })
})

describe('browser storage at start-up', () => {
  const cases = [
    ['theme missing', {}, (s) => expect(s.theme).toBe('dark')],
    ['theme light', { [STORAGE_KEYS.theme]: 'light' }, (s) => expect(s.theme).toBe('light')],
    ['theme blue', { [STORAGE_KEYS.theme]: 'blue' }, (s) => expect(s.theme).toBe('dark')],
    ['theme quoted', { [STORAGE_KEYS.theme]: '"light"' }, (s) => expect(s.theme).toBe('dark')],
    [
      'preferences missing',
      {},
      (s) => expect(s.settingsPreferences).toMatchObject({ developerLogs: true, showRawCommandOutput: false }),
    ],
    [
      'preferences malformed',
      { [STORAGE_KEYS.settingsPreferences]: '{not json' },
      (s) => expect(s.settingsPreferences).toMatchObject({ launchAtLogin: true, showRawCommandOutput: false }),
    ],
    [
      'preferences valid, partial, with an extra key and a wrong type',
      {
        [STORAGE_KEYS.settingsPreferences]: JSON.stringify({
          launchAtLogin: false,
          showRawCommandOutput: true,
          useSystemAdb: 'no',
          somethingElse: true,
        }),
      },
      (s) => {
        expect(s.settingsPreferences).toMatchObject({
          launchAtLogin: false,
          showRawCommandOutput: true,
          useSystemAdb: true,
          developerLogs: true,
        })
        expect(s.settingsPreferences).not.toHaveProperty('somethingElse')
        expect(Object.keys(s.settingsPreferences)).toHaveLength(11)
      },
    ],
    [
      'developer form missing',
      {},
      (s) => expect(s.developerForm).toMatchObject({ deviceName: 'watch', repoPath: '/repos/dev', mode: 'workspace' }),
    ],
    [
      'developer form malformed',
      { [STORAGE_KEYS.developerEnvironment]: '[1,2]' },
      (s) => expect(s.developerForm).toMatchObject({ deviceName: 'watch', managedTunnelEnabled: false }),
    ],
    [
      'developer form valid with an extra key and a stale tunnel code',
      {
        [STORAGE_KEYS.developerEnvironment]: JSON.stringify({
          enabled: 'yes',
          managedTunnelEnabled: true,
          mode: '  ',
          repoPath: ' /repos/saved ',
          deviceName: '',
          devBaseUrl: ' http://example.test:9000 ',
          accessMode: 'custom',
          tunnelCode: 'LS-SECRET-1',
          extra: 1,
        }),
      },
      (s) => {
        // The desktop settings' developer part is applied after the saved form;
        // its switches are the program's and win.
        expect(s.developerForm).toMatchObject({
          managedTunnelEnabled: false,
          repoPath: '/repos/dev',
          mode: 'workspace',
          deviceName: 'watch',
          devBaseUrl: 'http://example.test:9000',
          accessMode: 'custom',
          tunnelCode: '',
        })
        expect(s.developerForm).not.toHaveProperty('extra')
      },
    ],
    [
      'install network missing',
      {},
      (s) => {
        expect(s.networkMode).toBe('lan')
        expect(s.wizard.configEntries.lan.url).toBe('http://10.1.1.5:8787')
      },
    ],
    [
      'install network malformed',
      { [STORAGE_KEYS.installNetwork]: 'lan' },
      (s) => expect(s.wizard.configEntries.public.enabled).toBe(false),
    ],
    [
      'install network valid with an extra key',
      {
        [STORAGE_KEYS.installNetwork]: JSON.stringify({
          networkMode: 'public',
          networkForm: { customUrl: ' https://watch.example.test ', port: '  ' },
          configEntries: {
            public: { enabled: true, url: 'https://watch.example.test', validation: 'checking', message: '正在检查 公网 /healthz' },
            tunnel: { enabled: true, code: 'LS-OLD-CODE', redeemedDomain: '', validation: 'pending', message: '' },
            bogus: { enabled: true },
          },
          extra: true,
        }),
      },
      (s) => {
        expect(s.networkMode).toBe('public')
        expect(s.networkForm.customUrl).toBe('https://watch.example.test')
        expect(s.networkForm.port).toBe('8787')
        expect(s.wizard.configEntries.public).toEqual({
          enabled: true,
          url: 'https://watch.example.test',
          validation: 'idle',
          message: '等待校验',
          lastCheckedURL: '',
        })
        expect(s.wizard.configEntries.tunnel.code).toBe('')
        expect(s.wizard.configEntries.tunnel.enabled).toBe(true)
        expect(s.wizard.configEntries).not.toHaveProperty('bogus')
      },
    ],
  ]

  it.each(cases)('%s', async (_name, items, check) => {
    const { store } = createTestStore({
      storage: items,
      world: {
        settings: { autoStartBackend: true, developerEnvironment: { repoPath: '/repos/dev' } },
      },
    })
    // The desktop settings carry a repository; the saved form's wins only where the
    // settings are blank, so the developer rows above check the merge order too.
    await store.bootstrap()
    check(store.state)
  })

  it('survives a storage that throws on every access', async () => {
    const throwing = {
      getItem() {
        throw new Error('denied')
      },
      setItem() {
        throw new Error('denied')
      },
    }
    const { createAppStore } = await import('./store.js')
    const { createFakeBridge } = await import('./testing/fakes.js')
    const fake = createFakeBridge()
    const store = createAppStore({ bridge: fake.bridge, storage: throwing, location: { search: '', hash: '' } })
    await store.bootstrap()
    store.setTheme('light')
    expect(store.state.theme).toBe('light')
  })
})

describe('what is written to storage', () => {
  it('stores theme and preferences, and applied desktop settings', async () => {
    const { store, memory } = createTestStore({ world: { settings: { autoStartBackend: false } } })
    await store.bootstrap()
    expect(JSON.parse(memory.getItem(STORAGE_KEYS.settingsPreferences)).autoStartBackend).toBe(false)
    store.toggleTheme()
    expect(memory.getItem(STORAGE_KEYS.theme)).toBe('light')
    store.setTheme('purple')
    expect(store.state.theme).toBe('dark')
    expect(memory.getItem(STORAGE_KEYS.theme)).toBe('dark')
  })

  it('never writes a configuration code', async () => {
    const { store, memory } = createTestStore()
    await store.bootstrap()
    store.state.developerForm.tunnelCode = 'LS-DEV-SECRET'
    store.state.wizard.configEntries.tunnel.code = 'LS-TUNNEL-SECRET'
    store.state.networkForm.tunnelCode = 'LS-NET-SECRET'
    store.saveDeveloperForm()
    store.saveInstallNetwork()
    store.savePreferences()
    store.setTheme('light')
    const everything = [...memory.items.values()].join('\n')
    expect(everything).not.toContain('SECRET')
    expect(memory.items.has(STORAGE_KEYS.developerEnvironment)).toBe(true)
    expect(memory.items.has(STORAGE_KEYS.installNetwork)).toBe(true)
    // The codes stay in memory for the page that is open.
    expect(store.state.developerForm.tunnelCode).toBe('LS-DEV-SECRET')
    expect(store.state.wizard.configEntries.tunnel.code).toBe('LS-TUNNEL-SECRET')
  })

  it('reads back what it wrote', async () => {
    const first = createTestStore()
    await first.store.bootstrap()
    first.store.state.networkMode = 'public'
    first.store.state.networkForm.customUrl = 'https://mine.example.test'
    first.store.state.wizard.configEntries.public.enabled = true
    first.store.state.wizard.configEntries.public.url = 'https://mine.example.test'
    first.store.state.developerForm.accessMode = 'custom'
    first.store.state.developerForm.devBaseUrl = 'http://dev.example.test:9999'
    first.store.saveInstallNetwork()
    first.store.saveDeveloperForm()
    const stored = Object.fromEntries(first.memory.items)

    const second = createTestStore({ storage: stored })
    await second.store.bootstrap()
    expect(second.store.state.networkMode).toBe('public')
    expect(second.store.state.wizard.configEntries.public.url).toBe('https://mine.example.test')
    expect(second.store.state.developerForm.devBaseUrl).toBe('http://dev.example.test:9999')
    expect(second.store.state.developerForm.accessMode).toBe('custom')
  })
})

describe('hydration of the network address', () => {
  it('replaces the fallback address and an address the snapshot no longer lists', async () => {
    const { store } = createTestStore()
    await store.bootstrap()
    expect(store.state.networkForm.selectedIP).toBe('10.1.1.5')
    store.state.networkForm.selectedIP = '10.9.9.9'
    await store.loadSnapshot()
    expect(store.state.networkForm.selectedIP).toBe('10.9.9.9')
    store.state.networkForm.selectedIP = '172.16.0.1'
    await store.loadSnapshot()
    expect(store.state.networkForm.selectedIP).toBe('10.1.1.5')
    expect(store.state.networkForm.interfaceLabel).toBe('Wi-Fi (en0) · 10.1.1.5')
  })
})

describe('events', () => {
  it('keeps update progress and turns a message into the update status', async () => {
    const { store, fake } = createTestStore()
    await store.bootstrap()
    fake.emit('desktop-update-progress', { phase: '', message: '', percent: 5 })
    expect(store.state.desktopUpdateProgress).toEqual({ phase: '', message: '', percent: 5 })
    expect(store.state.desktopUpdateStatus).toBeNull()
    fake.emit('desktop-update-progress', { phase: '', message: '正在下载', percent: 40 })
    expect(store.state.desktopUpdateStatus).toEqual({ phase: 'downloading', message: '正在下载', at: '2025-01-06T09:30:00.000Z' })
    fake.emit('desktop-update-progress', { phase: 'verifying', message: '正在校验' })
    expect(store.state.desktopUpdateStatus.phase).toBe('verifying')
  })

  it('reloads settings and refreshes everything when the desktop state changes', async () => {
    const { store, fake } = createTestStore()
    await store.bootstrap()
    fake.resetLog()
    fake.world.settings = { autoStartBackend: false, floatingWidgetEnabled: false, developerEnvironment: { enabled: true, baseUrl: 'http://10.0.2.2:18787/' } }
    fake.emit('desktop-state-changed', 'backend-started')
    await vi.advanceTimersByTimeAsync(0)
    expect(fake.methods()).toEqual([
      'GetDesktopSettings',
      'GetSnapshot',
      'GetBackendLogs',
      'GetInstallerStatus',
      'GetCodexHookStatus',
      'GetFloatingWidgetStatus',
      'GetDeveloperEnvironmentSnapshot',
    ])
    expect(store.state.settingsPreferences.autoStartBackend).toBe(false)
    expect(store.state.floatingWidget.enabled).toBe(true) // the widget status answer wins afterwards
    expect(store.state.developerForm.accessMode).toBe('emulator')
  })

  it('keeps its own settings when they cannot be reloaded, and still refreshes', async () => {
    let settingsFail = false
    const { store, fake, memory } = createTestStore({
      world: {
        settings: { autoStartBackend: false, floatingWidgetEnabled: false, developerEnvironment: { repoPath: '/repos/dev', managedTunnelEnabled: true } },
      },
      handlers: {
        GetDesktopSettings: () => {
          if (settingsFail) throw new Error('settings unreadable')
          return JSON.parse(JSON.stringify(fake.world.settings))
        },
        GetFloatingWidgetStatus: () => ({ running: false, restartAttempts: 0, message: '' }),
      },
    })
    await store.bootstrap()
    expect(store.state.settingsPreferences.autoStartBackend).toBe(false)
    settingsFail = true
    fake.resetLog()
    fake.emit('desktop-state-changed', 'widget-changed')
    await vi.advanceTimersByTimeAsync(0)
    expect(fake.methods()[0]).toBe('GetDesktopSettings')
    expect(fake.methods()).toContain('GetSnapshot')
    // Not the defaults: the values the page already had.
    expect(store.state.settingsPreferences.autoStartBackend).toBe(false)
    expect(JSON.parse(memory.getItem(STORAGE_KEYS.settingsPreferences)).autoStartBackend).toBe(false)
    expect(store.state.floatingWidget.enabled).toBe(false)
    expect(store.state.developerForm).toMatchObject({ repoPath: '/repos/dev', managedTunnelEnabled: true })
  })
})

describe('desktop update status at start-up', () => {
  it.each([
    ['no phase', () => ({ phase: '', message: '无' }), null],
    ['a phase', () => ({ phase: 'failed', message: '更新失败', version: '0.3.0' }), { phase: 'failed', message: '更新失败', version: '0.3.0' }],
    ['a failed call', new Error('boom'), null],
  ])('%s', async (_name, handler, expected) => {
    const { store } = createTestStore({ handlers: { GetDesktopUpdateStatus: handler } })
    await store.bootstrap()
    expect(store.state.desktopUpdateStatus).toEqual(expected)
  })
})

describe('copy tip', () => {
  it('shows the tip for 1.2 seconds; a newer copy moves and restarts it', async () => {
    const { store, fake } = createTestStore()
    expect(await store.copyText('abc', 'first')).toBe(true)
    expect(fake.copied).toEqual(['abc'])
    expect(store.copyFeedbackActive('first')).toBe(true)
    vi.advanceTimersByTime(1000)
    await store.copyText('def', 'second')
    expect(store.copyFeedbackActive('first')).toBe(false)
    expect(store.copyFeedbackActive('second')).toBe(true)
    vi.advanceTimersByTime(1000)
    expect(store.copyFeedbackActive('second')).toBe(true)
    vi.advanceTimersByTime(200)
    expect(store.copyFeedbackActive('second')).toBe(false)
    expect(store.state.copiedText).toBe('def')
  })

  it('reports a failed write', async () => {
    const { store, fake } = createTestStore()
    fake.failCopies(new Error('denied'))
    expect(await store.copyText('abc', 'k')).toBe(false)
    expect(store.copyFeedbackActive('k')).toBe(false)
    expect(store.state.notifications[0]).toMatchObject({ title: '提示', detail: '复制失败，请手动复制。' })
  })
})

describe('tunnel expiry notice', () => {
  it('is shown once per expired token and forgotten when the token is fine again', () => {
    const { store } = createTestStore()
    const expire = (version) => {
      store.state.snapshot.tunnel = { tokenExpired: true, tunnelId: 't1', tokenVersion: version, message: '已失效' }
    }
    const count = () =>
      store.state.notifications.filter((n) => n.detail === '远程访问隧道已失效，请联系管理员重新绑定设备。').length
    expire(3)
    store.showTunnelExpiryNotice()
    expect(store.state.tunnelExpiryNoticeKey).toBe('t1:3:已失效')
    expect(count()).toBe(1)
    store.state.notifications[0].read = true
    store.showTunnelExpiryNotice()
    expect(store.state.notifications[0].read).toBe(true)
    store.state.snapshot.tunnel = { tokenExpired: false }
    store.showTunnelExpiryNotice()
    expect(store.state.tunnelExpiryNoticeKey).toBe('')
    expire(3)
    store.showTunnelExpiryNotice()
    expect(store.state.notifications[0].read).toBe(false)
  })
})

describe('installer progress timer', () => {
  function downloading() {
    return sampleInstaller({
      runtime: { resources: { platformTools: { kind: 'platformTools', phase: 'downloading', ready: false } } },
    })
  }

  it('runs one timer while a resource is prepared and stops when it is ready', async () => {
    const { store, fake } = createTestStore({ world: { installer: downloading() } })
    await store.loadInstallerState()
    store.syncWizardWithInstallerState()
    store.syncWizardWithInstallerState()
    store.syncWizardWithInstallerState()
    expect(store.installerProgressTimerActive()).toBe(true)
    fake.resetLog()
    await vi.advanceTimersByTimeAsync(1000)
    expect(fake.methods()).toEqual(['GetInstallerStatus'])
    await vi.advanceTimersByTimeAsync(2000)
    expect(fake.methods()).toEqual(['GetInstallerStatus', 'GetInstallerStatus', 'GetInstallerStatus'])

    fake.world.installer.runtime.resources.platformTools = { kind: 'platformTools', phase: 'ready', ready: true }
    await vi.advanceTimersByTimeAsync(1000)
    expect(store.installerProgressTimerActive()).toBe(false)
    fake.resetLog()
    await vi.advanceTimersByTimeAsync(5000)
    expect(fake.methods()).toEqual([])
  })

  it('follows every installer load, also the plain loads of a health pass', async () => {
    // adb and the package are there, so the pass asks for no resources and brings
    // nothing in line; a newer package is still being downloaded meanwhile.
    const installer = sampleInstaller({
      runtime: { resources: { watchApk: { kind: 'watchApk', phase: 'downloading', ready: false } } },
    })
    const { store, fake } = createTestStore({ world: { installer } })
    await store.runGlobalHealthCheck(false)
    expect(fake.methods()).not.toContain('EnsureRuntimeDependencies')
    expect(store.installerProgressTimerActive()).toBe(true)

    fake.world.installer.runtime.resources.watchApk = { kind: 'watchApk', phase: 'ready', ready: true }
    await store.loadInstallerState()
    expect(store.installerProgressTimerActive()).toBe(false)
    fake.resetLog()
    await vi.advanceTimersByTimeAsync(3000)
    expect(fake.methods()).toEqual([])
  })

  it('does not start for a resource in error or an idle installer', async () => {
    for (const resource of [{ phase: 'error', ready: false }, { phase: 'ready', ready: true }]) {
      const { store } = createTestStore({
        world: { installer: sampleInstaller({ runtime: { resources: { watchApk: resource } } }) },
      })
      await store.loadInstallerState()
      store.syncWizardWithInstallerState()
      expect(store.installerProgressTimerActive()).toBe(false)
    }
  })

  it('does not stack calls behind a slow answer', async () => {
    const status = downloading()
    let answers = 0
    const pending = []
    const { store, fake } = createTestStore({
      handlers: {
        GetInstallerStatus: () => {
          answers += 1
          if (answers === 1) return status
          // Later answers wait until the test releases them.
          return new Promise((resolve) => pending.push(() => resolve(status)))
        },
      },
    })
    await store.loadInstallerState()
    store.syncWizardWithInstallerState()
    fake.resetLog()
    await vi.advanceTimersByTimeAsync(3500)
    expect(fake.methods()).toEqual(['GetInstallerStatus'])
    pending.shift()()
    await vi.advanceTimersByTimeAsync(500)
    expect(fake.methods()).toEqual(['GetInstallerStatus', 'GetInstallerStatus'])
  })
})

describe('useAppStore', () => {
  it('fails without a provided store and returns the provided one', () => {
    const run = (provide) => {
      let result
      const app = createApp({
        setup() {
          try {
            result = useAppStore()
          } catch (err) {
            result = err
          }
          return () => h('div')
        },
      })
      if (provide) app.provide(appStoreKey, provide)
      app.mount(document.createElement('div'))
      app.unmount()
      return result
    }
    expect(run(null)).toEqual(new Error('LarkSpindle store 未初始化'))
    const { store } = createTestStore()
    expect(run(store)).toBe(store)
  })
})

describe('derived values', () => {
  it('reads the emulator rule into the watch API and the skip case into the installer', async () => {
    const { store } = createTestStore({ world: { installer: sampleInstaller({ devices: [emulator('emulator-5556', '10.0.3.2')] }) } })
    await store.bootstrap()
    expect(store.selectedDevice.serial).toBe('emulator-5556')
    expect(store.currentApi).toBe('http://10.1.1.5:8787')
    expect(store.watchApi).toBe('http://10.0.3.2:8787')
    expect(store.currentWizardStage.id).toBe('prepare')
  })
})
