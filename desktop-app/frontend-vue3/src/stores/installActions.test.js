import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { resourceProgress, wizardAutoChecks, wizardFailureTip } from './install.js'
import { createTestStore, emulator, healthyAnswer, heldCalls, lastNotice, sampleInstaller, sampleSnapshot, watchDevice } from './testing/fakes.js'

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2025-01-06T09:30:00Z'))
})

afterEach(() => {
  vi.useRealTimers()
})

/** The newest notice's text. */
/** A store whose installer status is `installer` (loaded as the page would). */
async function storeWith({ installer = sampleInstaller(), handlers = {}, world = {} } = {}) {
  const made = createTestStore({ world: { installer, ...world }, handlers })
  await made.store.service.loadSnapshot()
  await made.store.installer.loadInstallerState()
  made.store.installer.syncWizardWithInstallerState()
  made.fake.resetLog()
  return made
}

const unhealthy = (message) => ({ ok: false, message })

describe('runtime resource progress', () => {
  const MB = 1024 * 1024
  it.each([
    ['download with bytes and speed', { phase: 'downloading', downloadedBytes: 5 * MB, totalBytes: 20 * MB, bytesPerSecond: 2 * MB, message: '正在下载手表安装包' },
      { shown: true, percent: 25, label: '正在下载手表安装包 · 2.0 MB/s · 5.0 MB / 20 MB', tag: '下载中' }],
    ['own percentage wins and is kept within 100', { phase: 'downloading', percent: 140, downloadedBytes: 1, totalBytes: 4 },
      { shown: true, percent: 100, label: '正在下载 · 1 B / 4 B', tag: '下载中' }],
    ['sizes give the nearest whole percent', { phase: 'downloading', downloadedBytes: 2, totalBytes: 3 },
      { shown: true, percent: 67, label: '正在下载 · 2 B / 3 B', tag: '下载中' }],
    ['extracting with sizes follows them', { phase: 'extracting', downloadedBytes: 1, totalBytes: 4 }, { shown: true, percent: 25, tag: '解压中' }],
    ['verifying without sizes is full', { phase: 'verifying' }, { shown: true, percent: 100, label: '正在校验', tag: '校验中' }],
    ['extracting without sizes is full', { phase: 'extracting', bytesPerSecond: 9 }, { shown: true, percent: 100, label: '正在解压', tag: '解压中' }],
    ['downloading without sizes is empty', { phase: 'downloading' }, { shown: true, percent: 0, label: '正在下载', tag: '下载中' }],
    ['checking shows no bar', { phase: 'checking', message: '安装工具检查中' }, { shown: false, label: '安装工具检查中', tag: '准备中' }],
    ['error shows no bar', { phase: 'error', message: 'sha256 mismatch' }, { shown: false, label: 'sha256 mismatch', tag: '失败' }],
    ['ready takes the fallback tag', { phase: 'ready', ready: true }, { shown: false, tag: '未就绪' }],
    ['missing takes the fallback tag', undefined, { shown: false, tag: '未就绪' }],
  ])('%s', (_name, resource, expected) => {
    expect(resourceProgress(resource)).toMatchObject(expected)
  })

  it('puts the bar in place of the detail of a resource still being prepared', async () => {
    const installer = sampleInstaller({
      adb: { available: false, message: '未检测到 ADB' },
      apk: { available: false, message: '未检测到可安装 APK' },
      runtime: {
        resources: {
          platformTools: { phase: 'downloading', downloadedBytes: 512, totalBytes: 1024 },
          watchApk: { phase: 'error', message: '下载失败' },
        },
      },
    })
    const { store } = await storeWith({ installer })
    const [tools, apk, service] = store.installer.wizardAutoChecks
    expect(tools).toMatchObject({ ok: false, tag: '下载中', details: [], progress: { percent: 50 } })
    // A failed download is no bar: the item says what is missing and why (below).
    expect(apk).toMatchObject({ ok: false, tag: '失败', progress: null })
    expect(apk.details[1]).toBe('原因：无法从发布通道下载安装包（下载失败）。')
    expect(service).toMatchObject({ ok: true, tag: '已就绪' })
  })
})

describe('stages', () => {
  it('keeps tabs beyond the furthest stage reached closed and goes back clearing the error', async () => {
    const { store } = await storeWith({ installer: sampleInstaller({ adb: { available: true, version: '35.0.1' }, apk: { available: true, path: '/x/watch.apk', versionName: '1.0.0' } }) })
    const installer = store.installer
    installer.selectStageTab('config')
    expect(installer.state.wizard.currentStage).toBe('prepare')

    expect(installer.confirmPrepareStage()).toBe(false)
    expect(lastNotice(store)).toBe('请先完成自动检查和手动确认。')
    installer.toggleAllManualChecks()
    expect(Object.values(installer.state.wizard.manualChecks)).toEqual([true, true, true, true])
    expect(installer.confirmPrepareStage()).toBe(true)
    expect(installer.state.wizard).toMatchObject({ currentStage: 'connect', maxUnlockedIndex: 1, completedStages: ['prepare'] })
    expect(installer.state.wizard.stageNotes).toMatchObject({ prepare: '环境已确认。', connect: '开始填写手表连接信息。' })

    installer.state.wizard.error = { stage: 'connect', message: 'x' }
    installer.goBack()
    // Going back keeps the furthest stage reachable and the completion mark.
    expect(installer.state.wizard).toMatchObject({ currentStage: 'prepare', error: null, maxUnlockedIndex: 1, completedStages: ['prepare'] })
    installer.selectStageTab('connect')
    expect(installer.state.wizard.currentStage).toBe('connect')
    installer.toggleAllManualChecks()
    expect(Object.values(installer.state.wizard.manualChecks)).toEqual([false, false, false, false])
    // Clearing the manual checks and a failing installer leave the mark too.
    store.installer.takeInstallerStatus(sampleInstaller({ phase: 'troubleshooting', message: '无法连接到手表。' }))
    expect(installer.state.wizard).toMatchObject({ maxUnlockedIndex: 1, completedStages: ['prepare'], error: { stage: 'connect' } })
  })

  it('labels the refresh with the time of day', async () => {
    vi.setSystemTime(new Date(2025, 0, 6, 9, 7, 0))
    const { store, fake } = await storeWith()
    await store.installer.refreshPrepareChecks()
    expect(store.installer.state.wizard.lastRefreshLabel).toBe('已刷新 09:07')
    expect(fake.count('GetInstallerStatus')).toBe(1)
    expect(lastNotice(store)).toBe('已刷新自动检查。')
  })
})

