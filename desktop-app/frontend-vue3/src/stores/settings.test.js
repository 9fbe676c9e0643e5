import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { STORAGE_KEYS } from './constants.js'
import { createTestStore, heldCalls, notices, sampleSnapshot } from './testing/fakes.js'

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2025-01-06T09:30:00Z'))
})

afterEach(() => {
  vi.useRealTimers()
})

const storedPreferences = (memory) => JSON.parse(memory.items.get(STORAGE_KEYS.settingsPreferences))

function stoppedSnapshot() {
  const snapshot = sampleSnapshot()
  snapshot.backend = { state: 'stopped', message: '未启动', running: false }
  return snapshot
}

// A store whose service runs or not, with the automatic start currently `from`.
async function autoStartStore({ running, from, handlers = {} }) {
  const made = createTestStore({
    world: { snapshot: running ? sampleSnapshot() : stoppedSnapshot() },
    handlers: {
      SetAutoStartBackend: (value) => ({ autoStartBackend: value, floatingWidgetEnabled: true }),
      ...handlers,
    },
  })
  await made.store.service.loadSnapshot()
  made.store.settings.setPreference('autoStartBackend', from)
  made.fake.resetLog()
  return made
}

describe('automatic start switch', () => {
  it.each([
    // switched to, service running, start answer → notice, starts
    [true, true, null, '已开启“启动后自动启动本机服务”。', 0],
    [true, false, { state: 'running', running: true }, '已开启“启动后自动启动本机服务”，并已启动本机服务。', 1],
    [true, false, { state: 'error', running: false, message: '端口被占用' }, '已开启“启动后自动启动本机服务”。当前未能启动本机服务。', 1],
    [false, true, null, '已关闭“启动后自动启动本机服务”。当前已运行的服务会继续保持。', 0],
    [false, false, null, '已关闭“启动后自动启动本机服务”。', 0],
  ])('switched to %j with the service running %j', async (to, running, startAnswer, notice, starts) => {
    const { store, fake, memory } = await autoStartStore({
      running,
      from: !to,
      handlers: startAnswer ? { StartBackendWithRequest: () => startAnswer } : {},
    })
    await store.settings.togglePreference('autoStartBackend')
    expect(fake.calls.find((call) => call.method === 'SetAutoStartBackend').args).toEqual([to])
    expect(fake.count('StartBackendWithRequest')).toBe(starts)
    expect(store.settings.state.settingsPreferences.autoStartBackend).toBe(to)
    // The program keeps it; browser storage only the page's own switches.
    expect(storedPreferences(memory)).not.toHaveProperty('autoStartBackend')
    // The start behind the switch is silent; only the switch's own notice shows.
    expect(notices(store)).toEqual([notice])
  })

  it('says nothing about a running service when switching off from off', async () => {
    const { store } = await autoStartStore({ running: true, from: false })
    await store.settings.setAutoStartBackendAction(false)
    expect(notices(store)).toEqual(['已关闭“启动后自动启动本机服务”。'])
  })

  it.each([true, false])('a failed save switching to %j restores and stores the old value, starting nothing', async (to) => {
    const { store, fake, memory } = await autoStartStore({
      running: false,
      from: !to,
      handlers: { SetAutoStartBackend: new Error('磁盘只读') },
    })
    await store.settings.togglePreference('autoStartBackend')
    expect(store.settings.state.settingsPreferences.autoStartBackend).toBe(!to)
    expect(storedPreferences(memory)).not.toHaveProperty('autoStartBackend')
    expect(fake.count('StartBackendWithRequest')).toBe(0)
    expect(notices(store)).toEqual(['保存“启动后自动启动本机服务”失败：磁盘只读'])
  })

  it('follows the saved answer, not the request', async () => {
    const { store } = await autoStartStore({
      running: true,
      from: false,
      handlers: { SetAutoStartBackend: () => ({ autoStartBackend: false, floatingWidgetEnabled: false }) },
    })
    await store.settings.togglePreference('autoStartBackend')
    expect(store.settings.state.settingsPreferences.autoStartBackend).toBe(false)
    expect(store.widget.state.floatingWidget.enabled).toBe(false)
  })

})

