import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h } from 'vue'
import { appStoreKey, pageFromLocation, useAppStore } from './app.js'
import { STORAGE_KEYS } from './constants.js'
import { accessModeOptions } from './developer.js'
import { watchTabs } from './watchViews.js'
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
  'GetLastUpdateCheck',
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

describe('a fresh page', () => {
  it('starts with these values before the first answer', () => {
    const { store } = createTestStore()
    expect(store.ui.state).toMatchObject({ currentPage: 'install', theme: 'dark', copiedText: '', copyFeedbackKey: '' })
    expect(store.settings.state).toMatchObject({
      settingsTab: 'general',
      codexHookState: { hooksPathLabel: '~/.codex/hooks.json', installed: false, message: '尚未检测 Codex hooks。' },
      codexHooksInstalling: false,
    })
    const widget = { enabled: false, running: false, restartAttempts: 0, message: '尚未读取悬浮球状态。' }
    expect(store.settings.state.codexHookState.reviewLocation).toBe('Codex App → 设置 → 钩子 → 来自用户配置')
    expect(store.widget.state.floatingWidget).toEqual({ ...widget, busy: false, repairing: false, refreshing: false, checkedAt: null })
    expect(store.service.state).toMatchObject({
      backendLogs: [],
      networkMode: 'lan',
      networkForm: { interfaceLabel: 'Wi-Fi (en0) - 192.168.31.12', selectedIP: '192.168.31.12', port: '8787', tunnelCode: '' },
      tunnelExpiryNoticeKey: '',
      backendAutoStartAttempted: false,
      backendHealthCheckRunning: false,
      healthCheckResult: null,
      pairingAction: { busy: false, scope: '' },
    })
    expect(store.installer.state).toMatchObject({
      watchTab: 'overview',
      watchForm: { deviceName: 'watch' },
      remoteBootstrapForm: { bootstrapCode: '', environment: 'beta', apiBase: '', tunnelCode: '', submitting: false, result: null },
      installForm: { pairIp: '', pairPort: '', pairingCode: '', connectIp: '', connectPort: '', useSeparateConnectIP: false },
      generatedBootstrap: null,
      installerRefreshRunning: false,
    })
    expect(store.installer.state.wizard).toMatchObject({
      currentStage: 'prepare',
      completedStages: [],
      maxUnlockedIndex: 0,
      error: null,
      lastRefreshLabel: '尚未刷新',
    })
    expect(store.developer.state).toMatchObject({
      developerRepositories: [],
      developerSnapshot: null,
      developerAction: { busy: false, targetEnabled: false },
      developerConfirmModalOpen: false,
    })
    const texts = { repoPath: '', hostAlias: '', devBaseUrl: '', deviceName: 'watch', tunnelCode: '' }
    const switches = { enabled: false, managedTunnelEnabled: false }
    expect(store.developer.state.developerForm).toEqual({ ...switches, ...texts, mode: 'workspace', accessMode: 'emulator' })
    expect(store.logs.state).toEqual({ logsTab: 'events', selectedLogSource: 'all', exporting: false, lastExport: null })
    expect(store.notifications.state).toEqual({ notificationCounter: 0, notifications: [], toasts: [], notificationPanelOpen: false })
    expect(store.update.state).toEqual({
      updateCheckRunning: false,
      desktopUpdateRunning: false,
      desktopUpdateProgress: null,
      desktopUpdateStatus: null,
      updateCheckResult: null,
    })
    expect(store.health.state).toMatchObject({ globalHealthRunning: false, globalHealthSummary: { checking: false, lastCheckedAt: '' } })
  })
})