describe('connect stage', () => {
  function fill(store, { separate = '' } = {}) {
    const installer = store.installer
    installer.setPairIp(' 192.168.31.88 ')
    Object.assign(installer.state.installForm, { pairPort: ' 37153', pairingCode: '123456 ', connectPort: '40221' })
    if (separate) installer.setSeparateConnectIp(separate)
  }

  it('refuses to connect with a missing field and calls nothing', async () => {
    const { store, fake } = await storeWith()
    store.installer.openStage('connect')
    store.installer.setPairIp('192.168.31.88')
    expect(await store.installer.runConnectStageAction()).toBe(false)
    expect(store.installer.state.wizard.error).toEqual({
      stage: 'connect',
      message: '请先填写手表 IP、配对端口、连接端口和配对码。',
      tip: '请补全标出的字段后再点击开始连接。',
      missing: ['pairPort', 'connectPort', 'pairingCode'],
    })
    expect(lastNotice(store)).toBe('请先补全手表连接信息。')
    expect(fake.count('RunADBPairing')).toBe(0)
    // The banner stays through the next status read (it was the page's finding, not the installer's).
    await store.installer.loadInstallerState()
    store.installer.syncWizardWithInstallerState()
    expect(store.installer.wizardFailure).toMatchObject({ message: '请先填写手表 IP、配对端口、连接端口和配对码。' })
  })

  it('"已确认" with unmet checks says which, and keeps saying it', async () => {
    const { store } = await storeWith()
    store.installer.setManualCheck('wifi', true)
    expect(store.installer.confirmPrepareStage()).toBe(false)
    store.installer.syncWizardWithInstallerState()
    expect(store.installer.wizardFailure).toMatchObject({
      stage: 'prepare',
      message: '请先完成自动检查和手动确认。',
      tip: '尚未完成：已启用开发者模式；已开启无线调试；已打开“使用配对码配对设备”页面',
    })
    store.installer.toggleAllManualChecks()
    expect(store.installer.confirmPrepareStage()).toBe(true)
    expect(store.installer.state.wizard.error).toBeNull()
  })

  it.each([
    ['the watch address', '', '192.168.31.88'],
    ['a separate connect address', ' 192.168.31.99 ', '192.168.31.99'],
  ])('sends the fields trimmed with %s', async (_name, separate, connectIP) => {
    const paired = sampleInstaller({ devices: [watchDevice('192.168.31.88:40221')], selectedSerial: '192.168.31.88:40221', message: '已连接 192.168.31.88:40221' })
    const { store, fake } = await storeWith({ handlers: { RunADBPairing: () => paired } })
    store.installer.openStage('connect')
    fill(store, { separate })
    expect(await store.installer.runConnectStageAction()).toBe(true)
    expect(fake.calls.find((c) => c.method === 'RunADBPairing').args).toEqual([
      { pairIP: '192.168.31.88', pairPort: '37153', pairingCode: '123456', connectIP, connectPort: '40221', selectedSerial: '' },
    ])
    expect(store.installer.state.wizard.completedStages).toContain('connect')
    expect(store.installer.state.wizard.stageNotes.connect).toBe('已连接 192.168.31.88:40221')
    expect(lastNotice(store)).toBe('已连接 192.168.31.88:40221')
  })

  it('proceeds with one connected emulator without the fields and sends them empty', async () => {
    const one = sampleInstaller({ devices: [emulator()] })
    const { store, fake } = await storeWith({ installer: one, handlers: { RunADBPairing: () => one } })
    store.installer.openStage('connect')
    expect(await store.installer.runConnectStageAction()).toBe(true)
    expect(fake.calls.find((c) => c.method === 'RunADBPairing').args[0]).toEqual({
      pairIP: '', pairPort: '', pairingCode: '', connectIP: '', connectPort: '', selectedSerial: 'emulator-5554',
    })
    expect(lastNotice(store)).toBe('手表已连接。')
  })

  it.each([
    ['troubleshooting with a message', sampleInstaller({ phase: 'troubleshooting', message: 'adb pair 认证失败' }),
      { error: 'adb pair 认证失败', notice: 'adb pair 认证失败' }],
    ['troubleshooting without one', sampleInstaller({ phase: 'troubleshooting' }),
      { error: '无法连接到手表。', notice: '无法连接到手表。' }],
    ['two devices, none chosen', sampleInstaller({ devices: [watchDevice('10.1.1.40:5555'), watchDevice('10.1.1.41:5555')] }),
      { error: null, notice: '请先选择目标设备。', note: '检测到多个设备，请先确认这次要安装的目标手表。' }],
    ['no device', sampleInstaller({ devices: [] }),
      { error: '当前还没有确认目标设备。', notice: '当前还没有确认目标设备。' }],
  ])('reports %s', async (_name, answer, expected) => {
    const { store } = await storeWith({ handlers: { RunADBPairing: () => answer } })
    store.installer.openStage('connect')
    fill(store)
    expect(await store.installer.runConnectStageAction()).toBe(false)
    const wizard = store.installer.state.wizard
    expect(wizard.error?.message ?? null).toBe(expected.error)
    expect(lastNotice(store)).toBe(expected.notice)
    if (expected.note) expect(wizard.stageNotes.connect).toBe(expected.note)
    expect(wizard.completedStages).not.toContain('connect')
  })

  it('reports a failed call', async () => {
    const { store } = await storeWith({ handlers: { RunADBPairing: new Error('unknown method RunADBPairing') } })
    store.installer.openStage('connect')
    fill(store)
    await store.installer.runConnectStageAction()
    expect(store.installer.state.wizard.error).toEqual({ stage: 'connect', message: 'unknown method RunADBPairing' })
    expect(lastNotice(store)).toBe('连接手表失败：unknown method RunADBPairing')
  })

  it('chooses a device through the installer and then may continue', async () => {
    const two = [watchDevice('10.1.1.40:5555'), watchDevice('10.1.1.41:5555')]
    const { store, fake } = await storeWith({
      installer: sampleInstaller({ devices: two }),
      handlers: { SelectInstallerDevice: (serial) => sampleInstaller({ devices: two, selectedSerial: serial }) },
    })
    store.installer.openStage('connect')
    expect(store.installer.continueToInstall()).toBe(false)
    expect(lastNotice(store)).toBe('请先点击开始连接，并确认目标设备。')
    await store.installer.selectDeviceAction('10.1.1.41:5555')
    expect(fake.calls.find((c) => c.method === 'SelectInstallerDevice').args).toEqual(['10.1.1.41:5555'])
    expect(store.installer.selectedDevice.serial).toBe('10.1.1.41:5555')
    expect(store.installer.continueToInstall()).toBe(true)
    expect(store.installer.state.wizard).toMatchObject({ currentStage: 'install', maxUnlockedIndex: 2 })
    expect(store.installer.state.wizard.stageNotes.install).toBe('确认安装包后继续。')
  })
})

