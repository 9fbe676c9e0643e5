import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { STORAGE_KEYS } from './constants.js'
import {
  accessModeOfBaseURL,
  developerDurationLabel,
  developerDeviceLabel,
  developerEnvFileLabel,
  developerLogLevel,
  developerRepositoryLabel,
  developerSendReason,
  developerStartCommand,
  developerStateLabel,
  developerTunnelStateLabel,
} from './developer.js'
import { createTestStore, emulator, heldCalls, notices, sampleInstaller, watchDevice } from './testing/fakes.js'

const NOW = new Date('2025-01-06T09:30:00Z')

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(NOW)
})

afterEach(() => {
  vi.useRealTimers()
})

const developerNotes = (store) =>
  store.notifications.state.notifications.filter((n) => n.title !== '提示').map((n) => [n.title, n.level, n.detail])

const repo = { path: '/src/app', label: 'app', autoDetected: true, valid: true, message: 'start-local.sh' }
const stopped = { state: 'pending', running: false, message: '开发环境未启动' }
const recovering = {
  state: 'recovering',
  running: true,
  managedByDesktop: true,
  message: '开发环境启动中',
  startedAt: '2025-01-06T17:30:00+08:00',
  lastHealth: { ok: false, message: '尚未连接到开发环境 /healthz' },
}
const healthy = { ...recovering, state: 'healthy', message: '开发环境运行中', lastHealth: { ok: true, message: 'HTTP 200' } }
const adopted = { state: 'healthy', running: true, externallyManaged: true, message: '已检测到本机开发环境', lastHealth: { ok: true, message: 'HTTP 200' } }

function snapshot(status, logs = []) {
  return { repositories: [repo], status, tunnel: {}, logs }
}

describe('developer labels', () => {
  it.each([
    [{ externallyManaged: true }, '已检测到现有服务'],
    [{}, '等待启动'],
    [null, '等待启动'],
    [{ startedAt: 'soon' }, '运行中'],
    [{ startedAt: '2025-01-06T09:29:30Z' }, '已启动不到 1 分钟'],
    [{ startedAt: '2025-01-06T09:25:00Z' }, '已启动 5 分钟'],
    [{ startedAt: '2025-01-06T07:30:00Z' }, '已启动 2 小时'],
    [{ startedAt: '2025-01-06T15:23:00+08:00' }, '已启动 2 小时 7 分钟'],
  ])('a status %j has run %j', (status, label) => {
    expect(developerDurationLabel(status, NOW)).toBe(label)
  })

  it.each([
    [false, { running: true, lastHealth: { ok: true } }, '已关闭'],
    [true, { running: true, lastHealth: { ok: false } }, '公网异常'],
    [true, { running: true, lastHealth: { ok: true } }, '运行中'],
    [true, { running: true }, '检测中'],
    [true, { configured: true }, '待启动'],
    [true, {}, '未激活'],
  ])('the tunnel with the switch %j and %j reads %j', (on, tunnel, label) => {
    const state = { developerForm: { managedTunnelEnabled: on }, developerSnapshot: { tunnel } }
    expect(developerTunnelStateLabel(state)).toBe(label)
  })

  it.each([
    ['开发环境健康检查失败：HTTP 503', 'ERROR', 'warn'],
    ['go: error loading module', 'ERROR', 'warn'],
    ['start-local.sh 已退出：exit status 1', 'ERROR', 'warn'],
    ['warning: port in use', 'WARN', 'amber'],
    ['端口 18787 被占用', 'WARN', 'amber'],
    ['配置变更，重新启动', 'WARN', 'amber'],
    ['开发环境健康检查通过：HTTP 200', 'INFO', 'blue'],
  ])('%j is %s', (message, level, tone) => {
    expect(developerLogLevel(message)).toEqual({ level, tone })
  })

  it.each([
    ['starting by hand', { busy: true, targetEnabled: true }, healthy, '启动中', 'blue'],
    ['stopping by hand', { busy: true, targetEnabled: false }, healthy, '停止中', 'blue'],
    ['without a status', null, null, '未启动', 'neutral'],
    ['running and answering', null, healthy, '运行中', 'green'],
    ['recovering', null, { ...recovering, running: false }, '启动中', 'blue'],
    ['running, not answering yet', null, { ...healthy, lastHealth: { ok: false } }, '启动中', 'blue'],
    ['failed', null, { state: 'error', running: false }, '启动失败', 'amber'],
    ['stopped', null, stopped, '未启动', 'neutral'],
  ])('the state pill while %s', (_name, action, status, label, tone) => {
    const state = {
      developerAction: action ?? { busy: false, targetEnabled: false },
      developerSnapshot: status ? snapshot(status) : null,
    }
    expect(developerStateLabel(state)).toEqual({ label, tone })
  })

  it('labels the repository, start command, env file and target device', () => {
    const { store } = createTestStore()
    const dev = store.developer.state
    dev.developerForm.repoPath = '/src/typed-app'
    dev.developerForm.deviceName = ' '
    expect([developerRepositoryLabel(dev), developerStartCommand(dev), developerEnvFileLabel(dev), developerDeviceLabel(store)]).toEqual([
      'typed-app',
      '',
      '未检测到 .env.development',
      'watch（未连接）',
    ])
    store.developer.keepDeveloperSnapshot(
      snapshot({ ...healthy, resolvedRepoPath: 'C:\\src\\resolved-app', resolvedScriptPath: '/src/app/scripts/start-local.sh', envFilePresent: true }),
    )
    dev.developerForm.deviceName = 'watch-7'
    store.installer.state.installerState = sampleInstaller({ devices: [watchDevice()], selectedSerial: watchDevice().serial })
    expect([developerRepositoryLabel(dev), developerStartCommand(dev), developerEnvFileLabel(dev), developerDeviceLabel(store)]).toEqual([
      'resolved-app',
      '/src/app/scripts/start-local.sh',
      '从仓库 .env.development 加载',
      'Watch One（已连接）',
    ])
    dev.developerSnapshot.status.startCommand = 'make dev'
    store.installer.state.installerState = sampleInstaller({ devices: [{ ...watchDevice(), displayName: '' }], selectedSerial: watchDevice().serial })
    expect([developerStartCommand(dev), developerDeviceLabel(store)]).toEqual(['make dev', 'watch-7（已连接）'])
  })

  it.each([
    [false, false, '请先启动开发环境'],
    [false, true, '请先启动开发环境'],
    [true, false, '未检测到目标设备'],
    [true, true, ''],
  ])('sending with a healthy copy %j and a device %j: %j', (isHealthy, withDevice, reason) => {
    const { store } = createTestStore()
    store.developer.keepDeveloperSnapshot(snapshot(isHealthy ? healthy : recovering))
    store.installer.state.installerState = sampleInstaller({
      devices: withDevice ? [watchDevice()] : [],
      selectedSerial: withDevice ? watchDevice().serial : '',
    })
    expect(developerSendReason(store)).toBe(reason)
  })
})

