// The web UI's weight and first render against a hello-world Vue 3 app.
//
// The UI: the gzip size of all JS and CSS of the built UI (and of its first
// load alone: what index.html pulls in before any page is switched), and the
// time from navigation start until the install wizard's stage tabs are
// on screen, served by the real program with a temporary HOME. The yardstick:
// a hello-world Vue 3 app built in this run by the same Vite with the same
// options (the UI's vite.config.js), served from 127.0.0.1 by a plain static
// server, timed from navigation start until its one paragraph is on screen.
// "On screen" is the first frame holding the element once laid out and
// painted; when that frame started is printed too.
// Both in the same headless Debian chromium, loads alternating one by one;
// the figure is each side's median and the median of the per-pair ratios.
// Prints its figures against the goal (at most 1.7x, for the first frame and
// for the first contentful paint); fails nothing.
//
//   node bench/ui_first_render.mjs [pairs]

import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { dirname, extname, join, normalize, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { gzipSync } from 'node:zlib'
import {
  here,
  makeTempDir,
  openBrowser,
  removeDir,
  startProgram,
  writeDesktopSettings,
} from '../desktop-app/frontend-vue3/e2e/harness.mjs'

const RATIO_GOAL = 1.7
const pairs = Number(process.argv[2]) || 9
const uiDir = resolve(here, '..')

function assetFiles(dir) {
  const out = []
  for (const name of readdirSync(dir)) {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) out.push(...assetFiles(path))
    else if (/\.(js|css)$/.test(name)) out.push(path)
  }
  return out
}

// The UI the program carries: the build's copy, else the project's own dist/.
function distDir() {
  const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')
  const candidates = [process.env.LS_UI_DIST, join(root, 'build/desktop-app/ui-dist'), resolve(uiDir, 'dist')]
  return candidates.find((dir) => dir && existsSync(dir))
}

const gz = (path) => gzipSync(readFileSync(path), { level: 9 }).length

// All JS and CSS, and what index.html loads itself (its scripts, style
// sheets and module preloads) before anything is loaded on demand.
function gzipSizes(dist) {
  const files = assetFiles(dist)
  const total = files.reduce((sum, file) => sum + gz(file), 0)
  const html = readFileSync(join(dist, 'index.html'), 'utf8')
  const first = [...html.matchAll(/(?:src|href)="\.?\/?([^"]+\.(?:js|css))"/g)].map((m) => join(dist, m[1]))
  const firstTotal = first.reduce((sum, file) => sum + gz(file), 0)
  return { files: files.length, kb: total / 1024, firstFiles: first.length, firstKb: firstTotal / 1024 }
}

// A hello-world Vue 3 app (a single-file component, as the UI's are), built
// by the UI's own Vite and options into a temporary directory.
function buildHelloWorld(tmp) {
  const root = join(tmp, 'hello')
  mkdirSync(root)
  symlinkSync(join(uiDir, 'node_modules'), join(root, 'node_modules'))
  writeFileSync(
    join(root, 'index.html'),
    `<!doctype html>
<html lang="zh-CN">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>Hello</title>
  </head>
  <body>
    <div id="app"></div>
    <script type="module" src="/main.js"></script>
  </body>
</html>
`,
  )
  writeFileSync(join(root, 'main.js'), "import { createApp } from 'vue'\nimport App from './App.vue'\n\ncreateApp(App).mount('#app')\n")
  writeFileSync(join(root, 'App.vue'), '<template>\n  <p class="hello">Hello, world</p>\n</template>\n')
  execFileSync(join(uiDir, 'node_modules/.bin/vite'), ['build', root, '--config', join(uiDir, 'vite.config.js'), '--logLevel', 'warn'], {
    cwd: uiDir,
    stdio: ['ignore', 'ignore', 'inherit'],
  })
  return join(root, 'dist')
}

const contentTypes = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' }

// A plain static server for dir on 127.0.0.1.
async function serveStatic(dir) {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname))
    const file = join(dir, path === '/' ? 'index.html' : path)
    if (!file.startsWith(dir) || !existsSync(file) || statSync(file).isDirectory()) {
      res.writeHead(404).end()
      return
    }
    res.writeHead(200, { 'Content-Type': contentTypes[extname(file)] ?? 'application/octet-stream' })
    res.end(readFileSync(file))
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) }
}

