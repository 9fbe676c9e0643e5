// The install wizard's managed-tunnel entry against the real program: a
// tunnel that does not run or whose public address does not answer is shown
// as failed (entry, notice and top bar), and checking the tunnel after the LAN
// entry went to the watch leaves the local service where the watch reaches it.
//
// Each program runs with a search path of its own (no adb, cloudflared or go
// of the machine's), the scripted adb listing one watch, a shipped watch
// package, a loopback stand-in for the managed-tunnel service and, where a
// test wants one, a scripted cloudflared in the runtime directory of its HOME.
// The local service listens on a free port, never on the default one.

import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import {
  addWatchPackage,
  desktopRuntimeDir,
  fakeAdbDir,
  flagValue,
  foreignRequests,
  httpGet,
  freePort,
  makeAppRoot,
  makeCodexHome,
  makeTempDir,
  openBrowser,
  PLATFORM,
  privateSearchPath,
  recordBridge,
  removeDir,
  seedPageStart,
  serviceBinary,
  serviceProcesses,
  shellCall,
  startHttpFixture,
  startProgram,
  waitFor,
  waitForPanelNotice,
  waitForPassesEnded,
  writeDesktopSettings,
} from './harness.mjs'

const WATCH_SERIAL = '192.168.31.88:40221'
const WATCH_LINE = `${WATCH_SERIAL} device product:watchpro model:Watch_Pro device:arm64-v8a transport_id:1`
// Nothing listens on the discard port: a public address that never answers.
const SILENT_ADDRESS = 'http://127.0.0.1:9'
// The tunnel's check retries for 20 s before it gives up.
const TUNNEL_CHECK_MS = 45000

/** A scripted cloudflared in the HOME's runtime directory: notes its arguments and runs on. */
function installFakeCloudflared(home) {
  const dir = join(desktopRuntimeDir(home), 'cloudflared', PLATFORM)
  mkdirSync(dir, { recursive: true })
  writeFileSync(
    join(dir, 'cloudflared'),
    // Run from its descriptor, $0 is /dev/fd/N: the directory is written in.
    `#!/bin/sh\nprintf '%s\\n' "$@" > '${dir}/argv.txt'\necho "fake cloudflared up"\nexec sleep 1000\n`,
  )
  chmodSync(join(dir, 'cloudflared'), 0o755)
  const argvFile = join(dir, 'argv.txt')
  return { argv: () => (existsSync(argvFile) ? readFileSync(argvFile, 'utf8').split('\n') : []) }
}

/**
 * A program with one watch on the scripted adb, a watch package, a free port
 * for its service and the tunnel service stand-in answering redemptions with
 * the public address `publicAddress()` gives at that moment.
 */
async function launch({ publicAddress }) {
  const tmp = makeTempDir()
  const home = makeTempDir()
  const requests = []
  makeCodexHome(home)
  writeDesktopSettings(home, { autoStartBackend: false })
  writeFileSync(join(fakeAdbDir(home), 'devices'), `${WATCH_LINE}\n`)
  const appRoot = makeAppRoot(tmp, serviceBinary)
  addWatchPackage(appRoot)
  const tunnelService = await startHttpFixture((request) =>
    request.path === '/v1/tunnel/redeem'
      ? {
          body: {
            ok: true,
            publicBaseUrl: `${publicAddress()}/`,
            tunnelToken: 'tok-e2e',
            tunnelId: 'T-e2e',
            tokenVersion: 1,
            issuedAt: '2026-12-13T02:00:00Z',
          },
        }
      : { status: 404, body: { ok: false } },
  )
  // The scripted adb and cloudflared need a few tools; pgrep finds no other cloudflared.
  const path = privateSearchPath(tmp, {
    tools: ['sh', 'cat', 'grep', 'dirname', 'mv', 'sleep'],
    fakes: { pgrep: 'exit 1\n' },
  })
  const port = await freePort()
  const app = await startProgram({
    home,
    cwd: appRoot,
    env: { PATH: path, LARKSPINDLE_MANAGED_TUNNEL_API_BASE: tunnelService.url },
  })
  const { context } = await openBrowser(tmp, requests)
  await seedPageStart(context, port)
  const page = await context.newPage()
  const bridge = recordBridge(page)
  await page.goto(app.launchURL)
  await waitForPassesEnded(page, 1)
  await waitFor(async () => (await httpGet(`http://127.0.0.1:${port}/healthz`)).status === 200, 'the service to answer')
  return {
    tmp,
    home,
    port,
    app,
    context,
    page,
    bridge,
    requests,
    tunnelService,
    /** The links "am start" opened on the watch so far. */
    deepLinks: () => {
      const file = join(fakeAdbDir(home), 'deeplinks')
      return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : []
    },
    async close() {
      await context.close()
      if (app.alive()) await app.stop()
      await tunnelService.close()
      removeDir(tmp)
      removeDir(home)
    },
  }
}

