// Shared pieces of the end-to-end suites: starting the real larkspindle-desktop
// with a temporary HOME, reading its launch line, opening it in Debian's
// chromium (never a downloaded browser), recording what the browser asks for,
// waiting by polling, and small helpers around the local service.

import { spawn } from 'node:child_process'
import {
  chmodSync,
  copyFileSync,
  existsSync,
  linkSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs'
import { createServer } from 'node:net'
import { createServer as createHttpServer, request as httpRequest } from 'node:http'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

export const here = dirname(fileURLToPath(import.meta.url))
export const program = process.env.LS_DESKTOP_BIN || resolve(here, '../../../build/bin/larkspindle-desktop')
// The local service is built next to the desktop program.
export const serviceBinary = join(dirname(program), 'larkspindle')
export const browserPath = process.env.LS_CHROMIUM || '/usr/bin/chromium'
export const artifactsDir = process.env.LS_E2E_ARTIFACTS || join(here, 'artifacts')
// The desktop program's project file; a directory holding it is an application root.
const projectFile = resolve(here, '../../larkspindle-desktop.json')

// The program's platform: its key in the release channel and the runtime
// manifest, and the directory its platform's programs lie in.
// The platform the program under test was built for (its release-channel
// key and the directory of its tools under a resource root): Node's own
// architecture names the machine both run on.
export const PLATFORM = `linux-${process.arch === 'arm64' ? 'arm64' : 'amd64'}`

// Nothing outside this machine: the runtime manifest points at the discard
// port of the loopback address.
export const DEAD_MANIFEST_URL = 'http://127.0.0.1:9/channel.json'

export const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

/** Polls cond (may be async) every 10 ms until it gives a truthy value, which is returned. */
export function waitFor(cond, what, timeoutMs = 20000) {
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

/** A fresh temporary directory (the HOME of one program run, and what goes with it). */
export function makeTempDir(prefix = 'ls-e2e-') {
  return mkdtempSync(join(tmpdir(), prefix))
}

/** The desktop configuration directory under a HOME (the XDG default), created. */
export function desktopConfigDir(home) {
  const dir = join(home, '.config', 'larkspindle')
  mkdirSync(dir, { recursive: true })
  return dir
}

/** The program's state directory under a HOME (logs, diagnostics), not created. */
export function desktopStateDir(home) {
  return join(home, '.local', 'state', 'larkspindle')
}

/** The runtime directory of downloaded resources under a HOME, created. */
export function desktopRuntimeDir(home) {
  const dir = join(home, '.local', 'share', 'larkspindle', 'runtime')
  mkdirSync(dir, { recursive: true })
  return dir
}

/** Writes desktop-settings.json under the HOME. */
export function writeDesktopSettings(home, settings) {
  writeFileSync(join(desktopConfigDir(home), 'desktop-settings.json'), `${JSON.stringify(settings, null, 2)}\n`)
}

// What the program's scripted stand-ins may run: shell utilities, none of
// which the program itself looks for.
const SCRIPT_TOOLS = [
  'sh', 'bash', 'cat', 'mkdir', 'mv', 'rm', 'rmdir', 'cp', 'ln', 'touch', 'chmod', 'date', 'sleep', 'printf', 'echo',
  'env', 'dirname', 'basename', 'readlink', 'mktemp', 'ls', 'sed', 'grep', 'awk', 'tr', 'head', 'tail', 'cut', 'sort',
  'uniq', 'wc', 'tee', 'true', 'false', 'test', 'expr', 'seq', 'od', 'find', 'xargs', 'kill', 'id', 'stat',
]
const SYSTEM_DIRS = ['/usr/bin', '/bin', '/usr/sbin', '/sbin']
let toolsParent = null

/**
 * A directory to be the whole PATH of the program: links to the script tools
 * and the named system programs (from /usr/bin, /bin, /usr/sbin and /sbin
 * only, never from this PATH or /usr/local), and `node` (the one running
 * these tests, for scripted stand-ins written in JavaScript). The users of
 * the program have adb, cloudflared and go installed, often a second copy of
 * the program too: none of them answers from here. Removed when the test
 * file's process ends.
 */
export function toolDir(tools = []) {
  if (!toolsParent) {
    toolsParent = mkdtempSync(join(tmpdir(), 'ls-e2e-tools-'))
    const parent = toolsParent
    process.once('exit', () => rmSync(parent, { recursive: true, force: true }))
  }
  const dir = mkdtempSync(join(toolsParent, 'bin-'))
  for (const name of [...SCRIPT_TOOLS, ...tools]) {
    const found = SYSTEM_DIRS.map((d) => join(d, name)).find((p) => {
      try {
        return statSync(p).isFile()
      } catch {
        return false
      }
    })
    if (found) symlinkSync(found, join(dir, name))
    else if (tools.includes(name)) throw new Error(`no system program ${name} in ${SYSTEM_DIRS.join(', ')}`)
  }
  symlinkSync(process.execPath, join(dir, 'node'))
  return dir
}

/** The directory of the scripted adb under a HOME, created; its world files lie there (see fixtures/fake-adb.sh). */
export function fakeAdbDir(home) {
  const dir = join(desktopRuntimeDir(home), 'platform-tools', PLATFORM)
  mkdirSync(dir, { recursive: true })
  return dir
}

/**
 * Puts the scripted adb where the program looks first (the runtime directory
 * under the HOME), unless the test placed one there already.
 */
export function installFakeAdb(home) {
  const dir = fakeAdbDir(home)
  // The program runs it from its descriptor, where $0 is /dev/fd/N: its
  // directory is written into the copy.
  if (!existsSync(join(dir, 'adb'))) {
    const text = readFileSync(join(here, 'fixtures', 'fake-adb.sh'), 'utf8').replace('dir=$(dirname "$0")', `dir='${dir}'`)
    writeFileSync(join(dir, 'adb'), text, { mode: 0o755 })
  }
}

/** A Codex home that counts as found: auth.json and sessions under ~/.codex. */
export function makeCodexHome(home) {
  const codex = join(home, '.codex')
  mkdirSync(join(codex, 'sessions'), { recursive: true })
  writeFileSync(join(codex, 'auth.json'), '{}\n')
  return codex
}

/**
 * An application root of its own: a directory holding the project file, with
 * the given service executable where a shipped bundle keeps it
 * (bundled/larkspindle/<platform>/larkspindle, a script that runs it). Started
 * with this directory as its working directory, the program finds that
 * service and no other.
 */
export function makeAppRoot(parent, service) {
  const root = join(parent, 'app')
  const dir = join(root, 'bundled', 'larkspindle', PLATFORM)
  mkdirSync(dir, { recursive: true })
  copyFileSync(projectFile, join(root, 'larkspindle-desktop.json'))
  // Nothing below a root is reached through a link: a small script that
  // runs the service stands in its place.
  writeFileSync(join(dir, 'larkspindle'), `#!/bin/sh\nexec '${service}' "$@"\n`, { mode: 0o755 })
  return root
}

/**
 * A copy of the program in a directory of its own under parent (a hard link
 * where the file system allows): the program takes its own service from
 * beside itself first, so a run that must use another service (a scripted
 * one in an application root) runs this copy, which has none beside it.
 */
export function programCopy(parent) {
  const dir = join(parent, 'program')
  mkdirSync(dir, { recursive: true })
  const copy = join(dir, 'larkspindle-desktop')
  // The program is two files: the first stage and the desktop program it becomes.
  for (const suffix of ['', '-main']) {
    try {
      linkSync(program + suffix, copy + suffix)
    } catch {
      copyFileSync(program + suffix, copy + suffix)
      chmodSync(copy + suffix, 0o755)
    }
  }
  return copy
}

// The watch package a shipped bundle carries: its bytes only count for the
// digest; its version comes from the build's metadata beside it.
export const WATCH_PACKAGE_NAME = 'larkspindle-watch-release.apk'

/** Puts a watch package into the application root's shipped bundle; returns its path. */
export function addWatchPackage(appRoot) {
  const dir = join(appRoot, 'bundled', 'watch-apk')
  mkdirSync(dir, { recursive: true })
  writeFileSync(join(dir, WATCH_PACKAGE_NAME), 'a stand-in for the watch package\n')
  writeFileSync(
    join(dir, 'output-metadata.json'),
    `${JSON.stringify({ elements: [{ outputFile: WATCH_PACKAGE_NAME, versionName: '1.4.0', versionCode: 140 }] }, null, 2)}\n`,
  )
  return join(dir, WATCH_PACKAGE_NAME)
}

/**
 * A search path of its own under dir, for a program that must find nothing of
 * the machine's (adb, cloudflared, go): links to the system tools named in
 * `tools`, and the scripts in `fakes` ({ name: body of a /bin/sh script }).
 */
export function privateSearchPath(dir, { tools = [], fakes = {} } = {}) {
  const bin = join(dir, 'bin')
  mkdirSync(bin, { recursive: true })
  for (const tool of tools) {
    const found = ['/usr/bin', '/bin'].map((d) => join(d, tool)).find((p) => existsSync(p))
    if (!found) throw new Error(`system tool missing: ${tool}`)
    symlinkSync(found, join(bin, tool))
  }
  for (const [name, body] of Object.entries(fakes)) {
    writeFileSync(join(bin, name), `#!/bin/sh\n${body}`)
    chmodSync(join(bin, name), 0o755)
  }
  return bin
}

/** A TCP port that was free on all addresses a moment ago. */
export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer()
    server.once('error', reject)
    server.listen(0, '0.0.0.0', () => {
      const { port } = server.address()
      server.close(() => resolvePort(port))
    })
  })
}