describe('start, stop and restart', () => {
  // A program whose Ensure answers `first` and whose snapshots answer `polls` in turn (the last one repeats).
  function startStore(first, polls, handlers = {}) {
    const answers = [...polls]
    return createTestStore({
      handlers: {
        EnsureDeveloperEnvironment: () => first,
        GetDeveloperEnvironmentSnapshot: () => (answers.length > 1 ? answers.shift() : answers[0]),
        ...handlers,
      },
    })
  }

  it('follows a start every 800 ms until the copy is healthy, then saves and tells once', async () => {
    const { store, fake, memory } = startStore(snapshot(recovering), [snapshot(recovering), snapshot(recovering), snapshot(healthy)])
    store.developer.state.developerForm.repoPath = '/src/app'
    const running = store.developer.toggleDeveloperEnvironmentAction()
    await vi.advanceTimersByTimeAsync(0)
    expect(store.developer.state.developerAction).toEqual({ busy: true, targetEnabled: true })
    expect(fake.calls[0].args[0]).toMatchObject({ enabled: true, mode: 'workspace', repoPath: '/src/app' })
    expect(Object.keys(fake.calls[0].args[0])).toEqual(['enabled', 'mode', 'repoPath', 'hostAlias', 'baseURL', 'deviceName', 'managedTunnelEnabled'])

    await vi.advanceTimersByTimeAsync(1600)
    expect(fake.count('GetDeveloperEnvironmentSnapshot')).toBe(2)
    await vi.advanceTimersByTimeAsync(800)
    await running
    expect(fake.count('GetDeveloperEnvironmentSnapshot')).toBe(3)
    expect(developerNotes(store)).toEqual([['开发环境已启动', 'success', '开发环境运行中']])
    expect(store.developer.state.developerAction).toEqual({ busy: false, targetEnabled: true })
    expect(JSON.parse(memory.items.get(STORAGE_KEYS.developerEnvironment))).toMatchObject({ enabled: true, repoPath: '/src/app' })
    await vi.advanceTimersByTimeAsync(5000)
    expect(fake.count('GetDeveloperEnvironmentSnapshot')).toBe(3)
  })

  it('sends the whole developer request, trimmed, without trailing slashes', async () => {
    const { store, fake } = startStore(snapshot(healthy), [snapshot(healthy)])
    Object.assign(store.developer.state.developerForm, {
      repoPath: ' /src/app ',
      deviceName: ' watch-7 ',
      accessMode: 'custom',
      devBaseUrl: 'http://dev.example.test:9000//',
      managedTunnelEnabled: true,
    })
    await store.developer.toggleDeveloperEnvironmentAction()
    const [request] = fake.calls.find((c) => c.method === 'EnsureDeveloperEnvironment').args
    expect(JSON.stringify(request)).toBe(
      '{"enabled":true,"mode":"workspace","repoPath":"/src/app","hostAlias":"10.0.2.2",' +
        '"baseURL":"http://dev.example.test:9000","deviceName":"watch-7","managedTunnelEnabled":true}',
    )
  })

  it('gives up following after 30 s with "开发环境仍在启动" and the newest log line', async () => {
    const logs = [{ at: '2025-01-06T17:30:01+08:00', message: 'go: downloading modules' }]
    const { store, fake } = startStore(snapshot(recovering), [snapshot(recovering, logs)])
    const running = store.developer.toggleDeveloperEnvironmentAction()
    await vi.advanceTimersByTimeAsync(29000)
    expect(developerNotes(store)).toEqual([])
    await vi.advanceTimersByTimeAsync(2000)
    await running
    expect(developerNotes(store)).toEqual([['开发环境仍在启动', 'warning', 'go: downloading modules']])
    const polls = fake.count('GetDeveloperEnvironmentSnapshot')
    await vi.advanceTimersByTimeAsync(5000)
    expect(fake.count('GetDeveloperEnvironmentSnapshot')).toBe(polls)
    // The copy still runs unhealthy, so the next pass asks the program to keep
    // it running (which restarts a copy left unhealthy too long), not only reads it.
    fake.resetLog()
    await store.health.runGlobalHealthCheck(false)
    expect(fake.calls.filter((call) => call.method === 'EnsureDeveloperEnvironment').map((call) => call.args[0].enabled)).toEqual([true])
    expect(fake.count('GetDeveloperEnvironmentSnapshot')).toBe(0)
  })

  it('takes a copy that already answers at once', async () => {
    const { store, fake } = startStore(snapshot(adopted), [snapshot(adopted)])
    await store.developer.toggleDeveloperEnvironmentAction()
    expect(fake.count('GetDeveloperEnvironmentSnapshot')).toBe(0)
    expect(developerNotes(store)).toEqual([['开发环境已启动', 'success', '已接入当前正在运行的本机开发服务。']])
  })

  it.each([
    ['the newest log line', [{ at: 'x', message: 'start-local.sh 已退出' }], { ...stopped, state: 'error', message: '请先选择开发仓库' }, 'start-local.sh 已退出'],
    ['the status message', [], { ...stopped, state: 'error', message: '请先选择开发仓库' }, '请先选择开发仓库'],
    ['the probe', [], { state: 'error', running: false, message: '', lastHealth: { ok: false, message: 'HTTP 503' } }, 'HTTP 503'],
    ['the default', [], { state: 'error', running: false, message: '' }, '尚未通过 /healthz'],
  ])('a copy that stopped tells why with %s', async (_what, logs, status, detail) => {
    const { store } = startStore(snapshot(status, logs), [snapshot(status, logs)])
    const running = store.developer.toggleDeveloperEnvironmentAction()
    await vi.advanceTimersByTimeAsync(31000)
    await running
    expect(developerNotes(store)).toEqual([['开发环境启动失败', 'error', detail]])
    expect(store.developer.state.developerAction).toEqual({ busy: false, targetEnabled: false })
  })

  it.each([
    ['the start itself', { EnsureDeveloperEnvironment: new Error('端口 8787 已被占用') }, 0],
    ['a later look at the copy', { GetDeveloperEnvironmentSnapshot: new Error('端口 8787 已被占用') }, 1],
  ])('a failed call during a start (%s) keeps the form and tells why', async (_what, handlers, polls) => {
    const { store, fake, memory } = startStore(snapshot(recovering), [snapshot(recovering)], handlers)
    store.developer.state.developerForm.repoPath = '/src/failing'
    const running = store.developer.toggleDeveloperEnvironmentAction()
    await vi.advanceTimersByTimeAsync(1000)
    await running
    expect(fake.count('GetDeveloperEnvironmentSnapshot')).toBe(polls)
    expect(developerNotes(store)).toEqual([['开发环境启动失败', 'error', '端口 8787 已被占用']])
    expect(JSON.parse(memory.items.get(STORAGE_KEYS.developerEnvironment))).toMatchObject({ repoPath: '/src/failing' })
    expect(store.developer.state.developerAction).toEqual({ busy: false, targetEnabled: polls > 0 })
  })

  it('stops a running copy and tells so', async () => {
    const { store, fake } = createTestStore({ handlers: { StopDeveloperEnvironment: () => snapshot(stopped) } })
    store.developer.keepDeveloperSnapshot(snapshot(healthy))
    await store.developer.toggleDeveloperEnvironmentAction()
    expect(fake.methods()).toEqual(['StopDeveloperEnvironment'])
    expect(developerNotes(store)).toEqual([['开发环境已停止', 'info', '当前开发环境已停止。']])
    expect(store.developer.state.developerAction).toEqual({ busy: false, targetEnabled: false })
  })

  it('restart while stopped simply starts', async () => {
    const { store, fake } = startStore(snapshot(healthy), [snapshot(healthy)])
    store.developer.keepDeveloperSnapshot(snapshot(stopped))
    await store.developer.restartDeveloperEnvironmentAction()
    expect(fake.methods()).toEqual(['EnsureDeveloperEnvironment'])
  })

  it('restart stops, waits 250 ms, then starts', async () => {
    const { store, fake } = startStore(snapshot(healthy), [snapshot(healthy)], { StopDeveloperEnvironment: () => snapshot(stopped) })
    store.developer.keepDeveloperSnapshot(snapshot(healthy))
    const running = store.developer.restartDeveloperEnvironmentAction()
    await vi.advanceTimersByTimeAsync(200)
    expect(fake.methods()).toEqual(['StopDeveloperEnvironment'])
    expect(store.developer.state.developerAction).toEqual({ busy: true, targetEnabled: false })
    await vi.advanceTimersByTimeAsync(50)
    await running
    expect(fake.methods()).toEqual(['StopDeveloperEnvironment', 'EnsureDeveloperEnvironment'])
    expect(developerNotes(store).map(([title]) => title)).toEqual(['开发环境已启动'])
  })

  it('a failed stop ends the restart', async () => {
    const { store, fake } = startStore(snapshot(healthy), [snapshot(healthy)], { StopDeveloperEnvironment: new Error('lsof 失败') })
    store.developer.keepDeveloperSnapshot(snapshot(healthy))
    await store.developer.restartDeveloperEnvironmentAction()
    expect(fake.methods()).toEqual(['StopDeveloperEnvironment'])
    expect(developerNotes(store)).toEqual([['开发环境停止失败', 'error', 'lsof 失败']])
    expect(store.developer.state.developerAction.busy).toBe(false)
  })

  it('a health pass or refresh during the start never asks to stop the copy being started', async () => {
    let answerStart
    const { store, fake } = createTestStore({
      handlers: {
        EnsureDeveloperEnvironment: (request) =>
          fake.count('EnsureDeveloperEnvironment') === 1 ? new Promise((resolve) => (answerStart = resolve)) : snapshot(request.enabled ? healthy : stopped),
        GetDeveloperEnvironmentSnapshot: () => snapshot(healthy),
      },
    })
    store.developer.keepDeveloperSnapshot(snapshot(stopped))
    const running = store.developer.toggleDeveloperEnvironmentAction()
    await vi.advanceTimersByTimeAsync(0)
    await store.health.runGlobalHealthCheck(false)
    await store.refreshState()
    answerStart(snapshot(healthy))
    await running
    const ensured = fake.calls.filter((call) => call.method === 'EnsureDeveloperEnvironment').map((call) => call.args[0].enabled)
    expect(ensured).toEqual([true, true, true])
    expect(developerNotes(store).map(([title]) => title)).toContain('开发环境已启动')
  })

  it.each([
    ['the stop answered before the older load', ['stop', 'load']],
    ['the older load answered before the stop', ['load', 'stop']],
  ])('a stop during a pass\'s load stays stopped: %s', async (_case, order) => {
    const answer = {}
    const { store, fake } = createTestStore({
      handlers: {
        EnsureDeveloperEnvironment: () => new Promise((resolve) => (answer.load = () => resolve(snapshot(healthy)))),
        StopDeveloperEnvironment: () => new Promise((resolve) => (answer.stop = () => resolve(snapshot(stopped)))),
        GetDeveloperEnvironmentSnapshot: () => snapshot(stopped),
      },
    })
    store.developer.keepDeveloperSnapshot(snapshot(healthy))
    store.developer.hydrateDeveloperFromSnapshot()
    const load = store.developer.loadDeveloperEnvironmentSnapshot(true)
    const stop = store.developer.toggleDeveloperEnvironmentAction()
    await vi.advanceTimersByTimeAsync(0)
    for (const step of order) {
      answer[step]()
      await vi.advanceTimersByTimeAsync(0)
    }
    await Promise.all([load, stop])
    expect(store.developer.state.developerSnapshot.status).toEqual(stopped)
    // The refresh that follows reads the stopped copy and does not ensure it again.
    await store.refreshState()
    expect(fake.count('EnsureDeveloperEnvironment')).toBe(1)
    expect(store.developer.state.developerForm.enabled).toBe(false)
  })

  it('ignores the buttons while an action runs', async () => {
    const { store, fake } = createTestStore({ handlers: { EnsureDeveloperEnvironment: () => new Promise(() => {}) } })
    store.developer.toggleDeveloperEnvironmentAction()
    await store.developer.toggleDeveloperEnvironmentAction()
    await store.developer.restartDeveloperEnvironmentAction()
    expect(fake.methods()).toEqual(['EnsureDeveloperEnvironment'])
  })
})

