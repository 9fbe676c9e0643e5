// The install wizard and the watch device page against the real program.
//
// Part one uses the program as it is: the installer's calls are not built
// yet, so the page shows its empty installer state, the prepare stage holds,
// and the calls that reach a pending method report the program's refusal.
//
// Part two drives the wizard from the prepare stage to a written bootstrap.
// Every call goes to the real program (health checks against the real local
// service, starts, snapshots) except those of the watch installer that the
// program does not build yet: the test answers those itself, from a scripted
// installer with one watch, and records what the page sent. Each run leaves
// screenshots of every stage and tab in both themes under the artifacts.

import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import {
  artifactPath,
  foreignRequests,
  freePort,
  httpGet,
  makeAppRoot,
  makeCodexHome,
  makeTempDir,
  openBrowser,
  recordBridge,
  removeDir,
  seedLocalStorage,
  serviceBinary,
  startProgram,
  waitFor,
  waitForPassesEnded,
  watchHealthPasses,
  writeDesktopSettings,
} from './harness.mjs'

const WATCH_TABS = ['概览', '应用', '配置', '连接', '远程初始化', '设备记录']
const WATCH_TAB_IDS = ['overview', 'app', 'config', 'connection', 'remote', 'history']

/** A program with a real service on a free port, automatic start off, and a browser for it. */
async function launch() {
  const tmp = makeTempDir()
  const home = makeTempDir()
  const requests = []
  makeCodexHome(home)
  writeDesktopSettings(home, { autoStartBackend: false })
  const port = await freePort()
  const app = await startProgram({ home, cwd: makeAppRoot(tmp, serviceBinary) })
  const { context } = await openBrowser(tmp, requests)
  await seedLocalStorage(context, {
    'larkspindle-settings-preferences': JSON.stringify({ autoStartBackend: false }),
    'larkspindle-install-network': JSON.stringify({ networkMode: 'lan', networkForm: { port: String(port) } }),
  })
  await watchHealthPasses(context)
  return {
    tmp,
    home,
    port,
    app,
    context,
    requests,
    async close() {
      await context.close()
      if (app.alive()) await app.stop()
      removeDir(tmp)
      removeDir(home)
    },
  }
}

/**
 * Opens the page (the launch line once, then the origin with the session's
 * cookie) and waits for its first health pass, which starts the service.
 */
async function openPage(env, page) {
  const bridge = recordBridge(page)
  await page.goto(env.launched ? `${env.app.origin}/` : env.app.launchURL)
  env.launched = true
  await waitForPassesEnded(page, 1)
  await waitFor(async () => (await httpGet(`http://127.0.0.1:${env.port}/healthz`)).status === 200, 'the service to answer')
  return bridge
}

/** The newest notification's detail. */
async function lastNotice(page) {
  await page.locator('[data-test="bell"]').click()
  const panel = page.locator('.ls-notification-panel')
  await panel.waitFor()
  const text = (await panel.locator('.ls-notification-detail').first().textContent()).trim()
  await page.locator('[data-test="close-notifications"]').click()
  await panel.waitFor({ state: 'detached' })
  return text
}

async function waitForNotice(page, expected, what) {
  return waitFor(async () => {
    const text = await lastNotice(page)
    return (typeof expected === 'string' ? text === expected : expected.test(text)) ? text : null
  }, what)
}

async function setTheme(page, theme) {
  const current = await page.evaluate(() => document.documentElement.getAttribute('data-theme'))
  if (current !== theme) await page.locator('[data-test="theme"]').click()
  await waitFor(async () => (await page.evaluate(() => document.documentElement.getAttribute('data-theme'))) === theme, theme)
}

/** Screenshots of the page from its top, in both themes. */
async function shoot(page, name) {
  await page.evaluate(() => document.querySelector('.ls-content')?.scrollTo(0, 0))
  for (const theme of ['dark', 'light']) {
    await setTheme(page, theme)
    await page.screenshot({ path: artifactPath(`${name}-${theme}.png`), fullPage: true })
  }
  await setTheme(page, 'dark')
}

async function openNav(page, label) {
  await page.locator('.ls-nav-item', { hasText: label }).click()
}

