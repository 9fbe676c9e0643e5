import { describe, expect, it } from 'vitest'
import { buildBackendRequestForEntry, currentBackendRequest, wizardAutoChecks } from './install.js'
import { createTestStore, emulator, healthyAnswer, sampleInstaller, sampleSnapshot, watchDevice } from './testing/fakes.js'

describe('"安装工具可用" with an adb that cannot pair', () => {
  const old = { available: true, version: '1.0.41', toolsVersion: '29.0.6-debian', wirelessPairing: false, message: '找到的 adb（system PATH，platform-tools 29.0.6-debian）版本过旧，不支持无线配对。' }
  it.each([
    ['alone', { adb: old }, false, '不支持无线配对', [old.message], false],
    ['while the download runs', { adb: old, runtime: { resources: { platformTools: { phase: 'downloading', percent: 40 } } } }, false, '下载中', [], true],
    ['with a device connected already', { adb: old, devices: [watchDevice()] }, true, '已就绪', ['已缓存到本机', '版本 1.0.41'], false],
    ['a current adb', { adb: { ...old, wirelessPairing: true, message: 'ADB 可用' } }, true, '已就绪', ['已缓存到本机', '版本 1.0.41'], false],
  ])('%s', (_name, installer, ok, tag, details, bar) => {
    const { store } = createTestStore()
    store.installer.state.installerState = sampleInstaller(installer)
    const item = wizardAutoChecks(store).find((check) => check.id === 'platformTools')
    expect(item).toMatchObject({ ok, tag, details })
    expect(Boolean(item.progress)).toBe(bar)
  })
})

describe('"本机服务可访问"', () => {
  it.each([
    ['lan, bound to all addresses', 'lan', '0.0.0.0:9797', '10.1.1.5:9797'],
    ['lan, default port', 'lan', '127.0.0.1:8787', '10.1.1.5:8787'],
    ['public', 'public', '127.0.0.1:8787', 'https://pub.example.test'],
  ])('shows the address the watch uses (%s)', (_name, mode, listen, shown) => {
    const { store } = createTestStore()
    store.service.state.snapshot = sampleSnapshot({ backend: { ...sampleSnapshot().backend, lastHealth: healthyAnswer(listen) } })
    store.service.hydrate()
    store.service.state.networkMode = mode
    store.service.state.networkForm.customUrl = 'https://pub.example.test'
    const item = wizardAutoChecks(store).find((check) => check.id === 'service')
    expect(item).toMatchObject({ ok: true, tag: '已就绪', details: [shown] })
  })

  it('names the reason while the service is down', () => {
    const { store } = createTestStore()
    store.service.state.snapshot = sampleSnapshot({ backend: { state: 'error', friendlyError: '端口被占用', running: false } })
    expect(wizardAutoChecks(store).find((check) => check.id === 'service').details).toEqual(['端口被占用'])
  })
})