/** GET over loopback HTTP; resolves { status, body, json } or { error } when nothing answers. */
export function httpGet(url, timeoutMs = 2000) {
  return new Promise((resolveAnswer) => {
    const req = httpRequest(url, { method: 'GET', timeout: timeoutMs }, (res) => {
      let body = ''
      res.setEncoding('utf8')
      res.on('data', (chunk) => {
        body += chunk
      })
      res.on('end', () => {
        let json
        try {
          json = JSON.parse(body)
        } catch {
          json = undefined
        }
        resolveAnswer({ status: res.statusCode, body, json })
      })
    })
    req.on('timeout', () => req.destroy(new Error('timed out')))
    req.on('error', (err) => resolveAnswer({ error: err.code || err.message }))
    req.end()
  })
}

/**
 * An HTTP fixture on 127.0.0.1 at a free port. Every request is recorded as
 * { method, path, body } (body parsed as JSON when it is JSON) and answered by
 * fixture.answer(request), which the test may replace at any time and which
 * returns { status, body } (body sent as JSON).
 */
export async function startHttpFixture(answer = () => ({ status: 404, body: { ok: false } })) {
  const requests = []
  const fixture = { requests, answer, url: '' }
  const server = createHttpServer((req, res) => {
    let text = ''
    req.setEncoding('utf8')
    req.on('data', (chunk) => {
      text += chunk
    })
    req.on('end', () => {
      let body = text
      try {
        body = JSON.parse(text)
      } catch {
        // kept as text
      }
      const request = { method: req.method, path: req.url, body }
      requests.push(request)
      const { status = 200, body: reply = {} } = fixture.answer(request)
      res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' })
      res.end(JSON.stringify(reply))
    })
  })
  await new Promise((resolveListen, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', resolveListen)
  })
  fixture.url = `http://127.0.0.1:${server.address().port}`
  fixture.close = () =>
    new Promise((resolveClose) => {
      server.close(resolveClose)
      server.closeAllConnections()
    })
  return fixture
}