describe('switches the program keeps', () => {
  const program = [
    ['launchAtLogin', 'SetLaunchAtLogin', '开机启动 LarkSpindle'],
    ['minimizeToTray', 'SetMinimizeToTray', '关闭窗口后最小化到托盘'],
    ['allowUpdateChecks', 'SetAllowUpdateChecks', '允许检查更新'],
    ['useSystemAdb', 'SetUseSystemAdb', '使用系统 PATH 中的 adb'],
  ]

  it.each(program)('%s goes to %s and the switch shows what the program saved', async (key, method, label) => {
    const saved = []
    const { store, fake, memory } = createTestStore({
      handlers: {
        [method]: (value) => {
          saved.push(value)
          return { autoStartBackend: true, floatingWidgetEnabled: true, [key]: value }
        },
      },
    })
    const before = store.settings.state.settingsPreferences[key]
    await store.settings.togglePreference(key)
    expect(saved).toEqual([!before])
    expect(store.settings.state.settingsPreferences[key]).toBe(!before)
    expect(fake.methods()).toEqual([method])
    expect(storedPreferences(memory)).not.toHaveProperty(key)
    expect(notices(store)).toEqual([`${!before ? '已开启' : '已关闭'}“${label}”。`])
  })

  it.each(program)('a failed %s save leaves the switch as it was', async (key, method, label) => {
    const { store } = createTestStore({ handlers: { [method]: new Error('磁盘只读') } })
    const before = store.settings.state.settingsPreferences[key]
    await store.settings.togglePreference(key)
    expect(store.settings.state.settingsPreferences[key]).toBe(before)
    expect(notices(store)).toEqual([`保存“${label}”失败：磁盘只读`])
  })

  it('keeps the page\'s own switches in browser storage, and diagnostics always redacted', async () => {
    const { store, fake, memory } = createTestStore()
    await store.settings.togglePreference('showRawCommandOutput')
    await store.settings.togglePreference('developerLogs')
    await store.settings.togglePreference('redactDiagnostics')
    expect(fake.calls).toEqual([])
    expect(store.settings.state.settingsPreferences.redactDiagnostics).toBe(true)
    expect(storedPreferences(memory)).toEqual({ developerLogs: false, showRawCommandOutput: true, experimentalManagedTunnel: true })
  })

  it('moves switches an earlier version kept in storage to the program once; the login switch is not taken over', async () => {
    const storage = {
      [STORAGE_KEYS.settingsPreferences]: JSON.stringify({
        launchAtLogin: true,
        minimizeToTray: false,
        allowUpdateChecks: true,
        useSystemAdb: false,
        anonymousCompatibilityReports: false,
        showRawCommandOutput: true,
      }),
    }
    const world = { settings: { autoStartBackend: true, floatingWidgetEnabled: true, launchAtLogin: false, minimizeToTray: true, allowUpdateChecks: true, useSystemAdb: true } }
    const handlers = {}
    for (const [key, method] of program) {
      handlers[method] = (value) => {
        world.settings[key] = value
        return { ...world.settings }
      }
    }
    const { store, fake, memory } = createTestStore({ world, handlers, storage })
    await store.bootstrap()
    const asked = fake.calls.filter((call) => call.method.startsWith('Set')).map((call) => [call.method, call.args[0]])
    expect(asked).toEqual([
      ['SetMinimizeToTray', false],
      ['SetUseSystemAdb', false],
    ])
    expect(store.settings.state.settingsPreferences).toMatchObject({ launchAtLogin: false, minimizeToTray: false, useSystemAdb: false, showRawCommandOutput: true })
    expect(storedPreferences(memory)).toEqual({ developerLogs: true, showRawCommandOutput: true, experimentalManagedTunnel: true })

    const again = createTestStore({ world, handlers, storage: Object.fromEntries(memory.items) })
    await again.store.bootstrap()
    expect(again.fake.calls.filter((call) => call.method.startsWith('Set'))).toEqual([])
  })
})