describe('start-up', () => {
  it('subscribes, loads and passes in order on a healthy machine', async () => {
    const { store, fake } = createTestStore()
    await store.bootstrap()
    expect(fake.log).toEqual(['on:desktop-update-progress', 'on:desktop-state-changed', ...LOADS, ...QUIET_PASS])
    expect(store.health.state.globalHealthSummary.lastCheckedAt).toBe('2025-01-06T09:30:00.000Z')
  })

  it('starts a stopped service once through StartBackend when the preference is on', async () => {
    const stopped = sampleSnapshot()
    stopped.backend = { state: 'missing', message: '未启动', running: false }
    const { store, fake } = createTestStore({ world: { snapshot: stopped } })
    await store.bootstrap()
    // The automatic start ran; the pass then found the service running.
    expect(fake.count('StartBackend')).toBe(1)
    expect(fake.count('StartBackendWithRequest')).toBe(0)
    expect(fake.count('RestartBackendWithRequest')).toBe(0)
    expect(store.service.state.backendAutoStartAttempted).toBe(true)
    expect(store.service.live.backendHealthy).toBe(true)
    expect(store.service.state.backendLogs).toEqual([{ at: '2025-01-06T09:30:00+08:00', message: 'listening' }])
  })

  it('lets the first pass start a stopped service when the preference is off', async () => {
    const stopped = sampleSnapshot()
    stopped.backend = { state: 'missing', message: '未启动', running: false }
    const { store, fake } = createTestStore({
      world: { snapshot: stopped, settings: { autoStartBackend: false, floatingWidgetEnabled: false } },
    })
    await store.bootstrap()
    // No automatic start; the pass started the service with the current request.
    expect(fake.count('StartBackend')).toBe(0)
    expect(fake.count('StartBackendWithRequest')).toBe(1)
    expect(fake.calls.find((c) => c.method === 'StartBackendWithRequest').args[0]).toMatchObject({ mode: 'lan', selectedIP: '10.1.1.5' })
    expect(store.service.state.backendAutoStartAttempted).toBe(false)
    expect(store.service.live.backendHealthy).toBe(true)
    expect(store.health.state.globalHealthSummary.targets.backend.ok).toBe(true)
    expect(store.settings.state.settingsPreferences.autoStartBackend).toBe(false)
    // A start inside the pass is silent.
    expect(store.notifications.state.notifications.filter((n) => n.title === '提示')).toEqual([])
  })

  it('runs once however often it is asked, and the health timer ticks every 15 seconds', async () => {
    const { store, fake } = createTestStore()
    await Promise.all([store.bootstrap(), store.bootstrap()])
    expect(fake.listenerCount('desktop-state-changed')).toBe(1)
    expect(fake.count('GetDesktopSettings')).toBe(1)
    const summary = () => store.health.state.globalHealthSummary
    expect(summary().lastCheckedAt).toBe('2025-01-06T09:30:00.000Z')
    fake.resetLog()
    await vi.advanceTimersByTimeAsync(14999)
    expect(fake.methods()).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    // One timed pass: it checked everything again and asked for nothing more.
    expect(summary().lastCheckedAt).toBe('2025-01-06T09:30:15.000Z')
    expect(fake.count('GetSnapshot')).toBe(2)
    expect(fake.count('EnsureRuntimeDependencies')).toBe(0)
    expect(fake.count('GetDesktopSettings')).toBe(0)
  })

  it('falls back for every load the program cannot answer', async () => {
    // A program whose back-ends have not landed: every method is unknown.
    const unknown = {}
    for (const method of [...LOADS, 'GetDesktopUpdateStatus', 'EnsureRuntimeDependencies', 'StartBackend', 'StartBackendWithRequest']) {
      unknown[method] = undefined
    }
    const { store } = createTestStore({ handlers: unknown })
    await store.bootstrap()
    const { service, installer, settings, widget, update, notifications } = store
    expect(service.state.snapshot.backend.message).toBe('读取桌面状态失败：unknown method GetSnapshot')
    expect(service.state.snapshot.productVersion).toBe('dev')
    expect(installer.state.installerState.adb).toEqual({ available: false, message: '未检测到 ADB' })
    expect(service.state.backendLogs).toEqual([])
    expect(settings.state.codexHookState.installed).toBe(false)
    expect(settings.state.codexHookState.message).toBe('读取 Codex hooks 状态失败：unknown method GetCodexHookStatus')
    expect(widget.state.floatingWidget.message).toBe('读取悬浮球状态失败：unknown method GetFloatingWidgetStatus')
    expect(update.state.desktopUpdateStatus).toBeNull()
    // The settings keep the UI's own values.
    expect(settings.state.settingsPreferences.autoStartBackend).toBe(true)
    const titles = notifications.state.notifications.map((n) => n.title)
    expect(titles).toContain('开发环境状态读取失败')
    expect(titles).toContain('全局健康检查失败')
    expect(service.live.backendHealthy).toBe(false)
  })
})

