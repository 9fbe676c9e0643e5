// The install wizard and the watch device page against the real program.
//
// Part one uses the program with the scripted adb of the harness (no device
// attached) and no watch package: the install tools show ready, the prepare
// stage holds for the missing package, and the remote watch configuration
// reaches a loopback stand-in for the managed-tunnel service.
//
// Part two drives the wizard from the prepare stage to a written bootstrap
// with a shipped watch package and the real installer over the scripted adb
// (pairing, connecting, the choice among devices, installing, launching) and
// the program's own bootstrap delivery (the pairing in config.json, the
// restart of the service, the deep link through adb); the checks read what
// the page sent, what reached adb and what the program wrote.
// The download bar follows the program's own download of the install tools
// from a loopback release channel. Each run leaves screenshots of every stage
// and tab in both themes under the artifacts.

import { createHash } from 'node:crypto'
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { startReleaseChannel } from './fixtures/release-channel.mjs'
import {
  WATCH_PACKAGE_NAME as PACKAGE_NAME,
  addWatchPackage,
  artifactPath,
  fakeAdbDir,
  flagValue,
  foreignRequests,
  freePort,
  httpGet,
  makeAppRoot,
  makeCodexHome,
  makeTempDir,
  openBrowser,
  recordBridge,
  removeDir,
  seedPageStart,
  serviceBinary,
  serviceProcesses,
  setTheme,
  shellCall,
  showPage,
  startHttpFixture,
  startProgram,
  waitFor,
  waitForPassesEnded,
  writeDesktopSettings,
} from './harness.mjs'

const WATCH_TABS = ['概览', '应用', '配置', '连接', '远程初始化', '设备记录']
const WATCH_TAB_IDS = ['overview', 'app', 'config', 'connection', 'remote', 'history']

// Where the program finds the managed-tunnel service unless a test gives its
// own stand-in: the discard port, so that nothing leaves the machine.
const NO_TUNNEL_SERVICE = 'http://127.0.0.1:9'

/**
 * A program with a real service on a free port, automatic start off, and a
 * browser for it. Options: tunnelService (the managed-tunnel service's base
 * URL), watchPackage (a shipped watch package in the application root) and
 * devices (the lines the scripted adb lists from the start) and channel (the
 * address of a release channel that delivers the scripted adb).
 */
async function launch({ tunnelService = NO_TUNNEL_SERVICE, watchPackage = false, devices = [], channel } = {}) {
  const tmp = makeTempDir()
  const home = makeTempDir()
  const requests = []
  makeCodexHome(home)
  writeDesktopSettings(home, { autoStartBackend: false })
  const adbDir = fakeAdbDir(home)
  if (devices.length > 0) writeFileSync(join(adbDir, 'devices'), `${devices.join('\n')}\n`)
  const appRoot = makeAppRoot(tmp, serviceBinary)
  const apkPath = watchPackage ? addWatchPackage(appRoot) : null
  const port = await freePort()
  const env = { LARKSPINDLE_MANAGED_TUNNEL_API_BASE: tunnelService }
  // With a release channel of its own the program downloads the scripted adb.
  if (channel) env.LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL = channel
  const app = await startProgram({ home, cwd: appRoot, env, fakeAdb: !channel })
  const { context } = await openBrowser(tmp, requests)
  await seedPageStart(context, port)
  return {
    tmp,
    home,
    port,
    app,
    context,
    requests,
    apkPath,
    adb: {
      /** The command lines the scripted adb was given so far. */
      calls: () => (existsSync(join(adbDir, 'calls.log')) ? readFileSync(join(adbDir, 'calls.log'), 'utf8').split('\n').filter(Boolean) : []),
      /** From now on "adb pair" prints this and fails. */
      refusePairing: (text) => writeFileSync(join(adbDir, 'pair-refusal'), `${text}\n`),
      /** The links "am start" opened on a device so far. */
      deepLinks: () => (existsSync(join(adbDir, 'deeplinks')) ? readFileSync(join(adbDir, 'deeplinks'), 'utf8').split('\n').filter(Boolean) : []),
    },
    /** The service configuration under the HOME, parsed. */
    serviceConfig: () => JSON.parse(readFileSync(join(home, '.larkspindle', 'config.json'), 'utf8')),
    async close() {
      await context.close()
      if (app.alive()) await app.stop()
      removeDir(tmp)
      removeDir(home)
    },
  }
}