describe('install stage', () => {
  const device = watchDevice()
  const status = (apk, extra = {}) => sampleInstaller({ devices: [device], selectedSerial: device.serial, apk: { available: true, ...apk }, ...extra })

  it.each([
    ['installs, then launches', { installed: false }, {}, {}, ['InstallWatchApp', 'LaunchWatchApp']],
    ['only launches an installed app', { installed: true }, {}, {}, ['LaunchWatchApp']],
  ])('%s with the selected serial', async (_name, apk, _a, _b, methods) => {
    const { store, fake } = await storeWith({
      installer: status(apk),
      handlers: {
        InstallWatchApp: () => status({ installed: true }, { phase: 'done' }),
        LaunchWatchApp: () => status({ installed: true }, { phase: 'done' }),
      },
    })
    store.installer.openStage('install')
    expect(await store.installer.runInstallStageAction()).toBe(true)
    expect(fake.methods().filter((m) => m.endsWith('WatchApp'))).toEqual(methods)
    for (const call of fake.calls.filter((c) => c.method.endsWith('WatchApp'))) expect(call.args).toEqual([device.serial])
    const wizard = store.installer.state.wizard
    expect(wizard.completedStages).toContain('install')
    // The later of the two texts stands.
    expect(wizard.stageNotes.install).toBe('应用已安装并启动完成。')
    expect(lastNotice(store)).toBe('应用已安装并启动。')
    expect(store.installer.continueToConfig()).toBe(true)
    expect(wizard.currentStage).toBe('config')
  })

  it.each([
    ['at the install', { InstallWatchApp: () => status({}, { phase: 'troubleshooting', message: 'INSTALL_FAILED_NO_MATCHING_ABIS' }) },
      'INSTALL_FAILED_NO_MATCHING_ABIS', 'INSTALL_FAILED_NO_MATCHING_ABIS', ['InstallWatchApp']],
    ['at the install without a message', { InstallWatchApp: () => status({}, { phase: 'troubleshooting' }) }, '安装失败。', '安装失败。', ['InstallWatchApp']],
    ['at the launch', { InstallWatchApp: () => status({ installed: true }), LaunchWatchApp: () => status({ installed: true }, { phase: 'troubleshooting' }) },
      '应用启动失败。', '应用启动失败。', ['InstallWatchApp', 'LaunchWatchApp']],
    ['by a rejected call', { InstallWatchApp: new Error('unknown method InstallWatchApp') },
      'unknown method InstallWatchApp', '安装应用失败：unknown method InstallWatchApp', ['InstallWatchApp']],
  ])('stops on a failure %s', async (_name, handlers, error, noticeText, methods) => {
    const { store, fake } = await storeWith({ installer: status({ installed: false }), handlers })
    store.installer.openStage('install')
    expect(await store.installer.runInstallStageAction()).toBe(false)
    expect(fake.methods().filter((m) => m.endsWith('WatchApp'))).toEqual(methods)
    expect(store.installer.state.wizard.error).toEqual({ stage: 'install', message: error })
    expect(lastNotice(store)).toBe(noticeText)
    expect(store.installer.state.wizard.completedStages).not.toContain('install')
  })

  it('asks for a device first', async () => {
    const { store, fake } = await storeWith({ installer: sampleInstaller({ devices: [] }) })
    store.installer.openStage('install')
    await store.installer.runInstallStageAction()
    expect(store.installer.state.wizard.error.message).toBe('请先回到上一页确认目标设备。')
    expect(fake.methods()).toEqual([])
  })
})

