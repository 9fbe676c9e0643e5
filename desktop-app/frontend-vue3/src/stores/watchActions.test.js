import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { BOOTSTRAP_COPY_KEY, normalizeBootstrapCode } from './watchActions.js'
import { deviceInfoRows, appRows, connectionAddress, historyRows, remoteResultRows } from './watchViews.js'
import { createTestStore, emulator, heldCalls, lastNotice, notices, sampleInstaller, sampleSnapshot, watchDevice } from './testing/fakes.js'

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2025-01-06T09:30:00Z'))
})

afterEach(() => {
  vi.useRealTimers()
})

describe('app tab', () => {
  const sha = '0123456789abcdef0123456789abcdef'
  it.each([
    ['an installed debug app',
      { installed: true, available: true, installedVersionName: '1.2.0', versionName: '1.3.0', installedVersionCode: '12', versionCode: '13', packageName: 'com.larkspindle.watch', debug: true, label: 'cache/watch.apk', sha256: ` ${sha} ` },
      ['已安装', '1.2.0', '12', 'com.larkspindle.watch', 'debug（仅本地验证）', 'cache/watch.apk', '0123456789ab...']],
    ['a package not yet installed',
      { available: true, versionName: '1.3.0', versionCode: '13', sha256: sha.slice(0, 12) },
      ['可安装', '1.3.0', '13', '未检测', 'release', '未检测', '0123456789ab...']],
    ['nothing found', {}, ['未找到安装包', '未检测', '未检测', '未检测', 'release', '未检测', '未检测']],
  ])('%s', (_name, apk, values) => {
    expect(appRows({ apk }).map((row) => row.value)).toEqual(values)
  })
})

describe('remote initialisation', () => {
  it.each([
    [' ab12-cd 34 ', 'AB12CD34'],
    ['ab-12\tcd\n34', 'AB12CD34'],
    ['  ', ''],
  ])('sends the code %j as %j', (typed, sent) => {
    expect(normalizeBootstrapCode(typed)).toBe(sent)
  })

  // environment × device × mode → the default API base ("" where only a placeholder exists).
  it.each([
    ['beta', 'emulator', 'lan', {}, 'http://10.0.3.2:8787'],
    ['beta', 'watch', 'lan', {}, 'http://10.1.1.5:8787'],
    ['beta', 'emulator', 'public', { customUrl: 'https://pub.example.test ' }, 'https://pub.example.test'],
    ['beta', 'watch', 'public', { customUrl: 'https://your-domain.example.com' }, ''],
    ['beta', 'watch', 'public', { customUrl: '' }, ''],
    ['beta', 'watch', 'tunnel', {}, ''],
    ['beta', 'emulator', 'tunnel', { tunnelURL: 'https://t.example.test' }, 'https://t.example.test'],
    ['dev', 'emulator', 'lan', { devBaseUrl: '' }, 'http://10.0.3.2:18787'],
    ['dev', 'watch', 'public', { devBaseUrl: '' }, 'http://10.1.1.5:18787'],
    ['dev', 'watch', 'lan', { devBaseUrl: ' https://dev.example.test ' }, 'https://dev.example.test'],
  ])('%s with %s in mode %s defaults to %j', (environment, kind, mode, extra, expected) => {
    const { store } = createTestStore()
    store.service.state.snapshot = sampleSnapshot({ tunnel: { publicBaseUrl: extra.tunnelURL ?? '' } })
    const device = kind === 'emulator' ? emulator('emulator-5554', '10.0.3.2') : watchDevice()
    store.installer.state.installerState = sampleInstaller({ devices: [device] })
    store.service.state.networkMode = mode
    store.service.state.networkForm.selectedIP = '10.1.1.5'
    if ('customUrl' in extra) store.service.state.networkForm.customUrl = extra.customUrl
    store.developer.state.developerForm.devBaseUrl = extra.devBaseUrl ?? ''
    store.installer.state.remoteBootstrapForm.environment = environment
    expect(store.installer.remoteDefaultApiBase).toBe(expected)
    store.installer.fillRemoteApiBase()
    expect(store.installer.state.remoteBootstrapForm.apiBase).toBe(expected)
  })

  it('refuses an empty code or an empty address before any call', async () => {
    const { store, fake } = createTestStore()
    store.service.state.networkMode = 'tunnel'
    const form = store.installer.state.remoteBootstrapForm
    form.bootstrapCode = ' - '
    await store.installer.submitRemoteWatchBootstrapAction()
    expect(lastNotice(store)).toBe('请先填写手表上的临时配置码。')
    form.bootstrapCode = 'AB12CD34'
    await store.installer.submitRemoteWatchBootstrapAction()
    expect(lastNotice(store)).toBe('请填写 API 基址，或填写隧道配置码。')
    expect(fake.count('SubmitRemoteWatchBootstrap')).toBe(0)
  })

  it.each([
    ['beta', 'GetSnapshot'],
    ['dev', 'GetDeveloperEnvironmentSnapshot'],
  ])('submits for %s, clears both codes and reloads through %s after a redemption', async (environment, reload) => {
    const answer = {
      bootstrapCode: 'AB12CD34', environment, apiBase: 'https://t.example.test', tunnelRedeemed: true,
      health: { ok: true, message: 'HTTP 200' }, submittedAt: '2025-01-06T17:30:00+08:00', message: '已提交临时配置，等待手表获取。',
    }
    const { store, fake } = createTestStore({ handlers: { SubmitRemoteWatchBootstrap: () => answer } })
    const form = store.installer.state.remoteBootstrapForm
    Object.assign(form, { bootstrapCode: 'ab12-cd34', environment, apiBase: ' https://typed.example.test ', tunnelCode: ' LS-T-1 ' })
    await store.installer.submitRemoteWatchBootstrapAction()
    expect(fake.calls.find((c) => c.method === 'SubmitRemoteWatchBootstrap').args).toEqual([
      { bootstrapCode: 'AB12CD34', environment, apiBase: 'https://typed.example.test', tunnelCode: 'LS-T-1' },
    ])
    expect(form).toMatchObject({ bootstrapCode: '', tunnelCode: '', apiBase: 'https://t.example.test', environment, submitting: false })
    expect(fake.count(reload)).toBe(1)
    expect(lastNotice(store)).toBe('已提交临时配置，等待手表获取。')
    expect(remoteResultRows(store).map((r) => r.value)).toEqual([environment, 'https://t.example.test', '已通过 /healthz', '2025-01-06T17:30:00+08:00'])
  })

  it('keeps the codes on a failure and sends once while sending', async () => {
    let release
    const { store, fake } = createTestStore({
      handlers: { SubmitRemoteWatchBootstrap: () => new Promise((_, reject) => (release = () => reject(new Error('配置码已过期')))) },
    })
    const form = store.installer.state.remoteBootstrapForm
    Object.assign(form, { bootstrapCode: 'AB12CD34', apiBase: 'https://a.example.test' })
    const first = store.installer.submitRemoteWatchBootstrapAction()
    expect(form.submitting).toBe(true)
    expect(await store.installer.submitRemoteWatchBootstrapAction()).toBe(false)
    release()
    await first
    expect(fake.count('SubmitRemoteWatchBootstrap')).toBe(1)
    expect(form).toMatchObject({ bootstrapCode: 'AB12CD34', submitting: false, result: null })
    expect(lastNotice(store)).toBe('发送临时配置失败：配置码已过期')
  })
})