/**
 * Opens the page (the launch line once, then the session's page with its
 * cookie) and waits for its first health pass, which starts the service.
 */
async function openPage(env, page) {
  const bridge = recordBridge(page)
  await page.goto(env.sessionPage ?? env.app.launchURL)
  env.sessionPage = page.url()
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

/** Screenshots of the page from its top, in both themes. */
async function shoot(page, name) {
  await page.evaluate(() => document.querySelector('.ls-content')?.scrollTo(0, 0))
  for (const theme of ['dark', 'light']) {
    await setTheme(page, theme)
    await page.screenshot({ path: artifactPath(`${name}-${theme}.png`), fullPage: true })
  }
  await setTheme(page, 'dark')
}

async function shootWatchTabs(page, prefix) {
  await showPage(page, 'watch')
  for (const [index, label] of WATCH_TABS.entries()) {
    await page.locator('.ls-tab', { hasText: label }).click()
    await page.locator(`[data-test="watch-${WATCH_TAB_IDS[index]}"]`).waitFor()
    await shoot(page, `${prefix}-watch-${WATCH_TAB_IDS[index]}`)
  }
}

const tabDisabled = (page) =>
  page.locator('.ls-stage-tab').evaluateAll((tabs) => tabs.map((tab) => tab.getAttribute('aria-disabled') === 'true'))

/** The label → value rows of an info table inside the given locator. */
async function infoRows(scope) {
  const rows = await scope.locator('.ls-info-row').evaluateAll((items) =>
    items.map((row) => [row.querySelector('.ls-info-label').textContent.trim(), row.querySelector('.ls-info-value').textContent.trim()]),
  )
  return Object.fromEntries(rows)
}

/** The path of the managed-tunnel service that takes a watch's temporary configuration. */
const SUBMIT_PATH = '/v1/watch-bootstrap/config'

// What reached the tunnel-service fixture from the program: its POSTs. A
// test of another file running at the same time may probe a port that this
// fixture took after that test had seen it free; such a stray GET is not ours.
function posted(fixture) {
  return fixture.requests.filter((r) => r.method === 'POST')
}

describe('with the program as it is: the scripted adb without a device, no watch package', () => {
  let env
  let page
  let bridge
  let tunnel

  before(async () => {
    tunnel = await startHttpFixture()
    env = await launch({ tunnelService: tunnel.url })
    page = await env.context.newPage()
    bridge = await openPage(env, page)
  })

  after(async () => {
    await env?.close()
    await tunnel?.close()
  })

  test('the install tools are ready, and the prepare stage holds for the missing package', async () => {
    assert.deepEqual(await tabDisabled(page), [false, true, true, true])
    const service = page.locator('[data-test="auto-service"]')
    await waitFor(async () => (await service.locator('.ls-chip').textContent()).trim() === '已就绪', 'the service item')
    const tools = page.locator('[data-test="auto-platformTools"]')
    await waitFor(async () => (await tools.locator('.ls-chip').textContent()).trim() === '已就绪', 'the install tools item')
    // The version is the scripted adb's banner.
    assert.deepEqual(await tools.locator('.ls-check-detail').allTextContents(), ['已缓存到本机', '版本 1.0.41'])
    const apk = page.locator('[data-test="auto-watchApk"]')
    assert.equal(await apk.locator('.ls-check-mark.is-ok').count(), 0)
    assert.notEqual((await apk.locator('.ls-chip').textContent()).trim(), '已就绪')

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

  test('a remote submission the service refuses leaves the page as typed and reports the reason', async () => {
    tunnel.answer = () => ({ status: 400, body: { ok: false, code: 'invalid_bootstrap_code', message: 'unknown bootstrap code' } })
    await page.locator('.ls-tab', { hasText: '远程初始化' }).click()
    const remote = page.locator('[data-test="watch-remote"]')
    const apiBase = page.locator('[data-test="remote-api-base"]')
    const suggested = await apiBase.getAttribute('placeholder')
    assert.match(suggested, new RegExp(`^http://[0-9.]+:${env.port}$`))
    await page.locator('[data-test="remote-code"]').fill(' ab12-cd 34 ')
    await page.locator('[data-test="remote-submit"]').click()
    const call = await waitFor(() => bridge.calls('SubmitRemoteWatchBootstrap')[0], 'the submission')
    assert.deepEqual(call.args, [{ bootstrapCode: 'AB12CD34', environment: 'beta', apiBase: suggested, tunnelCode: '' }])
    await waitForNotice(page, '发送临时配置失败：临时配置码无效，请检查手表上的 8 位代码。', 'the refusal')
    assert.deepEqual(posted(tunnel), [
      {
        method: 'POST',
        path: SUBMIT_PATH,
        body: { bootstrapCode: 'AB12CD34', environment: 'beta', apiBase: suggested, source: 'desktop-remote-bootstrap' },
      },
    ])
    assert.equal(await page.locator('[data-test="remote-code"]').inputValue(), ' ab12-cd 34 ')
    assert.equal(await page.locator('[data-test="remote-submit"]').isDisabled(), false)
    const rows = await infoRows(remote)
    assert.equal(rows['健康检查'], '尚未提交')
    assert.equal(rows['提交时间'], '尚未提交')
  })

  test('a remote submission the service takes clears the codes and shows the stored configuration', async () => {
    tunnel.requests.length = 0
    // The service stores what it was sent and echoes it with its own time.
    tunnel.answer = ({ body }) => ({
      body: {
        ok: true,
        bootstrapCode: body.bootstrapCode,
        status: 'configured',
        config: { environment: body.environment, apiBase: body.apiBase, source: body.source, configuredAt: '2026-12-13T02:40:00Z' },
      },
    })
    const remote = page.locator('[data-test="watch-remote"]')
    const suggested = await page.locator('[data-test="remote-api-base"]').getAttribute('placeholder')
    await page.locator('[data-test="remote-code"]').fill('zx98-wv76')
    await page.locator('[data-test="remote-submit"]').click()
    // The API base is the real local service, so its /healthz passes.
    await waitForNotice(page, '已提交临时配置，等待手表获取。', 'the accepted submission')
    assert.deepEqual(
      posted(tunnel).map((r) => [r.method, r.path, r.body.bootstrapCode, r.body.apiBase]),
      [['POST', SUBMIT_PATH, 'ZX98WV76', suggested]],
    )
    assert.equal(await page.locator('[data-test="remote-code"]').inputValue(), '')
    assert.equal(await page.locator('[data-test="remote-tunnel-code"]').inputValue(), '')
    const rows = await infoRows(remote)
    assert.equal(rows['环境'], 'beta')
    assert.equal(rows['API 基址'], suggested)
    assert.equal(rows['健康检查'], '已通过 /healthz')
    // Local time, whole seconds, with its offset ("Z" for a zero one).
    assert.match(rows['提交时间'], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/)
    await shoot(page, 'program-watch-remote-submitted')
  })

  test('a tunnel code is redeemed first, and its address is sent even when its /healthz does not answer', async () => {
    tunnel.requests.length = 0
    // The tunnel's public address is the discard port: nothing answers there.
    const tunnelAddress = 'http://127.0.0.1:9'
    const stored = tunnel.answer
    tunnel.answer = (request) =>
      request.path === '/v1/tunnel/redeem'
        ? {
            body: {
              ok: true,
              publicBaseUrl: `${tunnelAddress}/`,
              tunnelToken: 'tok-e2e',
              tunnelId: 'T-e2e',
              tokenVersion: 1,
              issuedAt: '2026-12-13T02:00:00Z',
            },
          }
        : stored(request)
    const remote = page.locator('[data-test="watch-remote"]')
    await page.locator('[data-test="remote-code"]').fill('ab12cd34')
    // A typed address that the tunnel's replaces.
    await page.locator('[data-test="remote-api-base"]').fill('http://127.0.0.1:7')
    await page.locator('[data-test="remote-tunnel-code"]').fill(' LS-E2E-1 ')
    await page.locator('[data-test="remote-submit"]').click()
    await waitForNotice(page, '已提交临时配置，但 API 基址未通过 /healthz 检查。', 'the submission with a failed check')
    assert.deepEqual(
      posted(tunnel).map((r) => [r.path, r.body.code ?? r.body.apiBase]),
      [
        ['/v1/tunnel/redeem', 'LS-E2E-1'],
        [SUBMIT_PATH, tunnelAddress],
      ],
    )
    assert.equal(await page.locator('[data-test="remote-tunnel-code"]').inputValue(), '')
    assert.equal(await page.locator('[data-test="remote-api-base"]').inputValue(), tunnelAddress)
    const rows = await infoRows(remote)
    assert.equal(rows['API 基址'], tunnelAddress)
    assert.ok(!['已通过 /healthz', '尚未提交', ''].includes(rows['健康检查']), rows['健康检查'])
  })

  test('no request went anywhere but the program', () => {
    assert.deepEqual(foreignRequests(env.requests, env.app.origin), [])
  })
})

// ---- part two ----

// The watch the scripted adb lists once "adb connect" reached it, and the
// other devices a test may put there from the start.
const WATCH = { serial: '192.168.31.88:40221', name: 'Watch Pro' }
const OTHER_WATCH_LINE = '192.168.31.89:41555 device product:watchlite model:Watch_Lite device:arm64-v8a transport_id:2'
const EMULATOR_LINE = 'emulator-5554 device product:sdk_gwear_x86_64 model:sdk_gwear_x86_64 device:emu64xa transport_id:3'

/** How the service stores a device token: the SHA-256 of the trimmed token, in lowercase hexadecimal. */
const hashToken = (token) => createHash('sha256').update(token.trim()).digest('hex')

const deviceToken = (uri) => new URL(uri).searchParams.get('deviceToken')

describe('through every stage: the real installer and the real bootstrap delivery over the scripted adb', () => {
  let env
  let page
  let bridge
  // The device token the delivery sent to the watch.
  let delivered

  before(async () => {
    env = await launch({ watchPackage: true })
    await env.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.app.origin })
    page = await env.context.newPage()
    bridge = await openPage(env, page)
  })

  after(async () => {
    await env?.close()
  })

  test('prepare: all items ready, the four ticks, then connect', async () => {
    await waitFor(async () => (await page.locator('.ls-check-mark.is-ok').count()) === 3, 'three ready items')
    assert.deepEqual(await page.locator('[data-test="auto-watchApk"] .ls-check-detail').allTextContents(), [
      `文件 ${PACKAGE_NAME}`,
      '版本 1.4.0 · release',
    ])
    await page.locator('[data-test="manual-wifi"]').check()
    await page.locator('[data-test="primary"]').click()
    await waitForNotice(page, '请先完成自动检查和手动确认。', 'the refusal with one tick')
    await page.locator('[data-test="toggle-all"]').click()
    await shoot(page, 'wizard-1-prepare')
    await page.locator('[data-test="primary"]').click()
    await page.locator('[data-test="stage-connect"]').waitFor()
    assert.deepEqual(await tabDisabled(page), [false, false, true, true])
  })

  test('connect: the fields are checked, then sent trimmed to adb pair and adb connect', async () => {
    await page.locator('[data-test="stage-action"]').click()
    await page.locator('[data-test="failure"]').waitFor()
    assert.match(await page.locator('[data-test="failure"]').textContent(), /请先填写手表 IP、配对端口、连接端口和配对码。/)
    assert.equal(bridge.calls('RunADBPairing').length, 0)
    await page.locator('[data-test="pair-ip"]').fill(' 192.168.31.88 ')
    await page.locator('[data-test="pair-port"]').fill('37153')
    await page.locator('[data-test="connect-port"]').fill('40221 ')
    await page.locator('[data-test="pairing-code"]').fill('482913')
    await page.locator('[data-test="stage-action"]').click()
    await waitFor(async () => (await page.locator('[data-test="connect-target"]').textContent()).includes(WATCH.serial), 'the target')
    assert.equal((await page.locator('[data-test="connect-target"]').textContent()).trim(), `${WATCH.name} · ${WATCH.serial}`)
    assert.deepEqual(bridge.calls('RunADBPairing').map((c) => c.args), [
      [{ pairIP: '192.168.31.88', pairPort: '37153', pairingCode: '482913', connectIP: '192.168.31.88', connectPort: '40221', selectedSerial: '' }],
    ])
    const calls = env.adb.calls()
    for (const line of ['pair 192.168.31.88:37153', 'pairing code 482913', 'connect 192.168.31.88:40221']) {
      assert.ok(calls.includes(line), `${line} in ${JSON.stringify(calls)}`)
    }
    assert.equal(await page.locator('[data-test="failure"]').count(), 0)
    await shoot(page, 'wizard-2-connect')
    await page.locator('[data-test="primary"]').click()
    await page.locator('[data-test="stage-install"]').waitFor()
  })

  test('install: the package goes onto the chosen watch, then the app starts', async () => {
    assert.equal((await page.locator('[data-test="stage-action"]').textContent()).trim(), '开始安装')
    await page.locator('[data-test="stage-action"]').click()
    // The note is the installer's message after the start.
    await waitFor(async () => (await page.locator('[data-test="install-note"]').textContent()).trim() === '手表 App 已启动', 'the note')
    assert.deepEqual(
      [...bridge.calls('InstallWatchApp'), ...bridge.calls('LaunchWatchApp')].map((c) => [c.method, c.args]),
      [
        ['InstallWatchApp', [WATCH.serial]],
        ['LaunchWatchApp', [WATCH.serial]],
      ],
    )
    const calls = env.adb.calls()
    assert.ok(calls.includes(`-s ${WATCH.serial} install -r ${env.apkPath}`), JSON.stringify(calls))
    assert.ok(
      calls.includes(`-s ${WATCH.serial} shell monkey -p app.larkspindle.watchapp -c android.intent.category.LAUNCHER 1`),
      JSON.stringify(calls),
    )
    // The program now finds the app on the watch.
    await waitFor(async () => (await page.locator('[data-test="stage-action"]').textContent()).trim() === '打开应用', 'the open button')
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

  test('config: the write pairs the token sent to the chosen watch, restarts the service, and shows no token', async () => {
    const healthz = async () => (await httpGet(`http://127.0.0.1:${env.port}/healthz`)).json
    const [running] = serviceProcesses(env.app.child.pid)
    assert.ok(running, 'a running service')
    assert.equal((await healthz()).config.paired, false)
    assert.deepEqual(env.adb.deepLinks(), [])

    await page.locator('[data-test="stage-action"]').click()
    // The notice is the installer's message after the link went out.
    await waitForNotice(page, '已发送配置链接，请在手表上确认', 'the written notice')
    const write = bridge.calls('BootstrapWatchOnDevice')[0]
    const lanURL = await page.locator('[data-test="entry-lan"] [data-test="entry-input"]').inputValue()
    assert.equal(write.args[1], WATCH.serial)
    assert.equal(write.args[0].mode, 'lan')
    assert.deepEqual(write.args[0].endpoints, [{ id: 'lan', label: '局域网', url: lanURL, priority: 0 }])
    assert.equal((await page.locator('[data-test="stage-action"]').textContent()).trim(), '重新写入')
    assert.equal((await page.locator('[data-test="stage-note"]').textContent()).trim(), '已整理 局域网 并发送到手表，等待手表确认。')

    // One link reached the chosen watch: the one the program answered with.
    const links = env.adb.deepLinks()
    assert.equal(links.length, 1, JSON.stringify(links))
    const { result } = bridge.answer(write)
    assert.equal(result.installer.phase, 'done')
    assert.equal(result.payload.bootstrapUri, links[0])
    // The device's shell read the command on standard input; no command line held the token.
    const calls = env.adb.calls()
    assert.ok(calls.includes(`-s ${WATCH.serial} shell sh`), JSON.stringify(calls))
    assert.ok(calls.includes(`standard input am start -W -a android.intent.action.VIEW -d '${links[0]}'`), JSON.stringify(calls))
    delivered = deviceToken(links[0])
    assert.equal(delivered.length, 43)
    assert.deepEqual(
      calls.filter((line) => line.includes(delivered) && !line.startsWith('standard input ')),
      [],
    )
    assert.equal(result.payload.tokenFingerprint, hashToken(delivered).slice(0, 8))

    // The service configuration holds that token's hash in the beta slot.
    const config = env.serviceConfig()
    assert.equal(config.betaPairing.tokenHash, hashToken(delivered))
    assert.equal(config.betaPairing.deviceName, 'watch')
    assert.equal(config.tokenHash, hashToken(delivered))
    const history = JSON.parse(readFileSync(join(env.home, '.larkspindle', 'pairing-history.json'), 'utf8'))
    assert.deepEqual(
      history.map((r) => [r.tokenHash, r.deviceName, r.source]),
      [[hashToken(delivered), 'watch', 'desktop-bootstrap']],
    )

    // The service was restarted on the same address and accepts the pairing.
    await waitFor(() => !serviceProcesses(env.app.child.pid).some((p) => p.pid === running.pid), 'the old service to end')
    const [restarted] = serviceProcesses(env.app.child.pid)
    assert.ok(restarted && restarted.pid !== running.pid, 'a new service')
    assert.equal(flagValue(restarted.argv, '--listen'), flagValue(running.argv, '--listen'))
    const health = await healthz()
    assert.equal(health.ok, true)
    assert.equal(health.config.paired, true)

    await shoot(page, 'wizard-4-config')
    assert.ok(!(await page.content()).includes(delivered))

    await page.locator('[data-test="primary"]').click()
    await page.locator('[data-test="watch-overview"]').waitFor()
  })

  test('the watch page shows the connected watch in every tab', async () => {
    const values = await page.locator('[data-test="watch-overview"] .ls-info-value').allTextContents()
    assert.ok(values.includes('192.168.31.88'), values.join(','))
    assert.ok(values.includes('40221'), values.join(','))
    assert.ok(values.includes(WATCH.name))
    await shootWatchTabs(page, 'wizard')
    await page.locator('.ls-tab', { hasText: '应用' }).click()
    const app = await infoRows(page.locator('[data-test="watch-app"]'))
    assert.equal(app['安装状态'], '已安装')
    assert.equal(app['版本'], '1.4.0')
    await page.locator('.ls-tab', { hasText: '配置' }).click()
    assert.match(
      await page.locator('[data-test="payload-alert"]').textContent(),
      new RegExp(`watch · token 指纹 ${hashToken(delivered).slice(0, 8)} · http:`),
    )
    await page.locator('.ls-tab', { hasText: '设备记录' }).click()
    assert.equal(await page.locator('[data-test="sample-caption"]').count(), 0)
    assert.ok(!(await page.content()).includes(delivered))
  })

  test('the copy-only link puts a fresh preview link on the clipboard and pairs nothing', async () => {
    await page.locator('.ls-tab', { hasText: '配置' }).click()
    const before = env.adb.calls().length
    const stored = env.serviceConfig()
    await page.locator('[data-test="watch-config"] button', { hasText: '仅生成 bootstrap URI' }).click()
    const notice = await waitForNotice(page, /^已复制 bootstrap URI，token 指纹 [0-9a-f]{8}。$/, 'the copied notice')
    const copied = await page.evaluate(() => navigator.clipboard.readText())
    const preview = deviceToken(copied)
    assert.match(copied, /^larkspindle:\/\//)
    assert.equal(preview.length, 43)
    assert.notEqual(preview, delivered)
    assert.equal(notice, `已复制 bootstrap URI，token 指纹 ${hashToken(preview).slice(0, 8)}。`)
    assert.match(
      await page.locator('[data-test="payload-alert"]').textContent(),
      new RegExp(`watch · token 指纹 ${hashToken(preview).slice(0, 8)} · http:`),
    )
    // A preview goes nowhere and is not paired.
    assert.ok(!env.adb.calls().slice(before).some((line) => line.includes(' am start ')), JSON.stringify(env.adb.calls()))
    assert.deepEqual(env.serviceConfig(), stored)
    assert.ok(!(await page.content()).includes(preview))
  })

  test('the app tab installs again and starts the app on the chosen watch', async () => {
    await page.locator('.ls-tab', { hasText: '应用' }).click()
    const installs = () => env.adb.calls().filter((line) => line === `-s ${WATCH.serial} install -r ${env.apkPath}`).length
    const starts = () => env.adb.calls().filter((line) => line.startsWith(`-s ${WATCH.serial} shell monkey `)).length
    const [installed, started] = [installs(), starts()]
    await page.locator('[data-test="watch-app"] button', { hasText: '安装或覆盖安装' }).click()
    await waitForNotice(page, '手表 APK 安装完成', 'the install notice')
    assert.equal(installs(), installed + 1)
    await page.locator('[data-test="watch-app"] button', { hasText: '启动手表 App' }).click()
    await waitFor(() => starts() === started + 1, 'the start on the watch')
    // The wizard showed the same notice before; a repeated notice renews that entry as unread.
    await page.locator('[data-test="unread"]').waitFor()
    await page.locator('[data-test="bell"]').click()
    assert.ok((await page.locator('.ls-notification-detail').allTextContents()).some((t) => t.trim() === '手表 App 已启动'))
    await page.locator('[data-test="close-notifications"]').click()
    assert.deepEqual(bridge.calls('InstallWatchApp').at(-1).args, [WATCH.serial])
    assert.deepEqual(bridge.calls('LaunchWatchApp').at(-1).args, [WATCH.serial])
  })

  test('no request went anywhere but the program', () => {
    assert.deepEqual(foreignRequests(env.requests, env.app.origin), [])
  })
})

// ---- connect-stage situations, each with a program of its own ----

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

describe('connect-stage situations: the real installer over the scripted adb', () => {
  const programs = []

  /** A program whose adb lists `devices` from the start, its page at the connect stage. */
  async function connectStageWith(devices = []) {
    const env = await launch({ watchPackage: true, devices })
    programs.push(env)
    const page = await env.context.newPage()
    const bridge = await openPage(env, page)
    await toConnectStage(page)
    return { env, page, bridge }
  }

  after(async () => {
    for (const env of programs) await env.close()
  })

  test('a pairing failure shows its message and tip', async () => {
    const { env, page } = await connectStageWith()
    env.adb.refusePairing('Failed to authenticate with 192.168.31.88:37153')
    await fillConnectForm(page)
    await page.locator('[data-test="stage-action"]').click()
    const banner = page.locator('[data-test="failure"]')
    await banner.waitFor()
    assert.match(await banner.textContent(), /无线调试认证失败，请重新确认配对码/)
    assert.match(await banner.textContent(), /重新打开手表的配对页面，确认地址、端口和配对码仍然有效。/)
    // Nothing was connected after the failed pairing.
    assert.ok(!env.adb.calls().some((line) => line.startsWith('connect ')), JSON.stringify(env.adb.calls()))
    await shoot(page, 'wizard-2-connect-failure')
    // Back clears the error.
    await page.locator('[data-test="secondary"]').click()
    await page.locator('[data-test="stage-prepare"]').waitFor()
    assert.equal(await page.locator('[data-test="failure"]').count(), 0)
    assert.deepEqual(foreignRequests(env.requests, env.app.origin), [])
  })

  test('with two devices the watch is chosen on the page', async () => {
    const first = '192.168.31.88:40221 device product:watchpro model:Watch_Pro device:arm64-v8a transport_id:1'
    const { env, page, bridge } = await connectStageWith([first, OTHER_WATCH_LINE])
    const target = page.locator('[data-test="connect-target"]')
    assert.equal((await target.textContent()).trim(), '检测到多个设备，请在下面点选。')
    await page.locator('[data-test="primary"]').click()
    await waitForNotice(page, '请先点击开始连接，并确认目标设备。', 'the refusal without a choice')
    await page.locator('[data-test="device-choice"]', { hasText: 'Watch Lite' }).click()
    await waitFor(async () => (await target.textContent()).trim() === 'Watch Lite · 192.168.31.89:41555', 'the chosen target')
    assert.deepEqual(bridge.calls('SelectInstallerDevice').map((c) => c.args), [['192.168.31.89:41555']])
    await shoot(page, 'wizard-2-connect-two-devices')
    await page.locator('[data-test="primary"]').click()
    await page.locator('[data-test="stage-install"]').waitFor()
    // The program keeps the choice: a fresh status names the same device.
    const status = await waitFor(async () => {
      const answer = (await shellCall(page, 'GetInstallerStatus')).result
      return answer ?? null
    }, 'a fresh status')
    assert.equal(status.selectedSerial, '192.168.31.89:41555')
    assert.deepEqual(foreignRequests(env.requests, env.app.origin), [])
  })

  test('one connected emulator skips the wireless fields', async () => {
    const { env, page, bridge } = await connectStageWith([EMULATOR_LINE])
    assert.match(await page.locator('[data-test="stage-connect"]').textContent(), /检测到已连接模拟器 emulator-5554，已跳过无线配对。/)
    await page.locator('[data-test="stage-action"]').click()
    await waitFor(() => bridge.calls('RunADBPairing')[0], 'the connect call')
    assert.deepEqual(bridge.calls('RunADBPairing')[0].args, [
      { pairIP: '', pairPort: '', pairingCode: '', connectIP: '', connectPort: '', selectedSerial: 'emulator-5554' },
    ])
    await waitFor(async () => (await page.locator('[data-test="connect-target"]').textContent()).includes('emulator-5554'), 'the target')
    // No pairing and no connection were attempted.
    assert.ok(!env.adb.calls().some((line) => /^(pair|connect) /.test(line)), JSON.stringify(env.adb.calls()))
    await shoot(page, 'wizard-2-connect-emulator')
    assert.deepEqual(foreignRequests(env.requests, env.app.origin), [])
  })
})

// ---- the download bar: the installer's status scripted ----

describe('the install tools downloaded from a loopback release channel', () => {
  let env
  let channel

  before(async () => {
    channel = await startReleaseChannel()
    env = await launch({ channel: channel.url })
  })

  after(async () => {
    await env?.close()
    await channel?.close()
  })

  test('the download bar of the install tools runs until they are ready', async () => {
    const page = await env.context.newPage()
    await page.goto(env.app.launchURL)
    const tools = page.locator('[data-test="auto-platformTools"]')
    const bar = tools.locator('[role="progressbar"]')
    // The channel holds the download at a quarter of the archive, and again at three quarters.
    await bar.waitFor()
    assert.equal((await tools.locator('.ls-chip').textContent()).trim(), '下载中')
    const total = (channel.toolsBytes / (1024 * 1024)).toFixed(1)
    // The percent beside the bar, the label on its own line.
    assert.match((await tools.locator('.ls-progress-percent').textContent()).trim(), /^\d+%$/)
    assert.match(
      (await tools.locator('.ls-progress-label').textContent()).trim(),
      new RegExp(`^[^·%]+ · [\\d.]+ [KM]B/s · [\\d.]+ [KM]B / ${total.replace('.', '\\.')} MB$`),
    )
    // The line is on screen, not clipped away by the block that holds it.
    const shown = await tools.locator('.ls-progress-label').evaluate((label) => {
      const block = label.closest('.ls-check-progress').getBoundingClientRect()
      const line = label.getBoundingClientRect()
      return line.height > 0 && line.top >= block.top && line.bottom <= block.bottom + 0.5
    })
    assert.ok(shown, 'the progress line lies inside its block')
    await page.evaluate(() => document.querySelector('.ls-content')?.scrollTo(0, 0))
    await page.screenshot({ path: artifactPath('wizard-1-prepare-downloading-dark.png') })
    const value = async () => Number(await bar.getAttribute('aria-valuenow'))
    const first = await value()
    channel.release()
    await waitFor(async () => (await value()) > first, 'the bar to move')
    assert.ok(first > 0 && (await value()) < 100, `${first} then ${await value()}`)
    channel.release()
    await waitFor(async () => (await tools.locator('.ls-chip').textContent()).trim() === '已就绪', 'the tools to be ready')
    assert.equal(await bar.count(), 0)
    // The downloaded adb answers: its version is the scripted banner.
    assert.match(await tools.textContent(), /版本 1\.0\.41/)
    await page.close()
  })

  test('no request went anywhere but the program', () => {
    assert.deepEqual(foreignRequests(env.requests, env.app.origin), [])
  })
})