describe('"实验性托管隧道"', () => {
  it('off: the managed-tunnel entry leaves the wizard and no request carries or checks it', async () => {
    const snapshot = sampleSnapshot()
    snapshot.tunnel = { ...snapshot.tunnel, configured: true, publicBaseUrl: 'https://t.example.test' }
    const { store, fake, memory } = createTestStore({ world: { snapshot } })
    await store.bootstrap()
    const tunnel = store.installer.state.wizard.configEntries.tunnel
    store.installer.setEntryEnabled('tunnel', true)
    expect(store.installer.configEntryNames).toEqual(['lan', 'public', 'tunnel'])
    const probedModes = () => fake.calls.filter((c) => c.method === 'CheckHealthWithRequest').map((c) => c.args[0].mode)
    fake.resetLog()
    await store.health.runGlobalHealthCheck(false)
    expect(probedModes()).toContain('tunnel')

    await store.settings.togglePreference('experimentalManagedTunnel')
    expect(store.installer.configEntryNames).toEqual(['lan', 'public'])
    expect(tunnel.enabled).toBe(false)
    expect(JSON.parse(memory.getItem(STORAGE_KEYS.installNetwork)).configEntries.tunnel.enabled).toBe(false)
    fake.resetLog()
    await store.health.runGlobalHealthCheck(false)
    expect(probedModes()).not.toContain('tunnel')
    expect(store.service.currentBackendRequest().endpoints.map((e) => e.id)).not.toContain('managedTunnel')

    // A later page starts with it off too, whatever the saved entry says.
    const saved = JSON.parse(memory.getItem(STORAGE_KEYS.installNetwork))
    saved.configEntries.tunnel.enabled = true
    memory.setItem(STORAGE_KEYS.installNetwork, JSON.stringify(saved))
    const later = createTestStore({ world: { snapshot }, storage: Object.fromEntries(memory.items) })
    await later.store.bootstrap()
    expect(later.store.installer.state.wizard.configEntries.tunnel.enabled).toBe(false)
    expect(later.store.installer.configEntryNames).toEqual(['lan', 'public'])
  })
})

describe('danger actions after their confirmation', () => {
  it.each(['resetDesktop', 'resetBackend', 'revokeTunnel'])('%s does nothing until it is confirmed', async (action) => {
    const { store, fake } = createTestStore()
    store.settings.askDangerAction(action)
    expect(store.settings.state.dangerConfirm).toBe(action)
    store.settings.cancelDangerAction()
    await store.settings.confirmDangerAction()
    expect(fake.calls).toEqual([])
  })

  it('resets the program\'s settings and the page\'s storage', async () => {
    const { store, fake, memory } = createTestStore({
      handlers: {
        ResetDesktopSettings: () => ({ autoStartBackend: true, floatingWidgetEnabled: true, launchAtLogin: false, minimizeToTray: true, allowUpdateChecks: true, useSystemAdb: true, developerEnvironment: { enabled: false, repoPath: '' } }),
      },
    })
    store.ui.setTheme('light')
    store.settings.setPreference('developerLogs', false)
    store.settings.state.settingsPreferences.minimizeToTray = false
    store.developer.state.developerForm.repoPath = '/src/ls'
    store.developer.saveDeveloperForm()
    store.installer.saveInstallNetwork()
    expect(memory.items.size).toBe(4)

    store.settings.askDangerAction('resetDesktop')
    await store.settings.confirmDangerAction()
    expect(fake.methods()).toEqual(['ResetDesktopSettings'])
    expect(store.settings.state.settingsPreferences).toMatchObject({ minimizeToTray: true, developerLogs: true })
    expect(store.ui.state.theme).toBe('dark')
    expect(store.developer.state.developerForm.repoPath).toBe('')
    // Only what the page writes again from its defaults is back.
    expect([...memory.items.keys()].sort()).toEqual([STORAGE_KEYS.settingsPreferences, STORAGE_KEYS.theme].sort())
    expect(notices(store)).toEqual(['已重置 Desktop 配置，日志与诊断数据已保留。'])
  })

  it('resets the service configuration and says where the copy is', async () => {
    const { store, fake } = createTestStore({ handlers: { ResetBackendConfig: () => '/h/.larkspindle/config.json.bak-20250106-173000' } })
    store.settings.askDangerAction('resetBackend')
    await store.settings.confirmDangerAction()
    expect(fake.methods()[0]).toBe('ResetBackendConfig')
    expect(fake.methods()).toContain('GetSnapshot')
    expect(notices(store)).toEqual(['已重置本机服务配置，原配置已备份到 /h/.larkspindle/config.json.bak-20250106-173000。'])
  })

  it('revokes the managed tunnel: the page forgets its domain', async () => {
    const revoked = sampleSnapshot()
    revoked.tunnel = { state: 'unconfigured', configured: false, running: false, publicBaseUrl: '' }
    const { store } = createTestStore({ handlers: { RevokeManagedTunnel: () => revoked } })
    store.installer.state.wizard.configEntries.tunnel.redeemedDomain = 'https://t.example.test'
    store.settings.askDangerAction('revokeTunnel')
    await store.settings.confirmDangerAction()
    expect(store.service.state.snapshot.tunnel.state).toBe('unconfigured')
    expect(store.installer.state.wizard.configEntries.tunnel.redeemedDomain).toBe('')
    expect(notices(store)).toEqual(['已撤销托管隧道，并删除了隧道绑定、凭据与本机安装标识。'])
  })

  it.each([
    ['ResetDesktopSettings', 'resetDesktop', '重置 Desktop 配置失败：拒绝'],
    ['ResetBackendConfig', 'resetBackend', '重置本机服务配置失败：拒绝'],
    ['RevokeManagedTunnel', 'revokeTunnel', '撤销托管隧道失败：拒绝'],
  ])('a failed %s says why and changes nothing on the page', async (method, action, text) => {
    const { store, memory } = createTestStore({ handlers: { [method]: new Error('拒绝') } })
    store.ui.setTheme('light')
    store.settings.askDangerAction(action)
    await store.settings.confirmDangerAction()
    expect(store.ui.state.theme).toBe('light')
    expect(memory.items.has(STORAGE_KEYS.theme)).toBe(true)
    expect(notices(store)).toEqual([text])
    expect(store.settings.state.dangerRunning).toBe('')
  })
})