/** From the prepare stage to the config stage, with the one watch as the target. */
async function toConfigStage(page) {
  await waitFor(async () => (await page.locator('.ls-check-mark.is-ok').count()) === 3, 'three ready items')
  await page.locator('[data-test="toggle-all"]').click()
  await page.locator('[data-test="primary"]').click()
  await page.locator('[data-test="stage-connect"]').waitFor()
  const target = page.locator('[data-test="connect-target"]')
  await waitFor(async () => (await target.textContent()).includes(WATCH_SERIAL), 'the target')
  await page.locator('[data-test="primary"]').click()
  await page.locator('[data-test="stage-install"]').waitFor()
  await page.locator('[data-test="stage-action"]').click()
  const note = page.locator('[data-test="install-note"]')
  await waitFor(async () => (await note.textContent()).trim() === '手表 App 已启动', 'the app to start')
  await page.locator('[data-test="primary"]').click()
  await page.locator('[data-test="stage-config"]').waitFor()
}

const entry = (page, name) => page.locator(`[data-test="entry-${name}"]`)
const entryChip = async (page, name) => (await entry(page, name).locator('.ls-chip').textContent()).trim()
const entryMessage = async (page, name) =>
  (await entry(page, name).locator('[data-test="entry-message"]').textContent()).trim()

/**
 * Clicks "兑换配置码" with `code` typed in and waits for the tunnel check to
 * end; fails at once should the entry pass. Returns the entry's message.
 */
async function redeemAndFail(page, code) {
  await entry(page, 'tunnel').locator('[data-test="entry-input"]').fill(code)
  await entry(page, 'tunnel').locator('[data-test="entry-check"]').click()
  await waitFor(
    async () => {
      const chip = await entryChip(page, 'tunnel')
      if (chip === '已通过') throw new Error(`the tunnel entry passed: ${await entryMessage(page, 'tunnel')}`)
      return chip === '未通过'
    },
    'the tunnel check to fail',
    TUNNEL_CHECK_MS,
  )
  return entryMessage(page, 'tunnel')
}

/** A health pass by hand; returns the top bar's chips as label → ok. */
async function healthPass(page) {
  const { ended } = await waitForPassesEnded(page, 1)
  await page.locator('[data-test="refresh"]').click()
  await waitForPassesEnded(page, ended + 1, 30000)
  const chips = await page
    .locator('.ls-status-chip')
    .evaluateAll((items) =>
      items.map((chip) => [chip.querySelector('.ls-status-chip-label').textContent.trim(), chip.getAttribute('data-ok') === 'true']),
    )
  return Object.fromEntries(chips)
}

/** The notification details the panel lists. */
async function panelDetails(page) {
  await page.locator('[data-test="bell"]').click()
  const details = (await page.locator('.ls-notification-detail').allTextContents()).map((text) => text.trim())
  await page.locator('[data-test="close-notifications"]').click()
  return details
}

describe('a managed tunnel that does not run or does not answer', () => {
  let env
  let publicAddress = SILENT_ADDRESS

  before(async () => {
    env = await launch({ publicAddress: () => publicAddress })
    await toConfigStage(env.page)
    await entry(env.page, 'tunnel').locator('[role="switch"]').check()
  })

  after(async () => {
    await env?.close()
  })

  test('without cloudflared: the entry, the notice and the top bar show the failed start; the service runs on', async () => {
    const { page } = env
    const [service] = serviceProcesses(env.app.child.pid)
    assert.ok(service, 'a running service')

    const message = await redeemAndFail(page, 'LS-E2E-1')
    // The cause: cloudflared could not be downloaded (the release channel is
    // the discard port) and none was found.
    assert.match(message, /^启动托管隧道失败: 下载channel manifest失败：/)
    assert.equal((await shellCall(page, 'GetSnapshot')).result.tunnel.running, false)
    await waitForPanelNotice(page, message)
    assert.ok(!(await panelDetails(page)).includes('托管隧道已通过检查。'))

    const chips = await healthPass(page)
    assert.equal(chips['托管隧道'], false, JSON.stringify(chips))
    assert.equal(chips['本机服务'], true, JSON.stringify(chips))
    assert.equal(await entryChip(page, 'tunnel'), '未通过')
    // The local service was neither stopped nor restarted.
    assert.deepEqual(serviceProcesses(env.app.child.pid).map((p) => p.pid), [service.pid])
    assert.equal((await httpGet(`http://127.0.0.1:${env.port}/healthz`)).status, 200)
  })

  test('with cloudflared running but a public address that does not answer: the public check fails', async () => {
    const { page } = env
    const cloudflared = installFakeCloudflared(env.home)
    const message = await redeemAndFail(page, 'LS-E2E-2')
    assert.equal(message, '无法连接托管隧道公网地址 /healthz')
    assert.equal(flagValue(cloudflared.argv(), '--url'), `http://127.0.0.1:${env.port}`)
    await waitForPanelNotice(page, message)
    assert.ok(!(await panelDetails(page)).includes('托管隧道已通过检查。'))
    const chips = await healthPass(page)
    assert.equal(chips['托管隧道'], false, JSON.stringify(chips))
    assert.equal(chips['本机服务'], true, JSON.stringify(chips))
  })

  test('no request went anywhere but the program', () => {
    assert.deepEqual(foreignRequests(env.requests, env.app.origin), [])
  })
})