/** Command lines of the direct children of a process, as { pid, argv }. */
export function childProcesses(parentPid) {
  const out = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8')
      // The command name in parentheses may hold spaces; the fields follow its last ")".
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
      if (Number(fields[1]) !== parentPid || fields[0] === 'Z') continue
      const argv = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean)
      out.push({ pid: Number(name), argv })
    } catch {
      // gone meanwhile
    }
  }
  return out
}

/** The program's running local service processes (started with "serve"). */
export function serviceProcesses(programPid) {
  return childProcesses(programPid).filter((p) => p.argv.includes('serve'))
}

/** The value of a flag in an argument list ("--listen 0.0.0.0:1" or "--listen=0.0.0.0:1"). */
export function flagValue(argv, name) {
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === name) return argv[i + 1]
    if (argv[i].startsWith(`${name}=`)) return argv[i].slice(name.length + 1)
  }
  return undefined
}

/**
 * Starts the program with --no-browser --ui-port 0 and waits for its launch
 * line. Options: home (a temporary one by default), cwd, env (added to the
 * environment; its PATH, when given, replaces the program's own toolDir()),
 * trace (file for the lifecycle steps), fakeAdb (false: no scripted adb is
 * placed in the HOME, for a run whose release channel delivers it), binary
 * (a copy of the program to run instead), face (the flag that picks the face
 * instead of --no-browser).
 */