describe('backend request', () => {
  // The service and installer stores of a fresh page with this network choice.
  function storesWith(devices, networkMode, selectedSerial = '') {
    const { store } = createTestStore()
    const network = store.service.state
    network.snapshot = sampleSnapshot()
    store.installer.state.installerState = sampleInstaller({ devices, selectedSerial })
    network.networkMode = networkMode
    network.networkForm.selectedIP = '10.1.1.5'
    network.networkForm.port = '8788'
    network.networkForm.customUrl = 'https://pub.example.test'
    return store
  }

  it.each([
    ['emulator + lan', [emulator('emulator-5554', '10.0.3.2')], 'lan', '', { mode: 'lan', selectedIP: '127.0.0.1', publicBaseURL: 'http://10.0.3.2:8788' }],
    ['emulator + public', [emulator()], 'public', '', { mode: 'public', selectedIP: '10.1.1.5', publicBaseURL: '', customURL: 'https://pub.example.test' }],
    ['no device', [], 'lan', '', { mode: 'lan', selectedIP: '10.1.1.5', publicBaseURL: '' }],
    ['watch selected among two', [emulator(), watchDevice()], 'lan', '10.1.1.40:5555', { selectedIP: '10.1.1.5', publicBaseURL: '' }],
    ['two emulators, none selected', [emulator('emulator-5554'), emulator('emulator-5556')], 'lan', '', { selectedIP: '10.1.1.5', publicBaseURL: '' }],
  ])('%s', (_name, devices, mode, serial, expected) => {
    const request = currentBackendRequest(storesWith(devices, mode, serial))
    expect(request).toMatchObject({ port: '8788', deviceName: 'watch', tunnelCode: '', ...expected })
    expect(request).not.toHaveProperty('bindAll')
  })

  it.each([
    ['the network choice', (stores) => currentBackendRequest(stores)],
    ['the LAN entry', (stores) => buildBackendRequestForEntry(stores, 'lan')],
    ['the public entry', (stores) => buildBackendRequestForEntry(stores, 'public')],
    ['the tunnel entry', (stores) => buildBackendRequestForEntry(stores, 'tunnel')],
  ])('the request for %s carries its keys in the program\'s order', (_name, build) => {
    const request = build(storesWith([emulator()], 'lan'))
    expect(Object.keys(request)).toEqual(['mode', 'selectedIP', 'port', 'customURL', 'tunnelCode', 'deviceName', 'publicBaseURL', 'endpoints'])
  })

  it.each([
    // [entry, devices, form port, expected mode, selectedIP, port, customURL, publicBaseURL]
    ['lan', [emulator('emulator-5554', '10.0.3.2')], '8788', 'lan', '127.0.0.1', '8787', '', 'http://10.0.3.2:8787'],
    ['lan', [watchDevice()], '8788', 'lan', '10.1.1.9', '8787', '', ''],
    ['public', [emulator()], '8788', 'public', '10.1.1.5', '8788', 'https://pub.example.test/x', ''],
    ['public', [], ' ', 'public', '10.1.1.5', '8787', 'https://pub.example.test/x', ''],
    ['tunnel', [emulator()], '8788', 'tunnel', '10.1.1.5', '8787', '', ''],
  ])('the %s entry sends exactly its request (row %#)', (name, devices, formPort, mode, selectedIP, port, customURL, publicBaseURL) => {
    const stores = storesWith(devices, 'lan', devices.length === 1 ? devices[0].serial : '')
    stores.service.state.networkForm.port = formPort
    const entries = stores.installer.state.wizard.configEntries
    entries.lan.url = ' http://10.1.1.9 '
    entries.public.url = ' https://pub.example.test/x '
    entries.tunnel.redeemedDomain = 'https://t.example.test'
    const endpoints = [{ id: 'lan', label: '局域网', url: 'http://10.1.1.9', priority: 0 }]
    expect(JSON.stringify(buildBackendRequestForEntry(stores, name, endpoints))).toBe(
      JSON.stringify({ mode, selectedIP, port, customURL, tunnelCode: '', deviceName: 'watch', publicBaseURL, endpoints }),
    )
    expect(buildBackendRequestForEntry(stores, name).endpoints).toEqual([])
  })

  it('falls back to the recommended address and carries the enabled endpoints', () => {
    const stores = storesWith([], 'lan')
    const entries = stores.installer.state.wizard.configEntries
    stores.service.state.networkForm.selectedIP = ''
    entries.lan.url = 'http://10.1.1.5:8787/x'
    entries.public.enabled = true
    // The placeholder that the public field starts with is never sent.
    expect(currentBackendRequest(stores).endpoints.map((e) => e.id)).toEqual(['lan'])
    entries.public.url = ' https://pub.example.test '
    entries.tunnel.enabled = true
    entries.tunnel.redeemedDomain = 'https://t.example.test'
    const request = currentBackendRequest(stores)
    expect(request.selectedIP).toBe('10.1.1.5')
    expect(request.endpoints).toEqual([
      { id: 'lan', label: '局域网', url: 'http://10.1.1.5:8787', priority: 0 },
      { id: 'public', label: '公网', url: 'https://pub.example.test', priority: 1 },
      { id: 'managedTunnel', label: '托管隧道', url: 'https://t.example.test', priority: 2 },
    ])
  })
})