describe('installer status answered out of order', () => {
  const device = watchDevice()
  const named = (message, apk = {}) =>
    sampleInstaller({ devices: [device], selectedSerial: device.serial, apk: { available: true, ...apk }, message })

  // Every GetInstallerStatus and InstallWatchApp waits until the test answers
  // it; each step is [kind, index, value], an Error rejects. A load is the
  // progress tick's, the health pass's or the refresh's; the install answers
  // with the status the install left.
  it.each([
    ['the newer load answered first', ['load', 'load'], [[0, 1, named('newer')], [0, 0, named('older')]], 'newer'],
    ['the older load answered first', ['load', 'load'], [[0, 0, named('older')], [0, 1, named('newer')]], 'newer'],
    ['the older load failing last', ['load', 'load'], [[0, 1, named('newer')], [0, 0, new Error('timeout')]], 'newer'],
    ['an install answering while an older load waits', ['load', 'install'],
      [[1, 0, named('installed', { installed: true })], [0, 0, named('older', { installed: false })]], 'installed'],
    ['a load started after an install', ['install', 'load'],
      [[0, 0, named('installed', { installed: true })], [1, 0, named('newer', { installed: true })]], 'newer'],
  ])('%s leaves the newest status', async (_case, calls, steps, expected) => {
    const { hold, answer } = heldCalls()
    const { store } = createTestStore({ handlers: { GetInstallerStatus: hold(0), InstallWatchApp: hold(1) } })
    const installer = store.installer
    installer.takeInstallerStatus(named('before'))
    const running = calls.map((call) => (call === 'load' ? installer.loadInstallerState() : installer.installWatchAppAction()))
    await vi.advanceTimersByTimeAsync(0)
    await answer(steps)
    await Promise.all(running)
    expect(installer.state.installerState.message).toBe(expected)
    if (calls.includes('install')) expect(installer.state.installerState.apk.installed).toBe(true)
  })
})

describe('address entries', () => {
  it.each([
    ['lan', '', '请先填写局域网地址'],
    ['lan', 'ftp://10.1.1.5:8787', '地址只支持 http 或 https'],
    ['lan', 'https://10.1.1.5:8787', '局域网地址请使用 http'],
    ['public', '', '请先填写公网地址'],
    ['public', 'https://your-domain.example.com', '请先填写公网地址'],
    ['public', 'ws://pub.example.test', '地址只支持 http 或 https'],
  ])('%s %j fails before any call', async (name, url, message) => {
    const { store, fake } = await storeWith()
    store.installer.setEntryURL(name, url)
    expect(await store.installer.validateConfigEntryAction(name)).toBe(false)
    expect(store.installer.state.wizard.configEntries[name]).toMatchObject({ validation: 'error', message })
    expect(lastNotice(store)).toBe(message)
    expect(fake.methods()).toEqual([])
  })

  it('checks the LAN and the public address through the service', async () => {
    const { store, fake } = await storeWith({
      handlers: { CheckHealthWithRequest: (req) => (req.mode === 'lan' ? healthyAnswer() : unhealthy('HTTP 502')) },
    })
    store.installer.setEntryURL('lan', ' http://10.1.1.5:8788 ')
    expect(await store.installer.validateConfigEntryAction('lan')).toBe(true)
    expect(store.installer.state.wizard.configEntries.lan).toMatchObject({
      validation: 'valid', message: '同一网络内可用', lastCheckedURL: 'http://10.1.1.5:8788',
    })
    store.installer.setEntryURL('public', 'https://pub.example.test')
    expect(await store.installer.validateConfigEntryAction('public')).toBe(false)
    expect(store.installer.state.wizard.configEntries.public).toMatchObject({ validation: 'error', message: 'HTTP 502' })
    const requests = fake.calls.filter((c) => c.method === 'CheckHealthWithRequest').map((c) => c.args[0])
    expect(requests[0]).toMatchObject({ mode: 'lan', selectedIP: '10.1.1.5', port: '8788', endpoints: [] })
    expect(requests[1]).toMatchObject({ mode: 'public', customURL: 'https://pub.example.test' })
  })

  it('the LAN address follows the suggested one until it is typed over', async () => {
    const { store } = await storeWith()
    const lan = store.installer.state.wizard.configEntries.lan
    const moveTo = (ip) => {
      store.service.setSnapshot(sampleSnapshot({ networkContext: { interfaces: [{ name: 'en0', ip, recommended: true }], recommendedIp: ip } }))
      store.installer.syncWizardWithInstallerState()
    }
    expect(lan.url).toBe('http://10.1.1.5:8787')
    moveTo('10.1.1.6')
    expect(lan.url).toBe('http://10.1.1.6:8787')
    store.installer.setEntryURL('lan', '   ')
    moveTo('10.1.1.7')
    expect(lan.url).toBe('http://10.1.1.7:8787')
    store.installer.setEntryURL('lan', 'http://10.1.1.40:8787')
    moveTo('10.1.1.8')
    expect(lan.url).toBe('http://10.1.1.40:8787')
  })

  it('keeps a typed tunnel code over the redeemed domain of the snapshot', async () => {
    const { store } = await storeWith()
    store.service.state.snapshot.tunnel.publicBaseUrl = 'https://old.tunnel.test'
    store.installer.syncWizardWithInstallerState()
    expect(store.installer.state.wizard.configEntries.tunnel.redeemedDomain).toBe('https://old.tunnel.test')
    store.installer.setTunnelCode('LS-NEW-CODE')
    store.installer.syncWizardWithInstallerState()
    expect(store.installer.state.wizard.configEntries.tunnel).toMatchObject({
      code: 'LS-NEW-CODE', redeemedDomain: '', validation: 'pending', message: '先输入配置码再兑换',
    })
  })
})

