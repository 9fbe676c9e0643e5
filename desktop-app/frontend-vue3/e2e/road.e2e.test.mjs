// The main road through the real program: the page opened from the launch
// line shows the program's own version, and the page's start call runs the
// real local service, which then answers on loopback.
//
// The program finds the built service next to its own executable, as in a
// checkout. It starts with automatic start off (desktop settings), so the
// only start is the one the page asks for. The page's saved network choice
// names a free port: the default one may be taken by other tests.

import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readlinkSync, realpathSync } from 'node:fs'
import { join } from 'node:path'
import {
  flagValue,
  foreignRequests,
  freePort,
  httpGet,
  makeTempDir,
  openBrowser,
  recordBridge,
  removeDir,
  seedPageStart,
  serviceBinary,
  serviceProcesses,
  SESSION_PAGE,
  shellCall,
  startProgram,
  traceLines,
  waitFor,
  waitForPassesEnded,
  writeDesktopSettings,
} from './harness.mjs'

let tmp
let home
let trace
let app
let port
let context
let page
let bridge
const requests = []

before(async () => {
  tmp = makeTempDir()
  home = makeTempDir()
  trace = join(tmp, 'trace')
  port = await freePort()
  writeDesktopSettings(home, { autoStartBackend: false })
  // A working directory outside any checkout: the executable's place decides.
  app = await startProgram({ home, cwd: tmp, trace })
  // Start-up has run to its end before the page opens.
  await waitFor(() => traceLines(trace).includes('startup: prepare runtime resources'), 'the end of start-up')

  ;({ context } = await openBrowser(tmp, requests))
  await seedPageStart(context, port)
  page = context.pages()[0] ?? (await context.newPage())
  bridge = recordBridge(page)
})

after(async () => {
  await context?.close()
  if (app?.alive()) app.child.kill('SIGKILL')
  removeDir(tmp)
  removeDir(home)
})

test('nothing runs the service before the page asks', async () => {
  assert.ok(traceLines(trace).includes('startup: load settings (automatic start off)'), traceLines(trace).join('\n'))
  assert.ok(!traceLines(trace).includes('startup: start local service'))
  assert.deepEqual(serviceProcesses(app.child.pid), [])
  assert.ok((await httpGet(`http://127.0.0.1:${port}/healthz`)).error)
})

test('the page opened from the launch line shows the version of the program', async () => {
  await page.goto(app.launchURL)
  assert.match(page.url(), SESSION_PAGE)
  const badge = page.locator('[data-test="version"]')
  // Before the program answers, the page shows its built-in "dev".
  await waitFor(async () => (await badge.textContent()).trim() === 'v0.2.0', 'the version badge to read v0.2.0')

  // The text came from the program's snapshot, over the page's bridge.
  const snapshots = bridge.calls('GetSnapshot').map(bridge.answer).filter(Boolean)
  assert.ok(snapshots.length > 0)
  assert.equal(snapshots[0].result.productVersion, 'v0.2.0')
  const direct = await shellCall(page, 'GetSnapshot')
  assert.equal(direct.result.productVersion, 'v0.2.0')
  assert.equal(direct.result.system.platform, 'linux')
})

test("the page's start call runs the real local service", async () => {
  const start = await waitFor(() => bridge.calls('StartBackendWithRequest')[0], 'the page to start the service')
  assert.equal(start.args[0].mode, 'lan')
  assert.equal(start.args[0].port, String(port))
  const answer = await waitFor(() => bridge.answer(start), 'the start call to be answered')
  assert.equal(answer.result.running, true, JSON.stringify(answer))
  // The one health check right after the start does not wait: a service that
  // is not listening yet comes back in state "error" with the connection
  // message although it runs; a later status read shows its own state.
  if (answer.result.state !== 'running') {
    assert.equal(answer.result.state, 'error')
    assert.equal(answer.result.message, '尚未连接到 sidecar /healthz。')
  }

  // The service runs as the program's child, from the built service binary,
  // and answers /healthz on loopback.
  const [service, ...others] = serviceProcesses(app.child.pid)
  assert.ok(service, 'no service process')
  assert.deepEqual(others, [])
  assert.equal(realpathSync(readlinkSync(`/proc/${service.pid}/exe`)), realpathSync(serviceBinary))
  assert.equal(flagValue(service.argv, '--listen'), `0.0.0.0:${port}`)
  const health = await waitFor(async () => {
    const r = await httpGet(`http://127.0.0.1:${port}/healthz`)
    return r.status ? r : null
  }, 'the service to answer /healthz')
  assert.equal(health.status, 200)
  assert.equal(health.json.ok, true)
  assert.equal(health.json.config.listen, `0.0.0.0:${port}`)

  // The program reports it running and healthy.
  const snap = (await shellCall(page, 'GetSnapshot')).result
  assert.equal(snap.backend.running, true)
  assert.equal(snap.backend.configuredListen, `0.0.0.0:${port}`)
  assert.equal(snap.backend.lastHealth.ok, true)

  // The pass that started it may have looked before the service listened;
  // the next pass (here by hand) finds it healthy, and the chip says so.
  const { ended } = await waitForPassesEnded(page, 1)
  await page.locator('[data-test="refresh"]').click()
  await waitForPassesEnded(page, ended + 1)
  assert.equal(await page.locator('.ls-status-chip', { hasText: '本机服务' }).getAttribute('data-ok'), 'true')
  assert.equal(bridge.calls('StartBackendWithRequest').length, 1)
})

test('no request went anywhere but the program', () => {
  assert.ok(requests.length > 0)
  assert.deepEqual(foreignRequests(requests, app.origin), [])
})

test('quitting the program stops the service it started', async () => {
  const { code, signal } = await app.stop()
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, app.stderr.join(''))
  await waitFor(async () => (await httpGet(`http://127.0.0.1:${port}/healthz`)).error, 'the service to be gone')
})