describe('bootstrap link', () => {
  it('copies the link and keeps only the summary of the payload', async () => {
    const payload = {
      apiBase: 'http://10.1.1.5:8787', pairUrl: 'https://pair?t=TOKENTOKEN', bootstrapUri: 'larkspindle://bootstrap?t=TOKENTOKEN',
      adbCommand: 'adb shell am start TOKENTOKEN', deviceName: 'watch', tokenFingerprint: 'cafe0123', createdAt: '2025-01-06T17:30:00+08:00',
    }
    const { store, fake } = createTestStore({ handlers: { PrepareWatchBootstrap: () => payload } })
    await store.installer.generateBootstrapURIAction()
    expect(fake.copied).toEqual(['larkspindle://bootstrap?t=TOKENTOKEN'])
    expect(store.ui.copyFeedbackActive(BOOTSTRAP_COPY_KEY)).toBe(true)
    expect(lastNotice(store)).toBe('已复制 bootstrap URI，token 指纹 cafe0123。')
    expect(store.installer.state.generatedBootstrap).toEqual({
      apiBase: 'http://10.1.1.5:8787', deviceName: 'watch', tokenFingerprint: 'cafe0123', createdAt: '2025-01-06T17:30:00+08:00',
    })
    for (const state of [store.installer.state, store.ui.state, store.notifications.state]) {
      expect(JSON.stringify(state)).not.toContain('TOKENTOKEN')
    }
    expect(fake.count('GetInstallerStatus')).toBe(1)
  })

  it.each([
    ['the watch page', 'PrepareWatchBootstrap', (store) => store.installer.generateBootstrapURIAction()],
    ['the developer tab', 'PrepareDevWatchBootstrap', (store) => store.developer.copyDeveloperBootstrapAction()],
  ])('a link that %s could not copy is not reported as copied', async (_where, method, run) => {
    const payload = { bootstrapUri: 'larkspindle://bootstrap?t=TOKENTOKEN', tokenFingerprint: 'cafe0123' }
    const { store, fake } = createTestStore({ handlers: { [method]: () => payload } })
    fake.failCopies(new Error('denied'))
    await run(store)
    expect(notices(store)).toEqual(['复制失败，请手动复制。'])
    expect(store.ui.copyFeedbackActive(BOOTSTRAP_COPY_KEY) || store.ui.copyFeedbackActive('dev-bootstrap')).toBe(false)
  })

  it('reports a failure', async () => {
    const { store, fake } = createTestStore({ handlers: { PrepareWatchBootstrap: new Error('构造入口列表失败') } })
    await store.installer.generateBootstrapURIAction()
    expect(lastNotice(store)).toBe('生成手表配置失败：构造入口列表失败')
    expect(fake.copied).toEqual([])
  })
})