export async function startProgram({
  home = makeTempDir(),
  cwd,
  env = {},
  trace,
  fakeAdb = true,
  binary = program,
  face = '--no-browser',
} = {}) {
  if (!existsSync(binary)) throw new Error(`built program missing: ${binary}`)
  const childEnv = {
    ...process.env,
    PATH: env.PATH ?? toolDir(),
    HOME: home,
    LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL: DEAD_MANIFEST_URL,
    // No session bus (and so no keyring) unless the test gives one of its
    // own: the address is a socket that nothing listens on, and nothing can
    // fall back to the user's bus under XDG_RUNTIME_DIR.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, 'no-session-bus')}`,
    ...env,
  }
  if (!('XDG_RUNTIME_DIR' in env)) delete childEnv.XDG_RUNTIME_DIR
  // The program's directories are the XDG defaults under the temporary HOME.
  for (const name of ['XDG_CONFIG_HOME', 'XDG_STATE_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME']) {
    if (!(name in env)) delete childEnv[name]
  }
  delete childEnv.GNOME_KEYRING_CONTROL
  // The tests decide where Codex lives (under the temporary HOME).
  delete childEnv.CODEX_HOME
  // Only the scripted adb in the HOME can answer.
  delete childEnv.ANDROID_HOME
  delete childEnv.ANDROID_SDK_ROOT
  if (fakeAdb) installFakeAdb(home)
  delete childEnv.LARKSPINDLE_CONFIG
  if (trace) childEnv.LARKSPINDLE_LIFECYCLE_TRACE = trace
  const child = spawn(binary, [face, '--ui-port', '0'], {
    cwd: cwd ?? home,
    env: childEnv,
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  const exit = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })))
  const stderr = []
  let out = ''
  child.stdout.on('data', (d) => {
    out += d
  })
  child.stderr.on('data', (d) => stderr.push(String(d)))
  let exited = null
  exit.then((e) => {
    exited = e
  })
  const line = await waitFor(() => {
    if (exited) throw new Error(`program exited (${JSON.stringify(exited)}) before its launch line: ${stderr.join('')}`)
    return out.split('\n').find((l) => l.startsWith('LarkSpindle UI: '))
  }, 'the launch line')
  const launchURL = line.slice('LarkSpindle UI: '.length).trim()
  const origin = new URL(launchURL).origin
  return {
    child,
    home,
    launchURL,
    origin,
    exit,
    stderr,
    alive: () => child.exitCode === null && child.signalCode === null,
    /** SIGTERM, then the exit; SIGKILL if it has not ended after timeoutMs. */
    async stop(timeoutMs = 10000) {
      if (child.exitCode !== null || child.signalCode !== null) return exit
      child.kill('SIGTERM')
      const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs)
      const result = await exit
      clearTimeout(timer)
      return result
    },
  }
}

/** The lifecycle steps the program has traced into file so far, in order. */
export function traceLines(file) {
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : []
}

/** A browser with a fresh profile under dir; every request it makes is pushed to `requests`. */
export async function openBrowser(dir, requests = []) {
  const context = await chromium.launchPersistentContext(mkdtempSync(join(dir, 'profile-')), {
    executablePath: browserPath,
    headless: true,
    args: chromiumArgs,
    viewport: { width: 1320, height: 860 },
  })
  context.on('request', (req) => requests.push(req.url()))
  return { context, requests }
}