describe('a managed-tunnel check after the LAN entry went to the watch', () => {
  let env
  let publicSite

  before(async () => {
    // The tunnel's public address answers as the service does.
    publicSite = await startHttpFixture((request) =>
      request.path === '/healthz'
        ? { body: { ok: true, build: { version: '1.2.3' }, config: { listen: '127.0.0.1:8787', publicBaseUrl: '' } } }
        : { status: 404, body: { ok: false } },
    )
    env = await launch({ publicAddress: () => publicSite.url })
    installFakeCloudflared(env.home)
    await toConfigStage(env.page)
  })

  after(async () => {
    await env?.close()
    await publicSite?.close()
  })

  test('the LAN entry keeps passing and the service stays on the port the watch was given', async () => {
    const { page, bridge, port } = env
    const lanURL = `http://127.0.0.1:${port}`
    // The link's endpoints: base64url of their JSON list.
    const endpointsOf = (link) =>
      JSON.parse(Buffer.from(new URL(link).searchParams.get('endpoints'), 'base64url').toString())

    // The LAN entry goes to the watch.
    const action = page.locator('[data-test="stage-action"]')
    await entry(page, 'lan').locator('[data-test="entry-input"]').fill(lanURL)
    await action.click()
    await waitFor(() => env.deepLinks().length === 1, 'the first link on the watch')
    assert.deepEqual(endpointsOf(env.deepLinks()[0]).map((e) => [e.id, e.url]), [['lan', lanURL]])
    await waitFor(async () => (await action.textContent()).trim() === '重新写入', 'the write')

    // "兑换配置码" on the tunnel entry: the tunnel reaches the running service.
    await entry(page, 'tunnel').locator('[role="switch"]').check()
    await entry(page, 'tunnel').locator('[data-test="entry-input"]').fill('LS-E2E-3')
    await entry(page, 'tunnel').locator('[data-test="entry-check"]').click()
    await waitFor(
      async () => {
        if ((await entryChip(page, 'tunnel')) === '未通过') throw new Error(await entryMessage(page, 'tunnel'))
        return (await entryChip(page, 'tunnel')) === '已通过'
      },
      'the tunnel check',
      TUNNEL_CHECK_MS,
    )
    assert.equal(await entryMessage(page, 'tunnel'), '已通过访问检查')

    // "写入配置" again: both entries pass and go to the watch.
    const writes = bridge.calls('BootstrapWatchOnDevice').length
    const failure = page.locator('[data-test="failure"]')
    await action.click()
    const settled = async () => env.deepLinks().length === 2 || (await failure.count()) > 0
    await waitFor(settled, 'the second write', TUNNEL_CHECK_MS)
    assert.equal(await failure.count(), 0, (await failure.count()) > 0 ? await failure.textContent() : '')
    assert.equal(bridge.calls('BootstrapWatchOnDevice').length, writes + 1)
    assert.deepEqual(endpointsOf(env.deepLinks()[1]).map((e) => [e.id, e.url]), [
      ['lan', lanURL],
      ['managedTunnel', publicSite.url],
    ])
    assert.equal(await entryMessage(page, 'lan'), '同一网络内可用')

    // The service answers where the watch was told; "重新检测" passes.
    const health = await waitFor(async () => {
      const r = await httpGet(`${lanURL}/healthz`)
      return r.status === 200 ? r : null
    }, 'the service at the address the watch has')
    assert.equal(health.json.config.listen, `0.0.0.0:${port}`)
    await entry(page, 'lan').locator('[data-test="entry-check"]').click()
    await waitFor(async () => (await entryChip(page, 'lan')) === '已通过', 'the LAN check')
    assert.equal(await entryMessage(page, 'lan'), '同一网络内可用')

    // A health pass later the service is still there, the tunnel too.
    const chips = await healthPass(page)
    assert.equal(chips['托管隧道'], true, JSON.stringify(chips))
    assert.equal(chips['本机服务'], true, JSON.stringify(chips))
    assert.deepEqual(serviceProcesses(env.app.child.pid).map((p) => flagValue(p.argv, '--listen')), [`0.0.0.0:${port}`])
    assert.equal(await entry(page, 'lan').locator('[data-test="entry-input"]').inputValue(), lanURL)
    const snap = (await shellCall(page, 'GetSnapshot')).result
    assert.equal(snap.backend.configuredListen, `0.0.0.0:${port}`)
  })

  test('no request went anywhere but the program', () => {
    assert.deepEqual(foreignRequests(env.requests, env.app.origin), [])
  })
})