describe('a load that fails after a good answer', () => {
  // [method, what the good answer left, what the failure leaves]
  it.each([
    [
      'GetSnapshot',
      (s) => expect(s.service.state.snapshot.productVersion).toBe('v0.2.0'),
      (s) => {
        expect(s.service.state.snapshot).toMatchObject({ productVersion: 'dev', backend: { state: 'missing', running: false } })
        expect(s.service.state.snapshot.backend.message).toBe('读取桌面状态失败：gone')
        expect(s.service.live.backendHealthy).toBe(false)
      },
    ],
    [
      'GetBackendLogs',
      (s) => expect(s.service.state.backendLogs).toHaveLength(1),
      (s) => expect(s.service.state.backendLogs).toEqual([]),
    ],
    [
      'GetInstallerStatus',
      (s) => expect(s.installer.state.installerState.adb.available).toBe(true),
      (s) =>
        expect(s.installer.state.installerState).toMatchObject({
          adb: { available: false, message: '未检测到 ADB' },
          devices: [],
          apk: { available: false, message: '未检测到可安装 APK' },
          phase: 'idle',
        }),
    ],
    [
      'GetCodexHookStatus',
      (s) => expect(s.settings.state.codexHookState.installed).toBe(true),
      (s) =>
        expect(s.settings.state.codexHookState).toEqual({
          installed: false,
          hooksPath: '/h/.codex/hooks.json',
          message: '读取 Codex hooks 状态失败：gone',
        }),
    ],
  ])('%s gives its fallback on the next refresh', async (method, before, after) => {
    let failing = false
    const good = {
      GetSnapshot: () => sampleSnapshot(),
      GetBackendLogs: () => [{ at: '2025-01-06T09:30:00+08:00', message: 'listening' }],
      GetInstallerStatus: () => sampleInstaller(),
      GetCodexHookStatus: () => ({ installed: true, hooksPath: '/h/.codex/hooks.json', message: '已写入' }),
    }
    const { store } = createTestStore({
      handlers: {
        [method]: () => {
          if (failing) throw new Error('gone')
          return good[method]()
        },
      },
    })
    await store.bootstrap()
    before(store)
    failing = true
    // The page keeps rendering: the refresh itself never fails.
    await store.refreshState()
    after(store)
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
    expect(named.store.ui.state.currentPage).toBe('settings')
    const other = createTestStore({ location: { search: '?page=danger', hash: '' } })
    await other.store.bootstrap()
    expect(other.store.ui.state.currentPage).toBe('install')
  })
})

describe('browser storage at start-up', () => {
  const cases = [
    ['theme missing', {}, (s) => expect(s.ui.state.theme).toBe('dark')],
    ['theme light', { [STORAGE_KEYS.theme]: 'light' }, (s) => expect(s.ui.state.theme).toBe('light')],
    ['theme blue', { [STORAGE_KEYS.theme]: 'blue' }, (s) => expect(s.ui.state.theme).toBe('dark')],
    ['theme quoted', { [STORAGE_KEYS.theme]: '"light"' }, (s) => expect(s.ui.state.theme).toBe('dark')],
    [
      'preferences missing',
      {},
      (s) => expect(s.settings.state.settingsPreferences).toMatchObject({ developerLogs: true, showRawCommandOutput: false }),
    ],
    [
      'preferences malformed',
      { [STORAGE_KEYS.settingsPreferences]: '{not json' },
      (s) => expect(s.settings.state.settingsPreferences).toMatchObject({ launchAtLogin: false, showRawCommandOutput: false }),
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
        expect(s.settings.state.settingsPreferences).toMatchObject({
          launchAtLogin: false,
          showRawCommandOutput: true,
          useSystemAdb: true,
          developerLogs: true,
        })
        expect(s.settings.state.settingsPreferences).not.toHaveProperty('somethingElse')
        expect(Object.keys(s.settings.state.settingsPreferences)).toHaveLength(9)
      },
    ],
    [
      'developer form missing',
      {},
      (s) => expect(s.developer.state.developerForm).toMatchObject({ deviceName: 'watch', repoPath: '/repos/dev', mode: 'workspace' }),
    ],
    [
      'developer form malformed',
      { [STORAGE_KEYS.developerEnvironment]: '[1,2]' },
      (s) => expect(s.developer.state.developerForm).toMatchObject({ deviceName: 'watch', managedTunnelEnabled: false }),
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
        expect(s.developer.state.developerForm).toMatchObject({
          managedTunnelEnabled: false,
          repoPath: '/repos/dev',
          mode: 'workspace',
          deviceName: 'watch',
          devBaseUrl: 'http://example.test:9000',
          accessMode: 'custom',
          tunnelCode: '',
        })
        expect(s.developer.state.developerForm).not.toHaveProperty('extra')
      },
    ],
    [
      'install network missing',
      {},
      (s) => {
        expect(s.service.state.networkMode).toBe('lan')
        expect(s.installer.state.wizard.configEntries.lan.url).toBe('http://10.1.1.5:8787')
      },
    ],
    [
      'install network with a mode of another version',
      { [STORAGE_KEYS.installNetwork]: JSON.stringify({ networkMode: ' custom ', networkForm: {} }) },
      // Any mode that is not blank is taken as saved.
      (s) => expect(s.service.state.networkMode).toBe('custom'),
    ],
    [
      'install network with a blank mode',
      { [STORAGE_KEYS.installNetwork]: JSON.stringify({ networkMode: '   ', networkForm: {} }) },
      (s) => expect(s.service.state.networkMode).toBe('lan'),
    ],
    [
      'install network malformed',
      { [STORAGE_KEYS.installNetwork]: 'lan' },
      (s) => expect(s.installer.state.wizard.configEntries.public.enabled).toBe(false),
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
        expect(s.service.state.networkMode).toBe('public')
        expect(s.service.state.networkForm.customUrl).toBe('https://watch.example.test')
        expect(s.service.state.networkForm.port).toBe('8787')
        expect(s.installer.state.wizard.configEntries.public).toEqual({
          enabled: true,
          url: 'https://watch.example.test',
          validation: 'idle',
          message: '等待校验',
          lastCheckedURL: '',
        })
        expect(s.installer.state.wizard.configEntries.tunnel.code).toBe('')
        expect(s.installer.state.wizard.configEntries.tunnel.enabled).toBe(true)
        expect(s.installer.state.wizard.configEntries).not.toHaveProperty('bogus')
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
    check(store)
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
    const { createAppStore } = await import('./app.js')
    const { createFakeBridge } = await import('./testing/fakes.js')
    const fake = createFakeBridge()
    const store = createAppStore({ bridge: fake.bridge, storage: throwing, location: { search: '', hash: '' } })
    await store.bootstrap()
    store.ui.setTheme('light')
    expect(store.ui.state.theme).toBe('light')
  })
})