/** The requests that went anywhere but the program's own address. */
export function foreignRequests(requests, origin) {
  const host = new URL(origin).host
  return requests.filter((u) => !u.startsWith(`${origin}/`) && !u.startsWith(`ws://${host}/`))
}

/**
 * Records the bridge traffic of a page (before it navigates): `sent` and
 * `received` hold the parsed messages in order.
 */
export function recordBridge(page) {
  const sent = []
  const received = []
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => sent.push(JSON.parse(String(f.payload))))
    ws.on('framereceived', (f) => received.push(JSON.parse(String(f.payload))))
  })
  return {
    sent,
    received,
    /** Calls of one method the page sent, in order. */
    calls: (method) => sent.filter((m) => m.method === method),
    /** The answer to a call, or undefined while it is not answered. */
    answer: (call) => received.find((r) => r.id === call.id && !('event' in r)),
  }
}

/** The page's address once a launch has sent it to its session's base: /s/<prefix>/. */
export const SESSION_PAGE = /^http:\/\/127\.0\.0\.1:\d+\/s\/[A-Za-z0-9_-]{22,}\/$/

/**
 * One call through a WebSocket of the page's own (beside the page, same
 * session), opened as the page opens its own: with the socket secret that a
 * load of the page hands out (the page keeps its own copy to itself).
 * protocols: what the socket offers instead, to see it refused.
 */
export function shellCall(page, method, args = [], { protocols } = {}) {
  return page.evaluate(
    ([name, callArgs, offered]) =>
      new Promise((resolveAnswer, reject) => {
        const opened = offered
          ? Promise.resolve(offered)
          : fetch(location.href)
              .then((res) => res.text())
              .then((html) => {
                const secret = /<meta name="larkspindle-socket" content="([^"]+)">/.exec(html)?.[1]
                if (!secret) throw new Error('the page handed out no socket secret')
                return ['larkspindle', `larkspindle.secret.${secret}`]
              })
        opened.then((chosen) => {
          const ws = new WebSocket(new URL('__shell/ws', location.href).href.replace(/^http/, 'ws'), chosen)
          ws.onopen = () => ws.send(JSON.stringify({ id: 1, method: name, args: callArgs }))
          ws.onmessage = (ev) => {
            const message = JSON.parse(ev.data)
            if (message.id !== 1) return
            resolveAnswer(message)
            ws.close()
          }
          ws.onerror = () => reject(new Error('websocket failed'))
        }, reject)
      }),
    [method, args, protocols ?? null],
  )
}

/** Browser storage as a user who chose these values left it; applied before the page's scripts run. */
export async function seedLocalStorage(context, entries) {
  await context.addInitScript((items) => {
    try {
      for (const [key, value] of Object.entries(items)) {
        if (window.localStorage.getItem(key) === null) window.localStorage.setItem(key, value)
      }
    } catch {
      // A document without storage of its own (about:blank).
    }
  }, entries)
}

/**
 * The page's start as a user left it who starts the service from the page:
 * automatic start off, the LAN entry on `port`, and any `extra` storage
 * entries; health passes are followed (see watchHealthPasses).
 */
export async function seedPageStart(context, port, extra = {}) {
  await seedLocalStorage(context, {
    'larkspindle-settings-preferences': JSON.stringify({ autoStartBackend: false }),
    'larkspindle-install-network': JSON.stringify({ networkMode: 'lan', networkForm: { port: String(port) } }),
    ...extra,
  })
  await watchHealthPasses(context)
}

/**
 * Follows the top bar's refresh button in every page of the context: the
 * button is disabled exactly while a health pass runs, so each change counts
 * a pass that started or ended. At each start it notes whether the icon
 * spins and the button says it is busy; at each end whether the icon still
 * spins. Read with healthPasses(page).
 */
export async function watchHealthPasses(context) {
  await context.addInitScript(() => {
    const seen = { started: 0, ended: 0, spinningAtStart: 0, spinningAtEnd: 0 }
    window.__lsHealthPasses = seen
    let busy = false
    const check = () => {
      const button = document.querySelector('[data-test="refresh"]')
      if (!button || button.disabled === busy) return
      busy = button.disabled
      const spinning = button.querySelector('.is-spinning') !== null
      if (busy) {
        seen.started += 1
        if (spinning && button.getAttribute('aria-busy') === 'true') seen.spinningAtStart += 1
      } else {
        seen.ended += 1
        if (spinning) seen.spinningAtEnd += 1
      }
    }
    new MutationObserver(check).observe(document, { subtree: true, childList: true, attributes: true })
  })
}