async function shootWatchTabs(page, prefix) {
  await openNav(page, '手表设备')
  for (const [index, label] of WATCH_TABS.entries()) {
    await page.locator('.ls-tab', { hasText: label }).click()
    await page.locator(`[data-test="watch-${WATCH_TAB_IDS[index]}"]`).waitFor()
    await shoot(page, `${prefix}-watch-${WATCH_TAB_IDS[index]}`)
  }
}

const tabDisabled = (page) =>
  page.locator('.ls-stage-tab').evaluateAll((tabs) => tabs.map((tab) => tab.disabled))

describe('with the program as it is', () => {
  let env
  let page
  let bridge

  before(async () => {
    env = await launch()
    page = await env.context.newPage()
    bridge = await openPage(env, page)
  })

  after(async () => {
    await env?.close()
  })

  test('the prepare stage holds while the installer has no answer', async () => {
    assert.deepEqual(await tabDisabled(page), [false, true, true, true])
    const service = page.locator('[data-test="auto-service"]')
    await waitFor(async () => (await service.locator('.ls-chip').textContent()).trim() === '已就绪', 'the service item')
    const tools = page.locator('[data-test="auto-platformTools"]')
    assert.equal((await tools.locator('.ls-chip').textContent()).trim(), '未就绪')
    assert.equal((await tools.locator('.ls-check-detail').textContent()).trim(), '未检测到 ADB')

    await page.locator('[data-test="toggle-all"]').click()
    assert.equal((await page.locator('[data-test="toggle-all"]').textContent()).trim(), '取消全选')
    await page.locator('[data-test="primary"]').click()
    await waitForNotice(page, '请先完成自动检查和手动确认。', 'the refusal to go on')
    assert.deepEqual(await tabDisabled(page), [false, true, true, true])

    await page.locator('[data-test="secondary"]').click()
    await waitFor(async () => /^已刷新 \d\d:\d\d$/.test((await page.locator('.ls-panel-note').textContent()).trim()), 'the refresh label')
    await shoot(page, 'program-install-prepare')
  })

  test('the watch page shows its tabs, the samples marked', async () => {
    await shootWatchTabs(page, 'program')
    await page.locator('.ls-tab', { hasText: '设备记录' }).click()
    assert.match(await page.locator('[data-test="sample-caption"]').textContent(), /示例数据/)
    const marks = await page.locator('tbody tr').evaluateAll((rows) => rows.map((row) => row.textContent.includes('示例')))
    assert.deepEqual(marks, [true, true, true])
    await page.locator('.ls-tab', { hasText: '概览' }).click()
    const values = await page.locator('[data-test="watch-overview"] .ls-info-value').allTextContents()
    assert.ok(values.includes('未检测'))
  })

  test('a remote submission leaves the page as typed and reports the refusal', async () => {
    await page.locator('.ls-tab', { hasText: '远程初始化' }).click()
    const apiBase = page.locator('[data-test="remote-api-base"]')
    const suggested = await apiBase.getAttribute('placeholder')
    assert.match(suggested, new RegExp(`^http://[0-9.]+:${env.port}$`))
    await page.locator('[data-test="remote-code"]').fill(' ab12-cd 34 ')
    await page.locator('[data-test="remote-submit"]').click()
    const call = await waitFor(() => bridge.calls('SubmitRemoteWatchBootstrap')[0], 'the submission')
    assert.deepEqual(call.args, [{ bootstrapCode: 'AB12CD34', environment: 'beta', apiBase: suggested, tunnelCode: '' }])
    await waitForNotice(page, '发送临时配置失败：unknown method SubmitRemoteWatchBootstrap', 'the refusal')
    assert.equal(await page.locator('[data-test="remote-code"]').inputValue(), ' ab12-cd 34 ')
  })

  test('no request went anywhere but the program', () => {
    assert.deepEqual(foreignRequests(env.requests, env.app.origin), [])
  })
})

// ---- part two ----

const WATCH = {
  serial: '192.168.31.88:40221',
  state: 'device',
  model: 'Watch Pro',
  product: 'watchpro',
  device: 'arm64-v8a',
  isEmulator: false,
  isWatch: true,
  displayName: 'Watch Pro',
}

/**
 * The installer the test plays while the program lacks it: by default one
 * watch appears with the pairing; `devices` are there from the start,
 * `methods` replace single answers.
 */