describe('Codex hooks', () => {
  it('installs once at a time and shows the answer or its default', async () => {
    let release
    const { store, fake } = createTestStore({
      handlers: {
        InstallCodexHooks: () =>
          new Promise((resolve) => {
            release = resolve
          }),
      },
    })
    const first = store.settings.installCodexHooksAction()
    await store.settings.installCodexHooksAction()
    expect(fake.count('InstallCodexHooks')).toBe(1)
    release({ installed: true, hooksPath: '/h/.codex/hooks.json', message: '' })
    await first
    expect(store.settings.state.codexHookState.installed).toBe(true)
    expect(store.settings.state.codexHooksInstalling).toBe(false)
    expect(notices(store)).toEqual(['已写入 LarkSpindle hooks，请在 Codex App 中审核。'])
  })

  it('reloads the status after a failed install', async () => {
    const { store, fake } = createTestStore({
      handlers: {
        InstallCodexHooks: new Error('未找到 LarkSpindle 本机服务二进制'),
        GetCodexHookStatus: () => ({ installed: false, message: '尚未安装 LarkSpindle Codex hooks。' }),
      },
    })
    await store.settings.installCodexHooksAction()
    expect(fake.methods()).toEqual(['InstallCodexHooks', 'GetCodexHookStatus'])
    expect(store.settings.state.codexHookState.message).toBe('尚未安装 LarkSpindle Codex hooks。')
    expect(notices(store)).toEqual(['安装 Codex hooks 失败：未找到 LarkSpindle 本机服务二进制'])
  })
})

describe('Codex hook status answered out of order', () => {
  const hooks = (message, installed) => ({ installed, hooksPath: '/h/.codex/hooks.json', message })

  // Every GetCodexHookStatus (kind 0) and InstallCodexHooks (kind 1) waits
  // until the test answers it; each step is [kind, index, value], an Error rejects.
  it.each([
    ['the newer load answered first', ['load', 'load'],
      [[0, 1, hooks('newer', true)], [0, 0, hooks('older', false)]], 'newer'],
    ['the older load answered first', ['load', 'load'],
      [[0, 0, hooks('older', false)], [0, 1, hooks('newer', true)]], 'newer'],
    ['the older load failing last', ['load', 'load'],
      [[0, 1, hooks('newer', true)], [0, 0, new Error('timeout')]], 'newer'],
    ['an install answering while an older load waits', ['load', 'install'],
      [[1, 0, hooks('installed', true)], [0, 0, hooks('older', false)]], 'installed'],
  ])('%s leaves the newest status', async (_case, calls, steps, expected) => {
    const { hold, answer } = heldCalls()
    const { store } = createTestStore({ handlers: { GetCodexHookStatus: hold(0), InstallCodexHooks: hold(1) } })
    const settings = store.settings
    const running = calls.map((call) =>
      call === 'load' ? settings.loadCodexHookStatus() : settings.installCodexHooksAction(),
    )
    await vi.advanceTimersByTimeAsync(0)
    await answer(steps)
    await Promise.all(running)
    expect(settings.state.codexHookState).toMatchObject({ message: expected, installed: true })
  })
})