describe('device rows', () => {
  it('say "未检测" for every unknown value, one word on one table', () => {
    const rows = deviceInfoRows(sampleInstaller({ devices: [{ serial: '10.1.1.40:5555', state: 'device', isWatch: true }] }))
    expect(rows.map((row) => [row.label, row.value])).toEqual([
      ['设备名', '未检测'],
      ['制造商', '未检测'],
      ['型号', '未检测'],
      ['Android 版本', '未检测'],
      ['API level', '未检测'],
      ['ABI', '未检测'],
      ['ADB serial', '10.1.1.40:5555'],
      ['设备类型', '手表设备'],
    ])
  })

  it.each([
    ['10.1.1.40:5555', '10.1.1.40'],
    ['emulator-5554', '未检测'],
    ['', '未检测'],
  ])('connection address of %j is %j', (serial, expected) => {
    expect(connectionAddress(serial)).toBe(expected)
  })

  it('marks the sample rows while no device is listed; none claims to be connected', () => {
    const samples = historyRows(sampleInstaller())
    expect(samples.map((row) => [row.name, row.current, row.model, row.android, row.lastSeen, row.adbState, row.compatibility])).toEqual([
      ['Xiaomi Watch', false, 'M2233W1', 'Android 14 (API 34)', '2025-05-20 10:24:35', '未连接', '完全兼容'],
      ['OPPO Watch 3', false, 'OWW211', 'Android 11 (API 30)', '2025-05-18 18:36:12', '未连接', '部分兼容'],
      ['vivo WATCH 2', false, 'WA2212', 'Android 10 (API 29)', '2025-05-15 09:12:05', '未连接', '部分兼容'],
    ])
    expect(samples.every((row) => row.sample)).toBe(true)
    const real = historyRows(sampleInstaller({ devices: [watchDevice(), { ...emulator(), state: 'offline' }], selectedSerial: '10.1.1.40:5555' }))
    expect(real.map((row) => [row.name, row.current, row.android, row.adbState, row.compatibility, row.sample])).toEqual([
      ['Watch One', true, 'Android / Wear OS', '已连接', '完全兼容', false],
      ['emulator-5554', false, 'Wear OS Emulator', 'offline', '待验证', false],
    ])
  })
})

describe('device refresh', () => {
  it('runs once at a time, brings the wizard in line and tells so', async () => {
    const { hold, answer } = heldCalls(1)
    const { store, fake } = createTestStore({ handlers: { GetInstallerStatus: hold(0) } })
    store.installer.state.wizard.currentStage = 'connect'
    const first = store.installer.refreshInstallerState(true)
    expect(store.installer.state.installerRefreshRunning).toBe(true)
    // A second click while the first waits asks for nothing and says nothing.
    await store.installer.refreshInstallerState(true)
    expect(fake.count('GetInstallerStatus')).toBe(1)
    expect(notices(store)).toEqual([])

    const device = watchDevice()
    await answer([[0, 0, sampleInstaller({ devices: [device], selectedSerial: device.serial, message: '' })]])
    await first
    expect(store.installer.state.installerRefreshRunning).toBe(false)
    expect(store.installer.selectedDevice.serial).toBe(device.serial)
    expect(store.installer.state.wizard.stageNotes.connect).toBe('Watch One 已准备好继续安装。')
    expect(notices(store)).toEqual(['ADB 设备状态已刷新。'])

    // Once it has ended the next refresh runs; without a notice when asked so.
    const quiet = store.installer.refreshInstallerState(false)
    await answer([[0, 1, sampleInstaller()]])
    await quiet
    expect(fake.count('GetInstallerStatus')).toBe(2)
    expect(notices(store)).toEqual(['ADB 设备状态已刷新。'])
  })
})