function scriptedInstaller({ devices = [], methods: own = {} } = {}) {
  const state = {
    adb: { available: true, path: '/opt/android/platform-tools/adb', version: '35.0.2', message: 'adb 可用' },
    devices: [...devices],
    apk: {
      path: '/app/bundled/watch-apk/larkspindle-watch-release.apk',
      label: '随应用附带',
      versionName: '1.4.0',
      versionCode: 140,
      packageName: 'app.larkspindle.watchapp',
      sha256: 'ab'.repeat(32),
      debug: false,
      available: true,
      devFallback: false,
      installed: false,
    },
    runtime: { platform: 'darwin-arm64', resources: {} },
    phase: 'idle',
    logs: null,
  }
  const sent = []
  const status = (phase, message) => {
    state.phase = phase
    if (message) state.message = message
    else delete state.message
    if (state.devices.length === 1 && !state.selectedSerial) state.selectedSerial = state.devices[0].serial
    const port = Number(/:(\d+)$/.exec(state.selectedSerial ?? '')?.[1])
    if (port) state.selectedPort = port
    return JSON.parse(JSON.stringify(state))
  }
  const methods = {
    GetInstallerStatus: () => status(state.phase, state.message),
    RunADBPairing: () => {
      if (state.devices.length === 0) state.devices = [WATCH]
      return status('done', '已连接 192.168.31.88:40221')
    },
    SelectInstallerDevice: (serial) => {
      state.selectedSerial = serial.trim()
      return status(state.phase, state.message)
    },
    InstallWatchApp: () => {
      state.apk.installed = true
      state.apk.installedVersionName = '1.4.0'
      state.apk.installedVersionCode = 140
      return status('done', '安装完成')
    },
    LaunchWatchApp: () => status('done', ''),
    BootstrapWatchOnDevice: (request) => ({
      installer: status('done', ''),
      payload: {
        apiBase: request.endpoints[0]?.url ?? '',
        pairUrl: 'https://pair.invalid/?token=TOKEN-NEVER-SHOWN',
        bootstrapUri: 'larkspindle://bootstrap?token=TOKEN-NEVER-SHOWN',
        adbCommand: "adb shell am start -d 'larkspindle://bootstrap?token=TOKEN-NEVER-SHOWN'",
        deviceName: request.deviceName,
        tokenFingerprint: '3f9a0c21',
        createdAt: '2026-12-13T09:30:00+08:00',
      },
    }),
    ...own,
  }
  return { sent, methods, status }
}

/** Answers the scripted methods in the page's WebSocket; everything else goes to the program. */
async function scriptInstaller(page, installer) {
  await page.routeWebSocket(/\/__shell\/ws$/, (ws) => {
    const server = ws.connectToServer()
    ws.onMessage((message) => {
      let call
      try {
        call = JSON.parse(String(message))
      } catch {
        call = null
      }
      const method = call && installer.methods[call.method]
      if (!method) {
        server.send(message)
        return
      }
      installer.sent.push({ method: call.method, args: call.args })
      ws.send(JSON.stringify({ id: call.id, result: method(...(call.args ?? [])) }))
    })
  })
}