describe('the developer form', () => {
  async function formStore(handlers = {}) {
    const made = createTestStore({ handlers })
    await made.store.service.loadSnapshot()
    made.fake.resetLog()
    return made
  }

  it('access modes recompute the base URL, except "custom", and are saved', async () => {
    const { store, memory } = await formStore()
    const form = store.developer.state.developerForm
    store.developer.setDeveloperAccessMode('lan')
    expect(form.devBaseUrl).toBe('http://10.1.1.5:18787')
    store.developer.setDeveloperAccessMode('emulator')
    expect(form.devBaseUrl).toBe('http://10.0.2.2:18787')
    form.devBaseUrl = 'https://dev.example.test:9443'
    store.developer.setDeveloperAccessMode('custom')
    expect(form.devBaseUrl).toBe('https://dev.example.test:9443')
    store.developer.setDeveloperAccessMode('nonsense')
    expect(form.accessMode).toBe('emulator')
    expect(JSON.parse(memory.items.get(STORAGE_KEYS.developerEnvironment))).toMatchObject({ accessMode: 'emulator', devBaseUrl: 'http://10.0.2.2:18787' })
  })

  it.each([
    ['http://10.0.3.2:18787', 'emulator'],
    ['http://10.1.1.5:18787', 'lan'],
    ['https://dev.example.test', 'custom'],
    ['not a url', 'custom'],
  ])('recognises %s as %s', async (url, mode) => {
    const { store } = await formStore()
    expect(accessModeOfBaseURL(store, url)).toBe(mode)
  })

  it('a cancelled repository choice changes nothing; a chosen one is saved and observed', async () => {
    const answers = ['', '/work/checkout']
    const { store, fake } = await formStore({ ChooseDeveloperRepositoryDir: () => answers.shift() })
    const form = store.developer.state.developerForm
    form.repoPath = ' /src/app '
    await store.developer.chooseDeveloperRepositoryAction()
    expect(fake.methods()).toEqual(['ChooseDeveloperRepositoryDir'])
    expect(fake.calls[0].args).toEqual(['/src/app'])
    expect(form.repoPath).toBe(' /src/app ')

    await store.developer.chooseDeveloperRepositoryAction()
    expect(fake.methods()).toEqual(['ChooseDeveloperRepositoryDir', 'ChooseDeveloperRepositoryDir', 'GetDeveloperEnvironmentSnapshot'])
    expect(fake.calls[2].args[0].repoPath).toBe('/work/checkout')
  })

  it('a failed repository choice tells why and changes nothing', async () => {
    const { store } = await formStore({ ChooseDeveloperRepositoryDir: new Error('no display') })
    await store.developer.chooseDeveloperRepositoryAction()
    expect(store.developer.state.developerForm.repoPath).toBe('')
    expect(notices(store)).toEqual(['选择仓库目录失败：no display'])
  })

  it.each([
    [false, 'GetDeveloperEnvironmentSnapshot', '已启用开发隧道保活与自动恢复。'],
    [true, 'EnsureDeveloperEnvironment', '已启用开发隧道保活与自动恢复。'],
  ])('the tunnel switch saves, reloads (running %j: %s) and tells', async (running, method, notice) => {
    const { store, fake, memory } = await formStore()
    store.developer.keepDeveloperSnapshot(snapshot(running ? healthy : stopped))
    store.developer.toggleDeveloperTunnel()
    await vi.advanceTimersByTimeAsync(0)
    expect(fake.methods()).toEqual([method])
    expect(fake.calls[0].args[0].managedTunnelEnabled).toBe(true)
    expect(JSON.parse(memory.items.get(STORAGE_KEYS.developerEnvironment)).managedTunnelEnabled).toBe(true)
    expect(notices(store)).toEqual([notice])
    store.developer.toggleDeveloperTunnel()
    expect(notices(store)[0]).toBe('已关闭开发隧道保活与自动恢复。')
  })

  it('a redemption in the tunnel access mode takes the tunnel address as base URL', async () => {
    const tunnel = { configured: true, running: true, publicBaseUrl: 'https://dev-7.tunnel.example.test/' }
    const { store, fake } = await formStore({
      RedeemDeveloperTunnelCode: () => ({ ...snapshot(healthy), tunnel }),
      EnsureDeveloperEnvironment: () => ({ ...snapshot(healthy), tunnel }),
    })
    const form = store.developer.state.developerForm
    store.developer.keepDeveloperSnapshot(snapshot(healthy))
    form.managedTunnelEnabled = true
    store.developer.setDeveloperAccessMode('tunnel')
    form.tunnelCode = 'LS-CODE-2'
    await store.developer.redeemDeveloperTunnelAction()
    // Running with the switch on: the copy is ensured again so that its tunnel starts.
    expect(fake.methods()).toEqual(['RedeemDeveloperTunnelCode', 'EnsureDeveloperEnvironment'])
    expect(form.devBaseUrl).toBe('https://dev-7.tunnel.example.test')
    expect(form.accessMode).toBe('tunnel')
  })

  it('keeps the tunnel code in memory only and clears it after a redemption', async () => {
    const tunnel = { configured: true, publicBaseUrl: 'https://dev-7.tunnel.example.test/' }
    const answers = [new Error('配置码无效'), { ...snapshot(stopped), tunnel }]
    const { store, fake, memory } = await formStore({
      RedeemDeveloperTunnelCode: () => {
        const next = answers.shift()
        if (next instanceof Error) throw next
        return next
      },
    })
    const form = store.developer.state.developerForm
    form.tunnelCode = '   '
    await store.developer.redeemDeveloperTunnelAction()
    expect(notices(store)).toEqual(['请先输入开发隧道配置码。'])
    expect(fake.calls).toEqual([])

    form.tunnelCode = ' LS-CODE-1 '
    await store.developer.redeemDeveloperTunnelAction()
    expect(fake.calls[0]).toEqual({ method: 'RedeemDeveloperTunnelCode', args: ['LS-CODE-1'] })
    expect(form.tunnelCode).toBe(' LS-CODE-1 ')
    expect(developerNotes(store)[0]).toEqual(['开发隧道激活失败', 'error', '配置码无效'])

    await store.developer.redeemDeveloperTunnelAction()
    expect(form.tunnelCode).toBe('')
    expect(developerNotes(store)[0]).toEqual(['开发隧道已激活', 'success', 'https://dev-7.tunnel.example.test'])
    expect(memory.items.get(STORAGE_KEYS.developerEnvironment)).not.toContain('LS-CODE-1')
  })
})