describe('an entry edited while its check waits', () => {
  // Each CheckHealthWithRequest waits until the test answers it; `answer(i, value)`
  // settles the i-th call (an Error rejects).
  async function heldStore() {
    const held = []
    const made = await storeWith({
      handlers: {
        CheckHealthWithRequest: () => new Promise((resolve, reject) => held.push({ resolve, reject })),
      },
    })
    const answer = async (i, value) => {
      if (value instanceof Error) held[i].reject(value)
      else held[i].resolve(value)
      await vi.advanceTimersByTimeAsync(0)
    }
    return { ...made, held, answer }
  }

  const LAN_EDITED = { validation: 'idle', message: '请重新检测', url: 'http://10.1.1.6:8787', lastCheckedURL: '' }
  it.each([
    ['an OK answer about the old address', 'lan', [[0, healthyAnswer()]], false, LAN_EDITED],
    ['a failed call about the old address', 'lan', [[0, new Error('connection refused')]], false, LAN_EDITED],
    ['a failed answer about the old public address', 'public', [[0, unhealthy('HTTP 502')]], false,
      { validation: 'idle', message: '请重新校验', url: 'https://new.example.test' }],
    ['the new check answered first, the old one last', 'lan', [[1, unhealthy('HTTP 502')], [0, healthyAnswer()]], true,
      { validation: 'error', message: 'HTTP 502', url: 'http://10.1.1.6:8787', lastCheckedURL: '' }],
    ['the old check answered first, the new one last', 'lan', [[0, unhealthy('HTTP 502')], [1, healthyAnswer()]], true,
      { validation: 'valid', message: '同一网络内可用', lastCheckedURL: 'http://10.1.1.6:8787' }],
  ])('%s leaves the entry as the edit and the newer check made it (%s)', async (_case, name, order, recheck, expected) => {
    const { store, held, answer } = await heldStore()
    const installer = store.installer
    const [before, after] = name === 'lan' ? ['http://10.1.1.5:8787', 'http://10.1.1.6:8787'] : ['https://old.example.test', 'https://new.example.test']
    if (name === 'public') installer.setEntryEnabled('public', true)
    installer.setEntryURL(name, before)
    const first = installer.validateConfigEntryAction(name)
    await vi.advanceTimersByTimeAsync(0)
    installer.setEntryURL(name, after)
    const second = recheck ? installer.validateConfigEntryAction(name) : null
    await vi.advanceTimersByTimeAsync(0)
    expect(held).toHaveLength(recheck ? 2 : 1)
    for (const [i, value] of order) await answer(i, value)
    expect(await first).toBe(false)
    if (second) await second
    expect(installer.state.wizard.configEntries[name]).toMatchObject(expected)
  })

  it('keeps the redeemed domain for the next click when a code is typed during the redemption', async () => {
    let redeem
    const { store, fake } = await storeWith({
      handlers: {
        RedeemManagedTunnelCode: () =>
          new Promise((resolve) => (redeem = () => resolve({ ...fake.world.snapshot, tunnel: { publicBaseUrl: 'https://new.tunnel.test' } }))),
      },
    })
    const installer = store.installer
    installer.setTunnelCode('LS-ABCD-1234')
    const check = installer.validateConfigEntryAction('tunnel')
    await vi.advanceTimersByTimeAsync(0)
    installer.setTunnelCode('LS-ABCD-12345')
    redeem()
    expect(await check).toBe(false)
    expect(fake.methods()).not.toContain('CheckHealthWithRequest')
    expect(installer.state.wizard.configEntries.tunnel).toMatchObject({
      redeemedDomain: 'https://new.tunnel.test', validation: 'idle', message: '已兑换，可继续校验',
    })
  })

  it('drops the answer about a redeemed domain once a new code is typed', async () => {
    const { store, answer } = await heldStore()
    const installer = store.installer
    store.service.state.snapshot.tunnel.publicBaseUrl = 'https://old.tunnel.test'
    installer.syncWizardWithInstallerState()
    const check = installer.validateConfigEntryAction('tunnel')
    await vi.advanceTimersByTimeAsync(0)
    installer.setTunnelCode('LS-NEW-CODE')
    await answer(0, healthyAnswer())
    expect(await check).toBe(false)
    expect(installer.state.wizard.configEntries.tunnel).toMatchObject({
      code: 'LS-NEW-CODE', redeemedDomain: '', validation: 'pending', message: '先输入配置码再兑换',
    })
  })
})