describe('what is written to storage', () => {
  it('tells the program the theme it starts with and each change, so that its window opens in it', async () => {
    const { store, fake } = createTestStore({ storage: { [STORAGE_KEYS.theme]: 'light' } })
    await store.bootstrap()
    expect(fake.windowThemes()).toEqual(['light'])
    store.ui.toggleTheme()
    store.ui.setTheme('purple')
    expect(fake.windowThemes()).toEqual(['light', 'dark', 'dark'])
  })

  it('stores theme and the page\'s own preferences; the applied desktop settings stay the program\'s', async () => {
    const { store, memory } = createTestStore({ world: { settings: { autoStartBackend: false } } })
    await store.bootstrap()
    expect(store.settings.state.settingsPreferences.autoStartBackend).toBe(false)
    expect(JSON.parse(memory.getItem(STORAGE_KEYS.settingsPreferences))).toEqual({
      developerLogs: true,
      showRawCommandOutput: false,
      experimentalManagedTunnel: true,
    })
    store.ui.toggleTheme()
    expect(memory.getItem(STORAGE_KEYS.theme)).toBe('light')
    store.ui.setTheme('purple')
    expect(store.ui.state.theme).toBe('dark')
    expect(memory.getItem(STORAGE_KEYS.theme)).toBe('dark')
  })

  it('never writes a configuration code', async () => {
    const { store, memory } = createTestStore()
    await store.bootstrap()
    store.developer.state.developerForm.tunnelCode = 'LS-DEV-SECRET'
    store.installer.state.wizard.configEntries.tunnel.code = 'LS-TUNNEL-SECRET'
    store.service.state.networkForm.tunnelCode = 'LS-NET-SECRET'
    store.developer.saveDeveloperForm()
    store.installer.saveInstallNetwork()
    store.settings.savePreferences()
    store.ui.setTheme('light')
    const everything = [...memory.items.values()].join('\n')
    expect(everything).not.toContain('SECRET')
    expect(memory.items.has(STORAGE_KEYS.developerEnvironment)).toBe(true)
    expect(memory.items.has(STORAGE_KEYS.installNetwork)).toBe(true)
    // The codes stay in memory for the page that is open.
    expect(store.developer.state.developerForm.tunnelCode).toBe('LS-DEV-SECRET')
    expect(store.installer.state.wizard.configEntries.tunnel.code).toBe('LS-TUNNEL-SECRET')
  })

  it('writes the four keys as exact JSON text, preferences in their fixed order', async () => {
    // A later page, or a later version of it, reads these names and shapes back.
    const { store, memory } = createTestStore()
    await store.bootstrap()
    store.ui.setTheme('light')
    store.settings.state.settingsPreferences.showRawCommandOutput = true
    store.settings.savePreferences()
    store.developer.saveDeveloperForm()
    store.installer.saveInstallNetwork()
    expect(Object.fromEntries(memory.items)).toEqual({
      'larkspindle-theme': 'light',
      'larkspindle-settings-preferences': '{"developerLogs":true,"showRawCommandOutput":true,"experimentalManagedTunnel":true}',
      'larkspindle-dev-environment':
        '{"enabled":false,"mode":"workspace","repoPath":"","hostAlias":"10.0.2.2","devBaseUrl":"http://10.1.1.5:18787",' +
        '"deviceName":"watch","managedTunnelEnabled":false,"accessMode":"lan"}',
      'larkspindle-install-network':
        '{"networkMode":"lan","networkForm":{"customUrl":"https://your-domain.example.com","port":"8787"},"configEntries":{' +
        '"lan":{"enabled":true,"url":"http://10.1.1.5:8787","validation":"idle","message":"等待检测","lastCheckedURL":""},' +
        '"public":{"enabled":false,"url":"https://your-domain.example.com","validation":"idle","message":"等待校验","lastCheckedURL":""},' +
        '"tunnel":{"enabled":false,"code":"","redeemedDomain":"","validation":"pending","message":"先输入配置码再兑换","lastCheckedURL":""}}}',
    })
  })

  it('saves the address entries on every switch and every edit', async () => {
    const { store, memory } = createTestStore()
    await store.bootstrap()
    const saved = () => JSON.parse(memory.getItem('larkspindle-install-network')).configEntries
    store.installer.setEntryEnabled('public', true)
    expect(saved().public.enabled).toBe(true)
    store.installer.setEntryURL('lan', 'http://10.1.1.8:8790')
    expect(saved().lan).toMatchObject({ url: 'http://10.1.1.8:8790', validation: 'idle', message: '请重新检测' })
    store.installer.setEntryURL('public', 'https://watch.example.test')
    expect(saved().public).toMatchObject({ url: 'https://watch.example.test', message: '请重新校验' })
    store.installer.state.wizard.configEntries.tunnel.redeemedDomain = 'https://t.example.test'
    store.installer.setTunnelCode('LS-TYPED-1')
    expect(saved().tunnel).toMatchObject({ code: '', redeemedDomain: '', validation: 'pending', message: '先输入配置码再兑换' })
  })

  it('reads the four keys by their names', async () => {
    const { store } = createTestStore({
      storage: {
        'larkspindle-theme': 'light',
        'larkspindle-settings-preferences': '{"showRawCommandOutput":true}',
        'larkspindle-dev-environment': '{"devBaseUrl":"http://dev.example.test:9999","accessMode":"custom"}',
        'larkspindle-install-network': '{"networkMode":"public","networkForm":{"customUrl":"https://mine.example.test","port":"9000"}}',
      },
    })
    await store.bootstrap()
    expect(store.ui.state.theme).toBe('light')
    expect(store.settings.state.settingsPreferences.showRawCommandOutput).toBe(true)
    expect(store.developer.state.developerForm).toMatchObject({ devBaseUrl: 'http://dev.example.test:9999', accessMode: 'custom' })
    expect(store.service.state.networkMode).toBe('public')
    expect(store.service.state.networkForm).toMatchObject({ customUrl: 'https://mine.example.test', port: '9000' })
  })

  it('reads back what it wrote', async () => {
    const first = createTestStore()
    await first.store.bootstrap()
    first.store.service.state.networkMode = 'public'
    first.store.service.state.networkForm.customUrl = 'https://mine.example.test'
    first.store.installer.state.wizard.configEntries.public.enabled = true
    first.store.installer.state.wizard.configEntries.public.url = 'https://mine.example.test'
    first.store.developer.state.developerForm.accessMode = 'custom'
    first.store.developer.state.developerForm.devBaseUrl = 'http://dev.example.test:9999'
    first.store.installer.saveInstallNetwork()
    first.store.developer.saveDeveloperForm()
    const stored = Object.fromEntries(first.memory.items)

    const second = createTestStore({ storage: stored })
    await second.store.bootstrap()
    expect(second.store.service.state.networkMode).toBe('public')
    expect(second.store.installer.state.wizard.configEntries.public.url).toBe('https://mine.example.test')
    expect(second.store.developer.state.developerForm.devBaseUrl).toBe('http://dev.example.test:9999')
    expect(second.store.developer.state.developerForm.accessMode).toBe('custom')
  })
})