describe('through every stage, the installer scripted', () => {
  let env
  let page
  let bridge
  const installer = scriptedInstaller()

  before(async () => {
    env = await launch()
    page = await env.context.newPage()
    await scriptInstaller(page, installer)
    bridge = await openPage(env, page)
  })

  after(async () => {
    await env?.close()
  })

  test('prepare: all items ready, the four ticks, then connect', async () => {
    await waitFor(async () => (await page.locator('.ls-check-mark.is-ok').count()) === 3, 'three ready items')
    await page.locator('[data-test="manual-wifi"]').check()
    await page.locator('[data-test="primary"]').click()
    await waitForNotice(page, '请先完成自动检查和手动确认。', 'the refusal with one tick')
    await page.locator('[data-test="toggle-all"]').click()
    await shoot(page, 'wizard-1-prepare')
    await page.locator('[data-test="primary"]').click()
    await page.locator('[data-test="stage-connect"]').waitFor()
    assert.deepEqual(await tabDisabled(page), [false, false, true, true])
  })

  test('connect: the fields are checked, then sent trimmed', async () => {
    await page.locator('[data-test="stage-action"]').click()
    await page.locator('[data-test="failure"]').waitFor()
    assert.match(await page.locator('[data-test="failure"]').textContent(), /请先填写手表 IP、配对端口、连接端口和配对码。/)
    await page.locator('[data-test="pair-ip"]').fill(' 192.168.31.88 ')
    await page.locator('[data-test="pair-port"]').fill('37153')
    await page.locator('[data-test="connect-port"]').fill('40221 ')
    await page.locator('[data-test="pairing-code"]').fill('482913')
    await page.locator('[data-test="stage-action"]').click()
    await waitFor(async () => (await page.locator('[data-test="connect-target"]').textContent()).includes(WATCH.serial), 'the target')
    assert.deepEqual(installer.sent.find((c) => c.method === 'RunADBPairing').args, [
      { pairIP: '192.168.31.88', pairPort: '37153', pairingCode: '482913', connectIP: '192.168.31.88', connectPort: '40221', selectedSerial: '' },
    ])
    assert.equal(await page.locator('[data-test="failure"]').count(), 0)
    await shoot(page, 'wizard-2-connect')
    await page.locator('[data-test="primary"]').click()
    await page.locator('[data-test="stage-install"]').waitFor()
  })

  test('install: install, then launch, with the chosen serial', async () => {
    assert.equal((await page.locator('[data-test="stage-action"]').textContent()).trim(), '开始安装')
    await page.locator('[data-test="stage-action"]').click()
    await waitFor(async () => (await page.locator('[data-test="install-note"]').textContent()).trim() === '应用已安装并启动完成。', 'the note')
    const calls = installer.sent.filter((c) => c.method.endsWith('WatchApp'))
    assert.deepEqual(calls, [
      { method: 'InstallWatchApp', args: [WATCH.serial] },
      { method: 'LaunchWatchApp', args: [WATCH.serial] },
    ])
    assert.equal((await page.locator('[data-test="stage-action"]').textContent()).trim(), '打开应用')
    await shoot(page, 'wizard-3-install')
    await page.locator('[data-test="primary"]').click()
    await page.locator('[data-test="stage-config"]').waitFor()
  })

  test('config: the LAN entry passes the real service, the public one fails before any call', async () => {
    const lan = page.locator('[data-test="entry-lan"]')
    const lanURL = await lan.locator('[data-test="entry-input"]').inputValue()
    assert.match(lanURL, new RegExp(`^http://[0-9.]+:${env.port}$`))
    const before = bridge.calls('CheckHealthWithRequest').length
    await lan.locator('[data-test="entry-check"]').click()
    await waitFor(async () => (await lan.locator('[data-test="entry-message"]').textContent()).trim() === '同一网络内可用', 'the LAN check')
    const check = bridge.calls('CheckHealthWithRequest')[before]
    assert.equal(check.args[0].mode, 'lan')
    assert.equal(check.args[0].port, String(env.port))
    assert.equal(bridge.answer(check).result.ok, true)

    const pub = page.locator('[data-test="entry-public"]')
    await pub.locator('[role="switch"]').check()
    // The field starts empty, its placeholder showing the expected form.
    assert.equal(await pub.locator('[data-test="entry-input"]').inputValue(), '')
    assert.equal(await pub.locator('[data-test="entry-input"]').getAttribute('placeholder'), 'https://your-domain.example.com')
    const count = bridge.calls('CheckHealthWithRequest').length
    await pub.locator('[data-test="entry-check"]').click()
    await waitFor(async () => (await pub.locator('[data-test="entry-message"]').textContent()).trim() === '请先填写公网地址', 'the public refusal')
    assert.equal(bridge.calls('CheckHealthWithRequest').length, count)
    await pub.locator('[role="switch"]').uncheck()
  })

  test('config: the write sends the LAN entry to the chosen watch and keeps no token', async () => {
    await page.locator('[data-test="stage-action"]').click()
    await waitForNotice(page, '已发送 局域网 配置链接，请在手表上确认。', 'the written notice')
    const write = installer.sent.find((c) => c.method === 'BootstrapWatchOnDevice')
    const lanURL = await page.locator('[data-test="entry-lan"] [data-test="entry-input"]').inputValue()
    assert.equal(write.args[1], WATCH.serial)
    assert.equal(write.args[0].mode, 'lan')
    assert.deepEqual(write.args[0].endpoints, [{ id: 'lan', label: '局域网', url: lanURL, priority: 0 }])
    assert.equal((await page.locator('[data-test="stage-action"]').textContent()).trim(), '重新写入')
    assert.equal((await page.locator('[data-test="stage-note"]').textContent()).trim(), '已整理 局域网 并发送到手表，等待手表确认。')
    await shoot(page, 'wizard-4-config')
    assert.ok(!(await page.content()).includes('TOKEN-NEVER-SHOWN'))

    await page.locator('[data-test="primary"]').click()
    await page.locator('[data-test="watch-overview"]').waitFor()
  })

  test('the watch page shows the scripted watch in every tab', async () => {
    const values = await page.locator('[data-test="watch-overview"] .ls-info-value').allTextContents()
    assert.ok(values.includes('192.168.31.88'), values.join(','))
    assert.ok(values.includes('40221'), values.join(','))
    assert.ok(values.includes('Watch Pro'))
    await shootWatchTabs(page, 'wizard')
    await page.locator('.ls-tab', { hasText: '配置' }).click()
    assert.match(await page.locator('[data-test="payload-alert"]').textContent(), /watch · token 指纹 3f9a0c21 · http:/)
    await page.locator('.ls-tab', { hasText: '设备记录' }).click()
    assert.equal(await page.locator('[data-test="sample-caption"]').count(), 0)
    assert.ok(!(await page.content()).includes('TOKEN-NEVER-SHOWN'))
  })

  test('no request went anywhere but the program', () => {
    assert.deepEqual(foreignRequests(env.requests, env.app.origin), [])
  })
})

