// Starts the real larkspindle-desktop with a temporary HOME, opens its launch
// line in Debian's chromium (never a downloaded browser) and drives the page.
// Every request the browser makes must go to the program's own address.

import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import {
  foreignRequests,
  makeTempDir,
  openBrowser,
  removeDir,
  SESSION_PAGE,
  shellCall,
  startProgram,
  traceLines,
  waitFor,
} from './harness.mjs'

let home
let app
let launchURL
let origin
let context
const requests = []
const cspViolations = []

before(async () => {
  home = makeTempDir()
  // The working directory stays the suite's own, as when run by hand.
  app = await startProgram({ home, cwd: process.cwd(), trace: join(home, 'trace') })
  ;({ launchURL, origin } = app)

  ;({ context } = await openBrowser(home, requests))
  context.on('console', (msg) => {
    if (/Content Security Policy/i.test(msg.text())) cspViolations.push(msg.text())
  })
})

after(async () => {
  await context?.close()
  if (app?.alive()) app.child.kill('SIGKILL')
  removeDir(home)
})

test('the page loads from the program and completes calls through the bridge', async () => {
  const page = context.pages()[0] ?? (await context.newPage())
  // What the page's own bridge sends and receives, as parsed JSON.
  const sent = []
  const received = []
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => sent.push(JSON.parse(String(f.payload))))
    ws.on('framereceived', (f) => received.push(JSON.parse(String(f.payload))))
  })

  await page.goto(launchURL)
  assert.match(page.url(), SESSION_PAGE)
  assert.ok(page.url().startsWith(`${origin}/s/`))
  assert.equal(await page.locator('meta[name="larkspindle-shell"]').getAttribute('content'), '1')
  assert.equal(await page.title(), 'LarkSpindle')
  await waitFor(async () => (await page.locator('#app').innerHTML()).length > 0, 'the UI to render')

  // The bridge says the page loaded first, then its calls are answered by
  // the program (never by the page's samples).
  await waitFor(() => sent.length > 0, 'the page-loaded message')
  assert.deepEqual(sent[0], { type: 'page-loaded' })
  const answered = await waitFor(
    () => sent.find((m) => typeof m.method === 'string' && received.some((r) => r.id === m.id)),
    'a call answered through the bridge',
  )
  const answer = received.find((r) => r.id === answered.id)
  assert.ok('result' in answer || typeof answer.error === 'string', JSON.stringify(answer))

  // A shell call from the page's own origin, allowed by its CSP.
  const toggled = await shellCall(page, 'WindowToggleMaximise')
  assert.deepEqual(toggled, { id: 1, result: null })

  // Every load reports itself: the program runs its page-loaded step again.
  const domReadies = () => traceLines(join(home, 'trace')).filter((l) => l.startsWith('domReady')).length
  await waitFor(() => domReadies() >= 1, 'page-loaded')
  const before = domReadies()
  await page.reload()
  await waitFor(() => domReadies() > before, 'page-loaded after the reload')

  assert.deepEqual(cspViolations, [])
})

test('the launch code works once and a browser without the session is refused', async () => {
  // A second, fresh profile: a browser that never held the session.
  const { context: other } = await openBrowser(home, requests)
  try {
    const page = await other.newPage()
    const used = await page.goto(launchURL)
    assert.equal(used.status(), 403)
    const plain = await page.goto(`${origin}/`)
    assert.equal(plain.status(), 403)
    assert.equal(await page.locator('#app').count(), 0)
  } finally {
    await other.close()
  }
})

test('no request went anywhere but the program', () => {
  assert.ok(requests.length > 0)
  assert.deepEqual(foreignRequests(requests, origin), [])
})

test('SIGTERM ends the program after its shut-down', async () => {
  app.child.kill('SIGTERM')
  const { code, signal } = await app.exit
  assert.equal(signal, null, app.stderr.join(''))
  assert.equal(code, 0, app.stderr.join(''))
  assert.equal(traceLines(join(home, 'trace')).at(-1), 'shutdown: cancel process context')
})