describe('managed tunnel redemption', () => {
  function tunnelWorld(answers) {
    const redeemed = []
    const handlers = {
      RedeemManagedTunnelCode: (code) => {
        redeemed.push(code)
        return { ...made.fake.world.snapshot, tunnel: { state: 'running', publicBaseUrl: 'https://new.tunnel.test' } }
      },
      CheckHealthWithRequest: (req) => (req.mode === 'tunnel' ? answers.shift() ?? unhealthy('HTTP 530') : healthyAnswer()),
    }
    const made = createTestStore({ handlers })
    return { ...made, redeemed }
  }

  it('redeems, clears the code and checks until the third answer is OK', async () => {
    const answers = [unhealthy('HTTP 530'), unhealthy('HTTP 1033'), healthyAnswer()]
    const { store, fake, redeemed } = tunnelWorld(answers)
    store.installer.setTunnelCode(' LS-ABCD-1234 ')
    const done = store.installer.validateConfigEntryAction('tunnel')
    await vi.advanceTimersByTimeAsync(0)
    expect(store.installer.state.wizard.configEntries.tunnel.validation).toBe('checking')
    await vi.advanceTimersByTimeAsync(1500)
    expect(store.installer.state.wizard.configEntries.tunnel.message).toBe('正在等待托管隧道连接（1s）')
    await vi.advanceTimersByTimeAsync(1500)
    expect(await done).toBe(true)
    expect(redeemed).toEqual(['LS-ABCD-1234'])
    expect(fake.calls.filter((c) => c.method === 'CheckHealthWithRequest')).toHaveLength(3)
    expect(store.installer.state.wizard.configEntries.tunnel).toMatchObject({
      code: '', redeemedDomain: 'https://new.tunnel.test', validation: 'valid', message: '已通过访问检查',
      lastCheckedURL: 'https://new.tunnel.test',
    })
    expect(lastNotice(store)).toBe('托管隧道已通过检查。')
    // A check by hand shows each of its messages as a notice too.
    const notices = store.notifications.state.notifications.map((n) => n.detail).reverse()
    expect(notices).toEqual([
      '正在兑换配置码', '已兑换，可继续校验', '正在启动托管隧道并检查 /healthz', '正在等待托管隧道连接（1s）',
      '正在等待托管隧道连接（3s）', '已通过访问检查', '托管隧道已通过检查。',
    ])
    // Nothing to redeem any more: a second check only probes.
    answers.push(healthyAnswer())
    await store.installer.validateConfigEntryAction('tunnel')
    expect(redeemed).toHaveLength(1)
  })

  it('gives up 20 s after the first attempt with the last answer, the seconds counting up', async () => {
    const answers = Array.from({ length: 30 }, (_, i) => unhealthy(`HTTP 530 #${i + 1}`))
    const { store, fake } = tunnelWorld(answers)
    store.installer.setTunnelCode('LS-ABCD-1234')
    const done = store.installer.validateConfigEntryAction('tunnel')
    const seen = []
    for (let t = 0; t < 22000; t += 500) {
      await vi.advanceTimersByTimeAsync(500)
      seen.push(store.installer.state.wizard.configEntries.tunnel.message)
    }
    expect(await done).toBe(false)
    const seconds = seen.map((m) => /（(\d+)s）/.exec(m)?.[1]).filter(Boolean).map(Number)
    expect(seconds[0]).toBe(1)
    expect(seconds.at(-1)).toBeGreaterThanOrEqual(19)
    expect(seconds).toEqual([...seconds].sort((a, b) => a - b))
    const attempts = fake.calls.filter((c) => c.method === 'CheckHealthWithRequest').length
    expect(store.installer.state.wizard.configEntries.tunnel).toMatchObject({ validation: 'error', message: `HTTP 530 #${attempts}` })
    expect(attempts).toBeGreaterThanOrEqual(14)
    expect(attempts).toBeLessThanOrEqual(15)
  })

  it('redeems once when the button is clicked twice', async () => {
    const { store, redeemed } = tunnelWorld([healthyAnswer()])
    store.installer.setTunnelCode('LS-ABCD-1234')
    const first = store.installer.validateConfigEntryAction('tunnel')
    const second = store.installer.validateConfigEntryAction('tunnel')
    await vi.advanceTimersByTimeAsync(0)
    expect(await first).toBe(true)
    expect(await second).toBe(false)
    expect(redeemed).toEqual(['LS-ABCD-1234'])
  })

  it('reports a failed redemption', async () => {
    const { store } = createTestStore({ handlers: { RedeemManagedTunnelCode: new Error('配置码无效') } })
    store.installer.setTunnelCode('LS-BAD')
    expect(await store.installer.validateConfigEntryAction('tunnel')).toBe(false)
    expect(store.installer.state.wizard.configEntries.tunnel).toMatchObject({ validation: 'error', message: '配置码无效', code: 'LS-BAD' })
    expect(lastNotice(store)).toBe('检查失败：配置码无效')
  })
})