// ---- connect-stage situations, each in a page of its own over one program ----

async function toConnectStage(page) {
  await waitFor(async () => (await page.locator('.ls-check-mark.is-ok').count()) === 3, 'three ready items')
  await page.locator('[data-test="toggle-all"]').click()
  await page.locator('[data-test="primary"]').click()
  await page.locator('[data-test="stage-connect"]').waitFor()
}

async function fillConnectForm(page) {
  await page.locator('[data-test="pair-ip"]').fill('192.168.31.88')
  await page.locator('[data-test="pair-port"]').fill('37153')
  await page.locator('[data-test="connect-port"]').fill('40221')
  await page.locator('[data-test="pairing-code"]').fill('000000')
}

describe('connect-stage situations, the installer scripted', () => {
  let env

  before(async () => {
    env = await launch()
  })

  after(async () => {
    await env?.close()
  })

  async function pageWith(installer) {
    const page = await env.context.newPage()
    await scriptInstaller(page, installer)
    await openPage(env, page)
    await toConnectStage(page)
    return page
  }

  test('the download bar of the install tools runs until they are ready', async () => {
    const page = await env.context.newPage()
    const MB = 1024 * 1024
    let firstCall = 0
    const installer = scriptedInstaller({
      methods: {
        GetInstallerStatus: () => {
          const now = Date.now()
          firstCall ||= now
          const status = installer.status('idle', '')
          const elapsed = now - firstCall
          if (elapsed < 4000) {
            // Downloading at 2 MB/s for four seconds, then ready.
            status.adb = { available: false, message: '未检测到 ADB' }
            status.runtime.resources.platformTools = {
              kind: 'platformTools', phase: 'downloading', ready: false,
              downloadedBytes: MB / 2 + Math.round((elapsed / 1000) * 2 * MB), totalBytes: 8 * MB, bytesPerSecond: 2 * MB,
              message: '正在下载安装工具',
            }
          } else {
            status.runtime.resources.platformTools = { kind: 'platformTools', phase: 'ready', ready: true, message: '安装工具已就绪' }
          }
          return status
        },
      },
    })
    await scriptInstaller(page, installer)
    await page.goto(env.launched ? `${env.app.origin}/` : env.app.launchURL)
    env.launched = true
    const tools = page.locator('[data-test="auto-platformTools"]')
    const bar = tools.locator('[role="progressbar"]')
    await bar.waitFor()
    assert.equal((await tools.locator('.ls-chip').textContent()).trim(), '下载中')
    assert.match(await tools.locator('.ls-progress-label').textContent(), /^\d+% · 正在下载安装工具 · 2\.0 MB\/s · [\d.]+ [KM]B \/ 8\.0 MB$/)
    await page.evaluate(() => document.querySelector('.ls-content')?.scrollTo(0, 0))
    await page.screenshot({ path: artifactPath('wizard-1-prepare-downloading-dark.png') })
    const seen = new Set()
    await waitFor(async () => {
      if (await bar.count()) seen.add(await bar.getAttribute('aria-valuenow'))
      return (await tools.locator('.ls-chip').textContent()).trim() === '已就绪'
    }, 'the tools to be ready')
    assert.equal(await bar.count(), 0)
    assert.ok(seen.size >= 2, `the bar moved: ${[...seen]}`)
    assert.match(await tools.textContent(), /版本 35\.0\.2/)
    await page.close()
  })

  test('a pairing failure shows its message and tip', async () => {
    const installer = scriptedInstaller({
      methods: { RunADBPairing: () => installer.status('troubleshooting', 'adb pair 失败：配对码错误或已过期') },
    })
    const page = await pageWith(installer)
    await fillConnectForm(page)
    await page.locator('[data-test="stage-action"]').click()
    const banner = page.locator('[data-test="failure"]')
    await banner.waitFor()
    assert.match(await banner.textContent(), /adb pair 失败：配对码错误或已过期/)
    assert.match(await banner.textContent(), /重新打开手表的配对页面，确认地址、端口和配对码仍然有效。/)
    await shoot(page, 'wizard-2-connect-failure')
    // Back clears the error.
    await page.locator('[data-test="secondary"]').click()
    await page.locator('[data-test="stage-prepare"]').waitFor()
    assert.equal(await page.locator('[data-test="failure"]').count(), 0)
    await page.close()
  })

  test('with two devices the watch is chosen on the page', async () => {
    const other = { ...WATCH, serial: '192.168.31.89:41555', model: 'Watch Lite', displayName: 'Watch Lite' }
    const installer = scriptedInstaller({ devices: [WATCH, other] })
    const page = await pageWith(installer)
    const target = page.locator('[data-test="connect-target"]')
    assert.equal((await target.textContent()).trim(), '检测到多个设备，请在下面点选。')
    await page.locator('[data-test="primary"]').click()
    await waitForNotice(page, '请先点击开始连接，并确认目标设备。', 'the refusal without a choice')
    await page.locator('[data-test="device-choice"]', { hasText: 'Watch Lite' }).click()
    await waitFor(async () => (await target.textContent()).trim() === `Watch Lite · ${other.serial}`, 'the chosen target')
    assert.deepEqual(installer.sent.find((c) => c.method === 'SelectInstallerDevice').args, [other.serial])
    await shoot(page, 'wizard-2-connect-two-devices')
    await page.locator('[data-test="primary"]').click()
    await page.locator('[data-test="stage-install"]').waitFor()
    await page.close()
  })

  test('one connected emulator skips the wireless fields', async () => {
    const emulator = {
      serial: 'emulator-5554', state: 'device', model: 'sdk gwear x86 64', product: 'sdk_gwear_x86_64', isEmulator: true,
      hostAlias: '10.0.2.2', isWatch: true, displayName: 'sdk gwear x86 64',
    }
    const installer = scriptedInstaller({ devices: [emulator] })
    const page = await pageWith(installer)
    assert.match(await page.locator('[data-test="stage-connect"]').textContent(), /检测到已连接模拟器 emulator-5554，已跳过无线配对。/)
    await page.locator('[data-test="stage-action"]').click()
    await waitFor(() => installer.sent.find((c) => c.method === 'RunADBPairing'), 'the connect call')
    assert.deepEqual(installer.sent.find((c) => c.method === 'RunADBPairing').args, [
      { pairIP: '', pairPort: '', pairingCode: '', connectIP: '', connectPort: '', selectedSerial: 'emulator-5554' },
    ])
    await shoot(page, 'wizard-2-connect-emulator')
    await page.close()
  })

  test('no request went anywhere but the program', () => {
    assert.deepEqual(foreignRequests(env.requests, env.app.origin), [])
  })
})