describe('hydration of the network address', () => {
  it('replaces the fallback address and an address the snapshot no longer lists', async () => {
    const { store } = createTestStore()
    await store.bootstrap()
    expect(store.service.state.networkForm.selectedIP).toBe('10.1.1.5')
    store.service.state.networkForm.selectedIP = '10.9.9.9'
    await store.service.loadSnapshot()
    expect(store.service.state.networkForm.selectedIP).toBe('10.9.9.9')
    store.service.state.networkForm.selectedIP = '172.16.0.1'
    await store.service.loadSnapshot()
    expect(store.service.state.networkForm.selectedIP).toBe('10.1.1.5')
    expect(store.service.state.networkForm.interfaceLabel).toBe('Wi-Fi (en0) · 10.1.1.5')
  })
})

describe('events', () => {
  it('keeps update progress and turns a message into the update status', async () => {
    const { store, fake } = createTestStore()
    await store.bootstrap()
    fake.emit('desktop-update-progress', { phase: '', message: '', percent: 5 })
    expect(store.update.state.desktopUpdateProgress).toEqual({ phase: '', message: '', percent: 5 })
    expect(store.update.state.desktopUpdateStatus).toBeNull()
    fake.emit('desktop-update-progress', { phase: '', message: '正在下载', percent: 40 })
    expect(store.update.state.desktopUpdateStatus).toEqual({ phase: 'downloading', message: '正在下载', at: '2025-01-06T09:30:00.000Z' })
    fake.emit('desktop-update-progress', { phase: 'verifying', message: '正在校验' })
    expect(store.update.state.desktopUpdateStatus.phase).toBe('verifying')
  })

  it('reloads settings and refreshes everything when the desktop state changes', async () => {
    const program = { logs: [], hooks: { installed: false, message: '尚未安装' } }
    const { store, fake } = createTestStore({
      handlers: { GetBackendLogs: () => program.logs, GetCodexHookStatus: () => program.hooks },
    })
    await store.bootstrap()
    // Everything the program reports changes at once.
    fake.world.settings = { autoStartBackend: false, floatingWidgetEnabled: false, developerEnvironment: { enabled: true, baseUrl: 'http://10.0.2.2:18787/' } }
    fake.world.snapshot.productVersion = 'v0.3.0'
    fake.world.installer.message = '设备列表已更新'
    fake.world.widget = { enabled: true, running: false, restartAttempts: 2, message: '等待本机服务' }
    fake.world.developer.status.message = '开发环境已停止'
    program.logs = [{ at: '2025-01-06T09:31:00+08:00', message: 'restarted' }]
    program.hooks = { installed: true, message: '已写入' }
    fake.emit('desktop-state-changed', 'backend-started')
    await vi.advanceTimersByTimeAsync(0)
    expect(fake.count('GetDesktopSettings')).toBe(2)
    expect(store.service.state.snapshot.productVersion).toBe('v0.3.0')
    expect(store.service.state.backendLogs).toEqual(program.logs)
    expect(store.installer.state.installerState.message).toBe('设备列表已更新')
    expect(store.settings.state.codexHookState).toEqual({ installed: true, message: '已写入' })
    expect(store.widget.state.floatingWidget).toMatchObject({ running: false, restartAttempts: 2, message: '等待本机服务' })
    expect(store.developer.state.developerSnapshot.status.message).toBe('开发环境已停止')
    expect(store.settings.state.settingsPreferences.autoStartBackend).toBe(false)
    expect(store.widget.state.floatingWidget.enabled).toBe(true) // the widget status answer wins afterwards
    expect(store.developer.state.developerForm.accessMode).toBe('emulator')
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
    expect(store.settings.state.settingsPreferences.autoStartBackend).toBe(false)
    settingsFail = true
    fake.resetLog()
    fake.world.snapshot.productVersion = 'v0.3.0'
    fake.emit('desktop-state-changed', 'widget-changed')
    await vi.advanceTimersByTimeAsync(0)
    expect(fake.count('GetDesktopSettings')).toBe(1)
    expect(store.service.state.snapshot.productVersion).toBe('v0.3.0')
    // Not the defaults: the values the page already had.
    expect(store.settings.state.settingsPreferences.autoStartBackend).toBe(false)
    expect(JSON.parse(memory.getItem(STORAGE_KEYS.settingsPreferences))).not.toHaveProperty('autoStartBackend')
    expect(store.widget.state.floatingWidget.enabled).toBe(false)
    expect(store.developer.state.developerForm).toMatchObject({ repoPath: '/repos/dev', managedTunnelEnabled: true })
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
    expect(store.update.state.desktopUpdateStatus).toEqual(expected)
  })
})