describe('sending to the watch', () => {
  function sendStore(handlers) {
    const made = createTestStore({ handlers })
    made.store.developer.keepDeveloperSnapshot(snapshot(healthy))
    made.store.installer.state.installerState = sampleInstaller({ devices: [emulator()], selectedSerial: 'emulator-5554' })
    const form = made.store.developer.state.developerForm
    Object.assign(form, { repoPath: ' /src/app ', deviceName: ' watch-7 ', devBaseUrl: 'http://10.0.2.2:18787/', managedTunnelEnabled: true })
    return made
  }

  it('delivers the bootstrap with the tunnel flag and brings the wizard in line', async () => {
    const payload = { bootstrapUri: 'larkspindle://bootstrap?token=secret', tokenFingerprint: 'ab12cd34' }
    const { store, fake } = sendStore({
      BootstrapDevWatchOnDevice: () => ({ installer: sampleInstaller({ phase: 'done', message: '已在手表打开配置链接' }), payload }),
    })
    await store.developer.sendDeveloperEnvironmentToWatchAction()
    const [request, serial] = fake.calls[0].args
    expect(Object.keys(request)).toEqual(['baseURL', 'deviceName', 'repoPath', 'hostAlias', 'managedTunnelEnabled'])
    expect(request).toEqual({ baseURL: 'http://10.0.2.2:18787', deviceName: 'watch-7', repoPath: '/src/app', hostAlias: '10.0.2.2', managedTunnelEnabled: true })
    expect(serial).toBe('emulator-5554')
    expect(store.installer.state.installerState.phase).toBe('done')
    expect(store.installer.state.generatedBootstrap).toEqual({ apiBase: '', deviceName: '', tokenFingerprint: 'ab12cd34', createdAt: '' })
    expect(notices(store)).toEqual(['已在手表打开配置链接'])
  })

  it('keeps the status the send answered with over an older load answered after it', async () => {
    const { hold, answer } = heldCalls(1)
    const status = (phase) => sampleInstaller({ devices: [emulator()], selectedSerial: 'emulator-5554', phase })
    const { store } = sendStore({
      GetInstallerStatus: hold(0),
      BootstrapDevWatchOnDevice: () => ({ installer: status('done') }),
    })
    const load = store.installer.loadInstallerState()
    await store.developer.sendDeveloperEnvironmentToWatchAction()
    await answer([[0, 0, status('idle')]])
    await load
    expect(store.installer.state.installerState.phase).toBe('done')
  })

  it.each([
    ['not healthy', (store) => store.developer.keepDeveloperSnapshot(snapshot(recovering)), '请先启动开发环境。'],
    ['without a device', (store) => (store.installer.state.installerState = sampleInstaller()), '未检测到目标设备。'],
  ])('refuses %s', async (_name, change, notice) => {
    const { store, fake, memory } = sendStore({ BootstrapDevWatchOnDevice: () => ({}) })
    change(store)
    await store.developer.sendDeveloperEnvironmentToWatchAction()
    expect(fake.calls).toEqual([])
    expect(notices(store)).toEqual([notice])
    // The address it would have sent is taken into the form and kept all the same.
    expect(store.developer.state.developerForm.devBaseUrl).toBe('http://10.0.2.2:18787')
    expect(JSON.parse(memory.items.get(STORAGE_KEYS.developerEnvironment))).toMatchObject({ devBaseUrl: 'http://10.0.2.2:18787' })
  })

  it.each([
    ['sending', 'BootstrapDevWatchOnDevice', (store) => store.developer.sendDeveloperEnvironmentToWatchAction(), '发送开发环境失败：设备离线'],
    ['the link', 'PrepareDevWatchBootstrap', (store) => store.developer.copyDeveloperBootstrapAction(), '生成开发环境配置失败：设备离线'],
  ])('a failure of %s tells why and copies nothing', async (_name, method, run, notice) => {
    const { store, fake } = sendStore({ [method]: new Error('设备离线') })
    await run(store)
    expect(fake.copied).toEqual([])
    expect(store.installer.state.generatedBootstrap).toBeNull()
    expect(notices(store)).toEqual([notice])
  })

  it('copies the bootstrap link without showing it', async () => {
    const payload = { bootstrapUri: 'larkspindle://bootstrap?token=secret', tokenFingerprint: 'ab12cd34' }
    const { store, fake } = sendStore({ PrepareDevWatchBootstrap: () => payload })
    await store.developer.copyDeveloperBootstrapAction()
    expect(Object.keys(fake.calls[0].args[0])).toEqual(['baseURL', 'deviceName', 'repoPath', 'hostAlias', 'managedTunnelEnabled'])
    expect(fake.copied).toEqual(['larkspindle://bootstrap?token=secret'])
    expect(store.ui.copyFeedbackActive('dev-bootstrap')).toBe(true)
    expect(notices(store)).toEqual(['已复制 dev bootstrap URI，token 指纹 ab12cd34。'])
  })

  it.each([
    ['activating the tunnel', 'RedeemDeveloperTunnelCode', (store) => store.developer.redeemDeveloperTunnelAction()],
    ['sending to the watch', 'BootstrapDevWatchOnDevice', (store) => store.developer.sendDeveloperEnvironmentToWatchAction()],
  ])('a second click while %s waits sends nothing more', async (_name, method, run) => {
    let release
    const answered = new Promise((resolve) => {
      release = resolve
    })
    const { store, fake } = sendStore({ [method]: () => answered })
    store.developer.state.developerForm.tunnelCode = 'LS-CODE-1'
    const first = run(store)
    const second = run(store)
    release(snapshot(healthy))
    await Promise.all([first, second])
    expect(fake.count(method)).toBe(1)
    expect(developerNotes(store).filter(([, level]) => level === 'error')).toEqual([])
  })

  // Every store's state as JSON: what the page holds after the action.
  const everyState = (store) =>
    JSON.stringify(Object.fromEntries(Object.entries(store).filter(([, part]) => part?.state).map(([name, part]) => [name, part.state])))

  it.each([
    ['sending', 'BootstrapDevWatchOnDevice', (payload) => ({ installer: sampleInstaller({ phase: 'done' }), payload }), (store) => store.developer.sendDeveloperEnvironmentToWatchAction()],
    ['copying', 'PrepareDevWatchBootstrap', (payload) => payload, (store) => store.developer.copyDeveloperBootstrapAction()],
  ])('after %s the link, no store holds the token; the page keeps the summary', async (_name, method, answer, run) => {
    const payload = {
      apiBase: 'http://10.0.2.2:18787',
      deviceName: 'watch-7',
      tokenFingerprint: 'ab12cd34',
      createdAt: '2025-01-06T09:30:00+08:00',
      bootstrapUri: 'larkspindle://bootstrap?token=TOKEN-7f3a9c',
      token: 'TOKEN-7f3a9c',
    }
    const { store } = sendStore({ [method]: () => answer(payload) })
    await run(store)
    const held = everyState(store)
    expect(held).not.toContain('TOKEN-7f3a9c')
    expect(held).not.toContain('larkspindle://bootstrap')
    expect(store.installer.state.generatedBootstrap).toEqual({
      apiBase: 'http://10.0.2.2:18787',
      deviceName: 'watch-7',
      tokenFingerprint: 'ab12cd34',
      createdAt: '2025-01-06T09:30:00+08:00',
    })
  })
})