describe('writing the configuration', () => {
  const device = watchDevice()
  const payload = {
    apiBase: 'http://10.1.1.5:8787', pairUrl: 'larkspindle://pair?token=SECRET', bootstrapUri: 'larkspindle://bootstrap?token=SECRET',
    adbCommand: "adb shell am start -d 'larkspindle://bootstrap?token=SECRET'", deviceName: 'watch', tokenFingerprint: '1a2b3c4d', createdAt: '2025-01-06T17:30:00+08:00',
  }

  async function writeStore({ health = () => healthyAnswer(), bootstrap } = {}) {
    const made = await storeWith({
      installer: sampleInstaller({ devices: [device], selectedSerial: device.serial }),
      handlers: {
        CheckHealthWithRequest: health,
        BootstrapWatchOnDevice: bootstrap ?? (() => ({ installer: sampleInstaller({ devices: [device], selectedSerial: device.serial, phase: 'done' }), payload })),
      },
    })
    made.store.installer.openStage('config')
    return made
  }

  it('sends three entries to the LAN target in order and keeps no token', async () => {
    const { store, fake } = await writeStore()
    const installer = store.installer
    installer.setEntryURL('lan', 'http://10.1.1.7:8790')
    installer.setEntryEnabled('public', true)
    installer.setEntryURL('public', 'https://pub.example.test')
    installer.setEntryEnabled('tunnel', true)
    Object.assign(installer.state.wizard.configEntries.tunnel, { redeemedDomain: 'https://t.example.test', validation: 'idle' })
    expect(await installer.runConfigStageAction()).toBe(true)

    const write = fake.calls.find((c) => c.method === 'BootstrapWatchOnDevice')
    expect(write.args[1]).toBe(device.serial)
    expect(write.args[0]).toMatchObject({ mode: 'lan', selectedIP: '10.1.1.7', port: '8790' })
    expect(write.args[0].endpoints).toEqual([
      { id: 'lan', label: '局域网', url: 'http://10.1.1.7:8790', priority: 0 },
      { id: 'public', label: '公网', url: 'https://pub.example.test', priority: 1 },
      { id: 'managedTunnel', label: '托管隧道', url: 'https://t.example.test', priority: 2 },
    ])
    expect(lastNotice(store)).toBe('已发送 局域网、公网、托管隧道 配置链接，请在手表上确认。')
    expect(installer.state.wizard.stageNotes.config).toBe('已整理 局域网、公网、托管隧道 并发送到手表，等待手表确认。')
    expect(installer.state.wizard.completedStages).toContain('config')
    // The network choice followed the target, unsaved.
    expect(store.service.state.networkMode).toBe('lan')
    expect(store.service.state.networkForm).toMatchObject({ selectedIP: '10.1.1.7', port: '8790', interfaceLabel: '手动填写 · 10.1.1.7' })
    expect(installer.state.generatedBootstrap).toEqual({
      apiBase: 'http://10.1.1.5:8787', deviceName: 'watch', tokenFingerprint: '1a2b3c4d', createdAt: '2025-01-06T17:30:00+08:00',
    })
    expect(JSON.stringify(store.installer.state)).not.toContain('SECRET')
    expect(JSON.stringify(store.notifications.state)).not.toContain('SECRET')
    installer.finishWizard()
    expect(store.ui.state.currentPage).toBe('watch')
  })

  it.each([
    ['lan', (store) => store.installer.setEntryURL('lan', 'http://10.1.1.5:8787'), 1, 2],
    ['public', (store) => {
      store.installer.setEntryEnabled('lan', false)
      store.installer.setEntryEnabled('public', true)
      store.installer.setEntryURL('public', 'https://pub.example.test')
    }, 0, 1],
  ])('with a failing %s check: service starts and checks before giving up', async (_mode, arrange, starts, writeChecks) => {
    let checks = 0
    const { store, fake } = await writeStore({
      health: () => {
        checks += 1
        // The quiet entry check passes; the write's own checks fail.
        return checks === 1 ? healthyAnswer() : unhealthy('HTTP 503')
      },
    })
    arrange(store)
    expect(await store.installer.runConfigStageAction()).toBe(false)
    expect(fake.count('StartBackendWithRequest')).toBe(starts)
    expect(fake.count('CheckHealthWithRequest')).toBe(1 + writeChecks)
    expect(fake.count('BootstrapWatchOnDevice')).toBe(0)
    expect(store.installer.state.wizard.error).toEqual({ stage: 'config', message: 'HTTP 503' })
    expect(lastNotice(store)).toBe('写入设置失败：HTTP 503')
  })

  it.each([
    ['no device', (s) => { s.installer.state.installerState = sampleInstaller() }, '请先回到上一页确认目标设备。', '请先确认目标设备。'],
    ['no entry', (s) => s.installer.setEntryEnabled('lan', false), '请至少启用一个要写入的地址。', '请至少启用一个要写入的地址。'],
    ['an entry that fails its check', (s) => s.installer.setEntryURL('lan', 'https://10.1.1.5'), '局域网 还没有通过检查。', '局域网 还没有通过检查。'],
  ])('guards: %s', async (_name, arrange, error, noticeText) => {
    const { store, fake } = await writeStore()
    arrange(store)
    expect(await store.installer.runConfigStageAction()).toBe(false)
    expect(store.installer.state.wizard.error).toEqual({ stage: 'config', message: error })
    expect(lastNotice(store)).toBe(noticeText)
    expect(fake.count('BootstrapWatchOnDevice')).toBe(0)
  })

  it('waits for an enabled entry still being checked; a disabled one does not hold the write back', async () => {
    let release = null
    const { store, fake } = await writeStore({
      health: () => (release ? healthyAnswer() : new Promise((resolve) => (release = () => resolve(healthyAnswer())))),
    })
    const installer = store.installer
    installer.setEntryURL('lan', 'http://10.1.1.5:8787')
    const check = installer.validateConfigEntryAction('lan')
    await vi.advanceTimersByTimeAsync(0)
    expect(installer.state.wizard.configEntries.lan.validation).toBe('checking')
    expect(await installer.runConfigStageAction()).toBe(false)
    expect(lastNotice(store)).toBe('局域网 正在检查，完成后才能写入。')
    expect(installer.state.wizard.error).toBeNull()
    expect(fake.count('CheckHealthWithRequest')).toBe(1)
    expect(fake.count('BootstrapWatchOnDevice')).toBe(0)
    release()
    expect(await check).toBe(true)
    // A switched-off entry caught mid-check is not part of the write.
    installer.setEntryEnabled('public', true)
    installer.setEntryURL('public', 'https://pub.example.test')
    installer.setEntryEnabled('public', false)
    installer.state.wizard.configEntries.public.validation = 'checking'
    expect(await installer.runConfigStageAction()).toBe(true)
    expect(fake.count('BootstrapWatchOnDevice')).toBe(1)
  })

  it('writes once when clicked twice and reports the installer failure', async () => {
    const { store, fake } = await writeStore({
      bootstrap: () => ({ installer: sampleInstaller({ devices: [device], selectedSerial: device.serial, phase: 'troubleshooting', message: '本机已存在配对信息' }), payload: {} }),
    })
    store.installer.setEntryURL('lan', 'http://10.1.1.5:8787')
    const first = store.installer.runConfigStageAction()
    const second = store.installer.runConfigStageAction()
    await Promise.all([first, second])
    expect(fake.count('BootstrapWatchOnDevice')).toBe(1)
    expect(store.installer.state.wizard.error).toEqual({ stage: 'config', message: '本机已存在配对信息' })
    expect(store.installer.wizardFailure).toMatchObject({ canClearPairing: true, tip: '如果你确实要重置当前本机配对，可直接去危险操作页清空。' })
    store.installer.openDangerSettings()
    expect(store.ui.state.currentPage).toBe('settings')
    expect(store.settings.state.settingsTab).toBe('danger')
  })
})

describe('failure tips', () => {
  it.each([
    ['检测到多个 ADB 设备', '请在本页确认这次要安装的目标手表，再重新继续。'],
    ['adb pair 认证失败', '重新打开手表的配对页面，确认地址、端口和配对码仍然有效。'],
    ['请确认在同一 Wi-Fi', '确认电脑与手表在同一 Wi-Fi，避免访客网络、隔离网络或 VPN 干扰。'],
    ['INSTALL_FAILED_NO_MATCHING_ABIS', '当前安装包和设备不兼容，请换用匹配当前设备的安装包。'],
    ['签名不一致', '当前安装包与设备中已有应用不兼容，请先确认安装包来源和版本。'],
    ['已存在配对信息', '如果你确实要重置当前本机配对，可直接去危险操作页清空。'],
    ['本机服务未就绪', '请先确认本机服务可用，再重新写入配置。'],
    ['多个设备的配对码错误', '请在本页确认这次要安装的目标手表，再重新继续。'],
    ['timeout', '请重试当前步骤。'],
  ])('%s', (message, tip) => {
    expect(wizardFailureTip(message)).toBe(tip)
  })
})