export function healthPasses(page) {
  return page.evaluate(() => ({ ...window.__lsHealthPasses }))
}

/** Waits until at least `count` health passes of the page have ended; returns the counts. */
export function waitForPassesEnded(page, count, timeoutMs = 20000) {
  return waitFor(
    async () => {
      const seen = await healthPasses(page)
      return seen.ended >= count ? seen : null
    },
    `${count} health pass(es) to end`,
    timeoutMs,
  )
}

/** Where the run leaves screenshots; created. */
export function artifactPath(name) {
  mkdirSync(artifactsDir, { recursive: true })
  return join(artifactsDir, name)
}

export function removeDir(dir) {
  if (dir) rmSync(dir, { recursive: true, force: true })
}

/**
 * The program's page in a fresh browser, as a user left it who starts the
 * service from the page: automatic start off, the LAN entry on `port`. The
 * clipboard may be read and written, health passes are followed, and the
 * page's first pass has ended. Returns { context, page }.
 */
export async function openProgramPage(app, dir, port) {
  const { context } = await openBrowser(dir)
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin })
  await seedPageStart(context, port)
  const page = await context.newPage()
  await page.goto(app.launchURL)
  await waitForPassesEnded(page, 1)
  return { context, page }
}

/** Opens a page of the navigation by its id and waits until it shows. */
export async function showPage(page, id) {
  await page.locator(`.ls-nav-item[data-page="${id}"]`).click()
  await waitFor(async () => (await page.locator('main.ls-content').getAttribute('data-page')) === id, `the ${id} page`)
}

/** The page's theme ("dark" or "light"). */
export function themeOf(page) {
  return page.evaluate(() => document.documentElement.getAttribute('data-theme'))
}

/** Switches the page to `theme` with the top bar's button, unless it shows it already. */
export async function setTheme(page, theme) {
  if ((await themeOf(page)) !== theme) await page.locator('[data-test="theme"]').click()
  await waitFor(async () => (await themeOf(page)) === theme, `the ${theme} theme`)
}

/** Opens the notifications, waits until one reads `text` (spaces around it aside), and closes them. */
export async function waitForPanelNotice(page, text) {
  await page.locator('[data-test="bell"]').click()
  const details = () => page.locator('.ls-notification-detail').allTextContents()
  await waitFor(async () => (await details()).some((detail) => detail.trim() === text), `the notice "${text}"`)
  await page.locator('[data-test="close-notifications"]').click()
}

/** Opens the tab with this label and waits until the content holds marker. */
export async function showTab(page, label, marker) {
  await page.locator('.ls-tab', { hasText: label }).first().click()
  await page.locator('main.ls-content', { hasText: marker }).waitFor()
}

/**
 * Starts the program (or the copy at binary) on a release channel, with
 * automatic start and the widget off (env added to its environment), and
 * opens the settings page's update tab in a browser whose requests go to
 * requests. Returns { app, context, page }.
 */
export async function openUpdateTab({ home, tmp, channelUrl, requests, binary = program, env = {} }) {
  writeDesktopSettings(home, { autoStartBackend: false, floatingWidgetEnabled: false })
  const app = await startProgram({
    home,
    binary,
    cwd: makeAppRoot(tmp, serviceBinary),
    env: {
      LARKSPINDLE_RUNTIME_CHANNEL_MANIFEST_URL: channelUrl,
      LARKSPINDLE_MANAGED_TUNNEL_API_BASE: 'http://127.0.0.1:9',
      ...env,
    },
  })
  const { context } = await openBrowser(tmp, requests)
  const page = await context.newPage()
  await page.goto(app.launchURL)
  await page.locator('.ls-nav-item[data-page="settings"]').click()
  await page.locator('.ls-tab', { hasText: '更新' }).first().click()
  await page.locator('[data-test="check-updates"]').waitFor()
  return { app, context, page }
}