describe('copy tip', () => {
  it('shows the tip for 1.2 seconds; a newer copy moves and restarts it', async () => {
    const { store, fake } = createTestStore()
    expect(await store.ui.copyText('abc', 'first')).toBe(true)
    expect(fake.copied).toEqual(['abc'])
    expect(store.ui.copyFeedbackActive('first')).toBe(true)
    vi.advanceTimersByTime(1000)
    await store.ui.copyText('def', 'second')
    expect(store.ui.copyFeedbackActive('first')).toBe(false)
    expect(store.ui.copyFeedbackActive('second')).toBe(true)
    vi.advanceTimersByTime(1000)
    expect(store.ui.copyFeedbackActive('second')).toBe(true)
    vi.advanceTimersByTime(200)
    expect(store.ui.copyFeedbackActive('second')).toBe(false)
    expect(store.ui.state.copiedText).toBe('def')
  })

  it('reports a failed write', async () => {
    const { store, fake } = createTestStore()
    fake.failCopies(new Error('denied'))
    expect(await store.ui.copyText('abc', 'k')).toBe(false)
    expect(store.ui.copyFeedbackActive('k')).toBe(false)
    expect(store.notifications.state.notifications[0]).toMatchObject({ title: '提示', detail: '复制失败，请手动复制。' })
  })
})