describe('"选择 APK 文件…"', () => {
  const chosen = '/home/me/Downloads/larkspindle-watch-1.6.0.apk'
  const offering = sampleInstaller({ apk: { available: true, path: chosen, label: 'selected watch APK', versionName: '1.6.0' } })

  it('checks the chosen file through the program and installs from it from now on', async () => {
    const { store, fake } = await storeWith({
      installer: sampleInstaller({ apk: { available: false, message: '未找到可安装的手表 APK。' } }),
      handlers: { ChooseWatchPackageFile: () => chosen, UseWatchPackageFile: () => offering },
    })
    expect(await store.installer.chooseWatchPackageAction()).toBe(true)
    expect(fake.calls.filter((c) => c.method === 'UseWatchPackageFile').map((c) => c.args)).toEqual([[chosen]])
    expect(store.installer.state.installerState.apk.path).toBe(chosen)
    expect(lastNotice(store)).toBe('已选用手表安装包：larkspindle-watch-1.6.0.apk（版本 1.6.0）')
    expect(store.installer.state.apkChoiceError).toBe('')
  })

  it('a cancelled dialog changes nothing', async () => {
    const { store, fake } = await storeWith({ handlers: { ChooseWatchPackageFile: () => '' } })
    expect(await store.installer.chooseWatchPackageAction()).toBe(false)
    expect(fake.count('UseWatchPackageFile')).toBe(0)
    expect(store.notifications.state.notifications).toHaveLength(0)
  })

  it.each([
    ['the file is not the watch app', { ChooseWatchPackageFile: () => chosen, UseWatchPackageFile: new Error('所选 APK 不是 LarkSpindle 手表应用：它的包名是 com.example.game，应为 app.larkspindle.watchapp') }, '无法使用所选文件：所选 APK 不是 LarkSpindle 手表应用：它的包名是 com.example.game，应为 app.larkspindle.watchapp'],
    ['there is no chooser', { ChooseWatchPackageFile: new Error('无法打开文件选择窗口：未找到 zenity') }, '无法打开文件选择窗口：无法打开文件选择窗口：未找到 zenity'],
  ])('says why when %s, in the item and as a notice', async (_name, handlers, text) => {
    const { store } = await storeWith({ handlers })
    expect(await store.installer.chooseWatchPackageAction()).toBe(false)
    expect(lastNotice(store)).toBe(text)
    expect(store.installer.state.apkChoiceError).not.toBe('')
  })
})

describe('missing install tools', () => {
  it('say what is missing and why, in the item and in the device note', async () => {
    const failed = { phase: 'error', message: '下载channel manifest失败：Get "http://127.0.0.1:9/channel.json": Couldn\'t connect to server' }
    const { store } = await storeWith({
      installer: sampleInstaller({ adb: { available: false, message: failed.message }, runtime: { resources: { platformTools: failed } } }),
    })
    const item = wizardAutoChecks(store).find((check) => check.id === 'platformTools')
    expect(item.details).toEqual([
      '缺少 adb（Android 平台工具），无法连接手表。',
      '原因：无法从发布通道下载安装工具（无法连接到发布通道）。',
      `详情：${failed.message}`,
      '也可以安装 platform-tools 30 或更高版本后刷新检查。',
    ])
    expect(store.installer.watchSummaryCards[0].meta).toBe('未找到 ADB：无法从发布通道下载安装工具（无法连接到发布通道）')
  })
})

describe('a missing watch package', () => {
  it.each([
    ['the channel refused', { phase: 'error', message: 'Get "http://127.0.0.1:9/channel.json": dial tcp 127.0.0.1:9: connect: connection refused' }, [
      '缺少 LarkSpindle 手表应用的安装包（APK），无法把应用安装到手表。',
      '原因：无法从发布通道下载安装包（连接被拒绝）。',
      '详情：Get "http://127.0.0.1:9/channel.json": dial tcp 127.0.0.1:9: connect: connection refused',
      '可以选择已下载到本机的 APK 文件继续。',
    ]],
    ['the channel out of reach', { phase: 'error', message: '下载channel manifest失败：Get "http://127.0.0.1:9/channel.json": Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server' }, [
      '缺少 LarkSpindle 手表应用的安装包（APK），无法把应用安装到手表。',
      '原因：无法从发布通道下载安装包（无法连接到发布通道）。',
      '详情：下载channel manifest失败：Get "http://127.0.0.1:9/channel.json": Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server',
      '可以选择已下载到本机的 APK 文件继续。',
    ]],
    ['an HTTP error', { phase: 'error', message: 'release channel: HTTP 404' }, [
      '缺少 LarkSpindle 手表应用的安装包（APK），无法把应用安装到手表。',
      '原因：无法从发布通道下载安装包（发布通道返回 HTTP 404）。',
      '详情：release channel: HTTP 404',
      '可以选择已下载到本机的 APK 文件继续。',
    ]],
    ['nothing tried yet', undefined, [
      '缺少 LarkSpindle 手表应用的安装包（APK），无法把应用安装到手表。',
      '原因：还没有下载到安装包，Desktop 会在能访问发布通道时自动下载。',
      '可以选择已下载到本机的 APK 文件继续。',
    ]],
  ])('says what is missing and why: %s', async (_name, resource, details) => {
    const { store } = await storeWith({
      installer: sampleInstaller({ apk: { available: false, message: 'x' }, runtime: { resources: resource ? { watchApk: resource } : {} } }),
    })
    const item = wizardAutoChecks(store).find((check) => check.id === 'watchApk')
    expect(item).toMatchObject({ ok: false, chooseFile: true, details })
  })
})