describe('a developer snapshot that cannot be read', () => {
  it.each([
    ['a plain load', false, 'GetDeveloperEnvironmentSnapshot'],
    ['a load that keeps the copy alive', true, 'EnsureDeveloperEnvironment'],
  ])('%s keeps the last snapshot and raises one error notification', async (_name, ensure, method) => {
    const lines = [{ at: '2025-01-06T17:30:01+08:00', message: '开发环境健康检查通过：HTTP 200' }]
    const { store } = createTestStore({ handlers: { [method]: new Error('bridge gone') } })
    store.developer.keepDeveloperSnapshot(snapshot(healthy, lines))
    expect(await store.developer.loadDeveloperEnvironmentSnapshot(ensure)).toBeNull()
    expect(store.developer.state.developerSnapshot).toEqual(snapshot(healthy, lines))
    expect(store.developer.state.developerRepositories).toEqual([repo])
    expect(store.notifications.state.notifications.map((n) => [n.title, n.level, n.source, n.detail])).toEqual([
      ['开发环境状态读取失败', 'error', '开发环境', 'bridge gone'],
    ])
  })
})

describe('pairing and logs', () => {
  it('resets the developer pairing and forgets the last bootstrap', async () => {
    const { store } = createTestStore({ handlers: { ClearDeveloperPairing: () => snapshot(stopped) } })
    store.installer.state.generatedBootstrap = { bootstrapUri: 'larkspindle://bootstrap?x' }
    await store.developer.clearDeveloperPairingAction()
    expect(store.installer.state.generatedBootstrap).toBeNull()
    expect(store.service.state.pairingAction).toEqual({ busy: false, scope: '' })
    expect(notices(store)).toEqual(['已重置开发环境 dev 配对。'])

    const failing = createTestStore({ handlers: { ClearDeveloperPairing: new Error('更新 dev 白名单失败') } })
    await failing.store.developer.clearDeveloperPairingAction()
    expect(notices(failing.store)).toEqual(['重置开发环境配对失败：更新 dev 白名单失败'])
  })

  it('a failing clear keeps the lines; a clear that works replaces them', async () => {
    const lines = [{ at: '2025-01-06T17:30:01+08:00', message: '开发环境健康检查通过：HTTP 200' }]
    const failing = createTestStore({ handlers: { ClearDeveloperEnvironmentLogs: new Error('bridge gone') } })
    failing.store.developer.keepDeveloperSnapshot(snapshot(healthy, lines))
    await failing.store.developer.clearDeveloperLogsAction()
    expect(failing.store.developer.state.developerSnapshot.logs).toEqual(lines)
    expect(failing.store.logs.rawLogEntries.map((entry) => entry.text)).toContain('[2025-01-06T17:30:01+08:00] [developer] 开发环境健康检查通过：HTTP 200')
    expect(notices(failing.store)).toEqual(['清空开发环境日志失败：bridge gone'])

    const { store } = createTestStore({ handlers: { ClearDeveloperEnvironmentLogs: () => snapshot(healthy) } })
    store.developer.keepDeveloperSnapshot(snapshot(healthy, lines))
    await store.developer.clearDeveloperLogsAction()
    expect(store.developer.state.developerSnapshot.logs).toEqual([])
    expect(notices(store)).toEqual(['开发环境日志已清空。'])
  })
})