describe('window toggle', () => {
  it('goes to the shell from the frame store', async () => {
    const { store, fake } = createTestStore()
    await store.ui.toggleWindowMaximise()
    expect(fake.windowToggles()).toBe(1)
    // It is the shell's own call, not a bound method.
    expect(fake.calls).toEqual([])
  })
})

describe('tunnel expiry notice', () => {
  it('is shown once per expired token and forgotten when the token is fine again', () => {
    const { store } = createTestStore()
    const expire = (version) => {
      store.service.state.snapshot.tunnel = { tokenExpired: true, tunnelId: 't1', tokenVersion: version, message: '已失效' }
    }
    const count = () =>
      store.notifications.state.notifications.filter((n) => n.detail === '远程访问隧道已失效，请联系管理员重新绑定设备。').length
    expire(3)
    store.service.showTunnelExpiryNotice()
    expect(store.service.state.tunnelExpiryNoticeKey).toBe('t1:3:已失效')
    expect(count()).toBe(1)
    store.notifications.state.notifications[0].read = true
    store.service.showTunnelExpiryNotice()
    expect(store.notifications.state.notifications[0].read).toBe(true)
    store.service.state.snapshot.tunnel = { tokenExpired: false }
    store.service.showTunnelExpiryNotice()
    expect(store.service.state.tunnelExpiryNoticeKey).toBe('')
    expire(3)
    store.service.showTunnelExpiryNotice()
    expect(store.notifications.state.notifications[0].read).toBe(false)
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
    await store.installer.loadInstallerState()
    store.installer.syncWizardWithInstallerState()
    store.installer.syncWizardWithInstallerState()
    store.installer.syncWizardWithInstallerState()
    expect(store.installer.installerProgressTimerActive()).toBe(true)
    fake.resetLog()
    await vi.advanceTimersByTimeAsync(1000)
    expect(fake.methods()).toEqual(['GetInstallerStatus'])
    await vi.advanceTimersByTimeAsync(2000)
    expect(fake.methods()).toEqual(['GetInstallerStatus', 'GetInstallerStatus', 'GetInstallerStatus'])

    fake.world.installer.runtime.resources.platformTools = { kind: 'platformTools', phase: 'ready', ready: true }
    await vi.advanceTimersByTimeAsync(1000)
    expect(store.installer.installerProgressTimerActive()).toBe(false)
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
    await store.health.runGlobalHealthCheck(false)
    expect(fake.methods()).not.toContain('EnsureRuntimeDependencies')
    expect(store.installer.installerProgressTimerActive()).toBe(true)

    fake.world.installer.runtime.resources.watchApk = { kind: 'watchApk', phase: 'ready', ready: true }
    await store.installer.loadInstallerState()
    expect(store.installer.installerProgressTimerActive()).toBe(false)
    fake.resetLog()
    await vi.advanceTimersByTimeAsync(3000)
    expect(fake.methods()).toEqual([])
  })

  it.each(['checking', 'downloading', 'verifying', 'extracting'])('starts while a resource is in the phase %j', async (phase) => {
    const { store, fake } = createTestStore({
      world: { installer: sampleInstaller({ runtime: { resources: { platformTools: { phase, ready: false } } } }) },
    })
    await store.installer.loadInstallerState()
    store.installer.syncWizardWithInstallerState()
    expect(store.installer.installerProgressTimerActive()).toBe(true)
    fake.resetLog()
    await vi.advanceTimersByTimeAsync(1000)
    expect(fake.methods()).toEqual(['GetInstallerStatus'])
  })

  it('does not start for a resource in error or an idle installer', async () => {
    for (const resource of [{ phase: 'error', ready: false }, { phase: 'ready', ready: true }]) {
      const { store } = createTestStore({
        world: { installer: sampleInstaller({ runtime: { resources: { watchApk: resource } } }) },
      })
      await store.installer.loadInstallerState()
      store.installer.syncWizardWithInstallerState()
      expect(store.installer.installerProgressTimerActive()).toBe(false)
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
    await store.installer.loadInstallerState()
    store.installer.syncWizardWithInstallerState()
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
    expect(store.installer.selectedDevice.serial).toBe('emulator-5556')
    expect(store.service.currentApi).toBe('http://10.1.1.5:8787')
    expect(store.installer.watchApi).toBe('http://10.0.3.2:8787')
    expect(store.installer.currentWizardStage.id).toBe('prepare')
  })
})

describe('the fixed tables the pages show', () => {
  it('name the wizard stages, address entries and manual checks as written', () => {
    const { store } = createTestStore()
    expect(store.installer.installWizardStages).toEqual([
      { id: 'prepare', title: '环境准备', summary: '确认安装资源已就绪，并在手表上打开调试功能。', primary: '已确认', secondary: '刷新检查' },
      { id: 'connect', title: '连接手表', summary: '填写手表信息并完成连接。', primary: '去安装应用', secondary: '上一步' },
      { id: 'install', title: '安装应用', summary: '把 LarkSpindle 安装到手表并自动启动。', primary: '去配置', secondary: '上一步' },
      { id: 'config', title: '写入配置', summary: '启用可用地址并发送到手表确认。', primary: '完成', secondary: '上一步' },
    ])
    expect(store.installer.installConfigMeta).toEqual({
      lan: { label: '局域网', icon: 'Globe2', inputLabel: '局域网地址', checkLabel: '重新检测', hint: '启用后会一起发送到手表确认。' },
      public: { label: '公网', icon: 'Link2', inputLabel: '公网地址', checkLabel: '重新校验', hint: '启用后会一起发送到手表确认。' },
      tunnel: { label: '托管隧道', icon: 'Cloud', inputLabel: '配置码', checkLabel: '兑换配置码', hint: '先兑换，再决定是否一起写入。' },
    })
    expect(store.installer.prepareManualChecks).toEqual([
      { id: 'wifi', label: '手表已连接 Wi-Fi，且与电脑同一局域网' },
      { id: 'developer', label: '已启用开发者模式' },
      { id: 'wireless', label: '已开启无线调试' },
      { id: 'pairPage', label: '已打开“使用配对码配对设备”页面' },
    ])
    expect(Object.keys(store.installer.state.wizard.manualChecks)).toEqual(['wifi', 'developer', 'wireless', 'pairPage'])
  })

  it('name the pages, tabs, log sources and developer access options as written', () => {
    const { store } = createTestStore()
    const pairs = (items, key = 'id') => items.map((item) => [item[key], item.label])
    expect(store.ui.navItems.map((item) => [item.id, item.label, item.icon])).toEqual([
      ['install', '安装向导', 'Wand2'],
      ['watch', '手表设备', 'Watch'],
      ['logs', '日志与诊断', 'FileText'],
      ['settings', '设置', 'Settings'],
    ])
    expect(store.settings.settingsTabs.map((tab) => [tab.id, tab.label, tab.danger === true])).toEqual([
      ['general', '常规', false],
      ['backend', '本机服务', false],
      ['codex', 'Codex 环境', false],
      ['resources', '手表安装资源', false],
      ['privacy', '隐私与安全', false],
      ['updates', '更新', false],
      ['developer', '开发者', false],
      ['advanced', '高级', false],
      ['danger', '危险操作', true],
    ])
    expect(pairs(watchTabs)).toEqual([
      ['overview', '概览'],
      ['app', '应用'],
      ['config', '配置'],
      ['connection', '连接'],
      ['remote', '远程初始化'],
      ['history', '设备记录'],
    ])
    expect(pairs(store.logs.logTabs)).toEqual([
      ['events', '事件'],
      ['raw', '原始日志'],
      ['diagnosis', '诊断建议'],
      ['export', '导出'],
    ])
    expect(pairs(store.logs.logSourceOptions, 'value')).toEqual([
      ['all', '全部'],
      ...['Desktop', '本机服务', '开发环境', 'ADB 安装', '手表 App', '网络访问', '托管隧道', '更新', '安全'].map((name) => [name, name]),
    ])
    expect(pairs(accessModeOptions, 'value')).toEqual([
      ['emulator', '模拟器'],
      ['lan', '局域网'],
      ['tunnel', '开发隧道'],
      ['custom', '自定义地址'],
    ])
  })
})
