// Starts the real larkspindle-desktop with a temporary HOME, opens its launch
// line in Debian's chromium (never a downloaded browser) and drives the page.
// Every request the browser makes must go to the program's own address.

import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = dirname(fileURLToPath(import.meta.url))
const program = process.env.LS_DESKTOP_BIN || resolve(here, '../../../build/bin/larkspindle-desktop')
const browserPath = process.env.LS_CHROMIUM || '/usr/bin/chromium'

const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

let home
let child
let exit
let launchURL
let origin
let context
const stderr = []
const requests = []
const cspViolations = []

function waitFor(cond, what, timeoutMs = 20000) {
  return new Promise((resolvePromise, reject) => {
    const started = Date.now()
    const tick = async () => {
      let value
      try {
        value = await cond()
      } catch (err) {
        return reject(err)
      }
      if (value) return resolvePromise(value)
      if (Date.now() - started > timeoutMs) return reject(new Error(`timed out waiting for ${what}`))
      setTimeout(tick, 10)
    }
    tick()
  })
}

function traceLines() {
  const file = join(home, 'trace')
  if (!existsSync(file)) return []
  return readFileSync(file, 'utf8').split('\n').filter(Boolean)
}

before(async () => {
  assert.ok(existsSync(program), `built program missing: ${program}`)
  home = mkdtempSync(join(tmpdir(), 'ls-e2e-'))
  child = spawn(program, ['--no-browser', '--ui-port', '0'], {
    env: {
      ...process.env,
      HOME: home,
      LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL: 'http://127.0.0.1:9/channel.json',
      LARKSPINDLE_LIFECYCLE_TRACE: join(home, 'trace'),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  exit = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })))
  let out = ''
  child.stdout.on('data', (d) => {
    out += d
  })
  child.stderr.on('data', (d) => stderr.push(String(d)))
  const line = await waitFor(() => out.split('\n').find((l) => l.startsWith('LarkSpindle UI: ')), 'the launch line')
  launchURL = line.slice('LarkSpindle UI: '.length).trim()
  origin = new URL(launchURL).origin

  context = await chromium.launchPersistentContext(mkdtempSync(join(home, 'profile-')), {
    executablePath: browserPath,
    headless: true,
    args: chromiumArgs,
  })
  context.on('request', (req) => requests.push(req.url()))
  context.on('console', (msg) => {
    if (/Content Security Policy/i.test(msg.text())) cspViolations.push(msg.text())
  })
})

after(async () => {
  await context?.close()
  if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL')
  if (home) rmSync(home, { recursive: true, force: true })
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
  assert.equal(page.url(), `${origin}/`)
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
  const toggled = await page.evaluate(
    () =>
      new Promise((resolveAnswer, reject) => {
        const ws = new WebSocket(`ws://${location.host}/__shell/ws`)
        ws.onopen = () => ws.send(JSON.stringify({ id: 1, method: 'WindowToggleMaximise', args: [] }))
        ws.onmessage = (ev) => {
          resolveAnswer(JSON.parse(ev.data))
          ws.close()
        }
        ws.onerror = () => reject(new Error('websocket failed'))
      }),
  )
  assert.deepEqual(toggled, { id: 1, result: null })

  // Every load reports itself: the program runs its page-loaded step again.
  const domReadies = () => traceLines().filter((l) => l.startsWith('domReady')).length
  await waitFor(() => domReadies() >= 1, 'page-loaded')
  const before = domReadies()
  await page.reload()
  await waitFor(() => domReadies() > before, 'page-loaded after the reload')

  assert.deepEqual(cspViolations, [])
})

test('the launch code works once and a browser without the session is refused', async () => {
  // A second, fresh profile: a browser that never held the session.
  const other = await chromium.launchPersistentContext(mkdtempSync(join(home, 'profile-')), {
    executablePath: browserPath,
    headless: true,
    args: chromiumArgs,
  })
  other.on('request', (req) => requests.push(req.url()))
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
  const foreign = requests.filter((u) => !u.startsWith(`${origin}/`) && !u.startsWith(`ws://${new URL(origin).host}/`))
  assert.deepEqual(foreign, [])
})

test('SIGTERM ends the program after its shut-down', async () => {
  child.kill('SIGTERM')
  const { code, signal } = await exit
  assert.equal(signal, null, stderr.join(''))
  assert.equal(code, 0, stderr.join(''))
  assert.equal(traceLines().at(-1), 'shutdown: cancel process context')
})