// Notes in the page when the first frame holding an element matching
// selector starts (its animation-frame callbacks run before its style,
// layout and paint), and when that frame has been laid out and painted (a
// task posted from the frame runs once its rendering is done).
function watchFirstPaint(selector) {
  window.__lsFirstPaint = null
  window.__lsFrameStart = null
  const seen = () => {
    if (window.__lsFrameStart !== null || !document.querySelector(selector)) return false
    requestAnimationFrame(() => {
      window.__lsFrameStart = performance.now()
      const channel = new MessageChannel()
      channel.port1.onmessage = () => {
        window.__lsFirstPaint = performance.now()
      }
      channel.port2.postMessage(null)
    })
    return true
  }
  const observer = new MutationObserver(() => {
    if (seen()) observer.disconnect()
  })
  observer.observe(document, { childList: true, subtree: true })
}

async function timedLoad(context, url, selector) {
  const page = await context.newPage()
  await page.addInitScript(watchFirstPaint, selector)
  await page.goto(url)
  await page.waitForFunction(
    () => window.__lsFirstPaint !== null && performance.getEntriesByName('first-contentful-paint').length > 0,
  )
  const times = await page.evaluate(() => ({
    start: window.__lsFrameStart,
    painted: window.__lsFirstPaint,
    fcp: performance.getEntriesByName('first-contentful-paint')[0].startTime,
  }))
  await page.close()
  return times
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]
const range = (values) => `${Math.min(...values).toFixed(0)}-${Math.max(...values).toFixed(0)}`

async function firstRenders(helloDist) {
  const tmp = makeTempDir()
  const home = makeTempDir()
  writeDesktopSettings(home, { autoStartBackend: false })
  const app = await startProgram({ home, cwd: tmp })
  const hello = await serveStatic(helloDist)
  const { context } = await openBrowser(tmp)
  const ui = []
  const baseline = []
  try {
    // The launch opens the session; later loads reuse its cookie. One load
    // of each side first, not counted, warms the browser and both servers.
    // The session lives under its own path prefix, where the launch lands.
    const first = context.pages()[0] ?? (await context.newPage())
    await first.goto(app.launchURL)
    await first.waitForSelector('.ls-stage-tab')
    const appURL = first.url().replace(/[?#].*$/, '')
    await timedLoad(context, `${hello.origin}/`, '.hello')
    await timedLoad(context, appURL, '.ls-stage-tab')
    for (let i = 0; i < pairs; i++) {
      // Alternating which goes first, so that a drift weighs on both alike.
      if (i % 2 === 1) ui.push(await timedLoad(context, appURL, '.ls-stage-tab'))
      baseline.push(await timedLoad(context, `${hello.origin}/`, '.hello'))
      if (i % 2 === 0) ui.push(await timedLoad(context, appURL, '.ls-stage-tab'))
    }
  } finally {
    await context.close()
    await hello.close()
    await app.stop()
    removeDir(tmp)
    removeDir(home)
  }
  const side = (loads, key) => loads.map((t) => t[key])
  const ratios = (key) => ui.map((t, i) => t[key] / baseline[i][key])
  const figure = (key) => ({ ui: side(ui, key), baseline: side(baseline, key), ratios: ratios(key) })
  return { painted: figure('painted'), fcp: figure('fcp'), start: figure('start') }
}

const dist = distDir()
if (!dist) throw new Error('no built UI: build larkspindle-desktop first')
const size = gzipSizes(dist)
const work = makeTempDir('ls-ui-bench-')
try {
  const helloDist = buildHelloWorld(work)
  const helloSize = gzipSizes(helloDist)
  console.log(
    `ui gzip size: ${size.kb.toFixed(1)} KB over ${size.files} JS/CSS files; ` +
      `first load ${size.firstKb.toFixed(1)} KB over ${size.firstFiles} (hello world: ${helloSize.kb.toFixed(1)} KB)`,
  )
  const r = await firstRenders(helloDist)
  console.log(`ui first render (install wizard's stage tabs on screen), median of ${pairs} alternating loads each:`)
  for (const [key, what, goal] of [
    ['painted', 'first frame, laid out and painted', ` (goal <= ${RATIO_GOAL}x)`],
    ['fcp', 'first contentful paint', ` (goal <= ${RATIO_GOAL}x)`],
    ['start', 'first frame started (before its layout)', ''],
  ]) {
    const m = r[key]
    console.log(`  ${what}:`)
    console.log(`    hello-world Vue 3 app (baseline): ${median(m.baseline).toFixed(0)} ms (${range(m.baseline)})`)
    console.log(`    the UI served by the program:     ${median(m.ui).toFixed(0)} ms (${range(m.ui)})`)
    console.log(
      `    ratio: ${median(m.ratios).toFixed(2)}x${goal} (pairs ` +
        `${Math.min(...m.ratios).toFixed(2)}-${Math.max(...m.ratios).toFixed(2)})`,
    )
  }
} finally {
  removeDir(work)
}