describe('opening folders and files', () => {
  it.each([
    ['', '已打开本机服务配置目录。'],
    ['  ', '已打开本机服务配置目录。'],
    ['未找到本机服务配置路径', '未找到本机服务配置路径'],
    [new Error('bridge gone'), '打开失败：bridge gone'],
  ])('an answer %j shows %j', async (answer, notice) => {
    const { store } = createTestStore({ handlers: { OpenBackendConfigDir: answer instanceof Error ? answer : () => answer } })
    await store.settings.openBackendConfigDirAction()
    expect(notices(store)).toEqual([notice])
  })

  it('opens the env file of the trimmed repository', async () => {
    const { store, fake } = createTestStore({ handlers: { OpenDeveloperEnvFile: () => '' } })
    await store.settings.openDeveloperEnvFileAction('  /src/app ')
    expect(fake.calls).toEqual([{ method: 'OpenDeveloperEnvFile', args: ['/src/app'] }])
    expect(notices(store)).toEqual(['已打开 .env.development。'])
  })
})

describe('danger zone', () => {
  it('clears the beta pairing: reloads, forgets what was generated and notes it on the install page', async () => {
    let release
    const { store, fake } = createTestStore({
      handlers: {
        ClearBackendPairing: () =>
          new Promise((resolve) => {
            release = resolve
          }),
      },
    })
    store.installer.state.wizard.error = { stage: 'config', message: '已存在配对信息' }
    store.installer.state.generatedBootstrap = { bootstrapUri: 'larkspindle://bootstrap?x' }
    store.service.state.healthCheckResult = { ok: true, message: 'HTTP 200' }

    const running = store.settings.clearBackendPairingAction()
    expect(store.service.state.pairingAction).toEqual({ busy: true, scope: 'beta' })
    expect(store.installer.state.wizard.error).toBeNull()
    // Any reset under way refuses another, the developer one too.
    await store.settings.clearBackendPairingAction()
    await store.developer.clearDeveloperPairingAction()
    expect(fake.methods()).toEqual(['ClearBackendPairing'])

    release({})
    await running
    expect(fake.methods()).toEqual(['ClearBackendPairing', 'GetSnapshot', 'GetBackendLogs'])
    expect(store.installer.state.generatedBootstrap).toBeNull()
    expect(store.service.state.healthCheckResult).toBeNull()
    expect(store.installer.state.wizard.stageNotes.config).toBe('本机配对已清空，可以重新写入配置。')
    expect(store.service.state.pairingAction).toEqual({ busy: false, scope: '' })
    expect(notices(store)).toEqual(['已清空本机服务 beta 配对。'])
  })

  it('leaves the install page note alone elsewhere and reports a failure', async () => {
    const { store } = createTestStore({ handlers: { ClearBackendPairing: new Error('保存配对信息失败') } })
    store.ui.setPage('settings')
    await store.settings.clearBackendPairingAction()
    expect(store.installer.state.wizard.stageNotes.config).toBeUndefined()
    expect(store.service.state.pairingAction.busy).toBe(false)
    expect(notices(store)).toEqual(['清空 beta 配对失败：保存配对信息失败'])

    const ok = createTestStore({ handlers: { ClearBackendPairing: () => ({}) } })
    ok.store.ui.setPage('settings')
    await ok.store.settings.clearBackendPairingAction()
    expect(ok.store.installer.state.wizard.stageNotes.config).toBeUndefined()
  })
})
