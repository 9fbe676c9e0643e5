// The session as the browser holds it: the browser face hands the browser a
// launch page of ours rather than the launch URL, the page then lives under
// the session's own secret base, and the session cookie goes nowhere else,
// not even to another port of the loopback address (browsers share cookies
// across ports).

import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import {
  makeTempDir,
  openBrowser,
  removeDir,
  SESSION_PAGE,
  shellCall,
  startProgram,
  waitFor,
  writeDesktopSettings,
} from './harness.mjs'

let home
let context
const programs = []

before(async () => {
  home = makeTempDir()
  writeDesktopSettings(home, { autoStartBackend: false, floatingWidgetEnabled: false })
  ;({ context } = await openBrowser(home))
})

after(async () => {
  await context?.close()
  for (const app of programs) if (app.alive()) app.child.kill('SIGKILL')
  removeDir(home)
})

async function start(options) {
  const app = await startProgram({ home, ...options })
  programs.push(app)
  return app
}

/** A server of someone else's on another loopback port: its page fetches itself; every Cookie header it receives is kept. */
async function startOtherServer() {
  const cookies = []
  const server = createServer((req, res) => {
    cookies.push({ path: req.url, cookie: req.headers.cookie ?? '' })
    if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' })
      res.end('<!doctype html><title>other</title><script>fetch("/self").then(() => { document.title = "fetched" })</script>')
    } else {
      res.writeHead(200, { 'Content-Type': 'text/plain' })
      res.end('ok')
    }
  })
  await new Promise((resolveListen) => server.listen(0, '127.0.0.1', resolveListen))
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    cookies,
    close: () =>
      new Promise((resolveClose) => {
        server.close(resolveClose)
        server.closeAllConnections()
      }),
  }
}

test('the browser is handed a launch page that leads to the UI and is gone once used', async () => {
  // The desktop's opener, scripted: it records what it is handed and opens nothing.
  const bin = join(home, 'bin')
  mkdirSync(bin)
  const opened = join(home, 'opened')
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" > "${opened}"\n`)
  chmodSync(join(bin, 'xdg-open'), 0o755)
  const app = await start({ face: '--ui=browser', env: { PATH: bin } })

  const target = await waitFor(() => {
    const text = existsSync(opened) ? readFileSync(opened, 'utf8') : ''
    return text.endsWith('\n') && text.trim()
  }, 'the opener')
  assert.match(target, /^file:\/\//)
  assert.ok(!target.includes('launch='), target)
  const page = fileURLToPath(target)
  assert.ok(readFileSync(page, 'utf8').includes(app.launchURL))

  const tab = await context.newPage()
  await tab.goto(target)
  await waitFor(() => SESSION_PAGE.test(tab.url()), 'the session page')
  await waitFor(async () => (await tab.locator('#app').innerHTML()).length > 0, 'the UI to render')
  assert.deepEqual(await shellCall(tab, 'WindowToggleMaximise'), { id: 1, result: null })
  assert.equal(existsSync(page), false)
})

test('the session cookie reaches no other port, and the page works after a reload', async () => {
  const app = await start()
  const tab = await context.newPage()
  await tab.goto(app.launchURL)
  assert.match(tab.url(), SESSION_PAGE)
  const sessionPage = tab.url()

  const other = await startOtherServer()
  try {
    const visit = await context.newPage()
    await visit.goto(other.url)
    await waitFor(async () => (await visit.title()) === 'fetched', 'the other page to fetch itself')
    assert.ok(other.cookies.some((c) => c.path === '/self'), JSON.stringify(other.cookies))
    for (const { path, cookie } of other.cookies) {
      assert.ok(!cookie.includes('larkspindle_session'), `${path} received ${cookie}`)
    }
    await visit.close()
  } finally {
    await other.close()
  }

  await tab.reload()
  assert.equal(tab.url(), sessionPage)
  assert.equal(await tab.locator('meta[name="larkspindle-shell"]').getAttribute('content'), '1')
  await waitFor(async () => (await tab.locator('#app').innerHTML()).length > 0, 'the UI to render after the reload')
  assert.deepEqual(await shellCall(tab, 'WindowToggleMaximise'), { id: 1, result: null })
  // The page took its socket secret out of the document into its memory.
  assert.equal(await tab.locator('meta[name="larkspindle-socket"]').count(), 0)
})

test('the cookie alone does not open the socket: the page secret must come with it', async () => {
  const app = await start()
  const tab = await context.newPage()
  await tab.goto(app.launchURL)
  assert.match(tab.url(), SESSION_PAGE)
  for (const protocols of [[], ['larkspindle'], ['larkspindle', 'larkspindle.secret.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA']]) {
    await assert.rejects(shellCall(tab, 'WindowToggleMaximise', [], { protocols }), /websocket failed/, JSON.stringify(protocols))
  }
  assert.deepEqual(await shellCall(tab, 'WindowToggleMaximise'), { id: 1, result: null })
})
