// The web UI's weight and first render: the gzip size of all JS and CSS of the
// built UI, and the time from navigation start until the install wizard's
// stage tabs are painted, in headless Debian chromium against the real
// program with a temporary HOME (median of several loads). Prints its
// figures against the targets (150 KB, 300 ms); fails nothing.
//
//   node bench/ui_first_render.mjs [loads]

import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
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

const SIZE_TARGET_KB = 150
const RENDER_TARGET_MS = 300
const loads = Number(process.argv[2]) || 7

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
  const candidates = [process.env.LS_UI_DIST, join(root, 'build/desktop-app/ui-dist'), resolve(here, '../dist')]
  return candidates.find((dir) => dir && existsSync(dir))
}

function gzipSize() {
  const dist = distDir()
  if (!dist) throw new Error('no built UI: build larkspindle-desktop first')
  const files = assetFiles(dist)
  let total = 0
  for (const file of files) total += gzipSync(readFileSync(file), { level: 9 }).length
  return { files: files.length, kb: total / 1024 }
}

// Notes in the page the moment the stage tabs are first painted.
function watchStageTabs() {
  window.__lsFirstTabs = null
  const seen = () => {
    if (window.__lsFirstTabs !== null || !document.querySelector('.ls-stage-tab')) return false
    requestAnimationFrame(() => {
      if (window.__lsFirstTabs === null) window.__lsFirstTabs = performance.now()
    })
    return true
  }
  const observer = new MutationObserver(() => {
    if (seen()) observer.disconnect()
  })
  observer.observe(document, { childList: true, subtree: true })
}

async function firstRender() {
  const tmp = makeTempDir()
  const home = makeTempDir()
  writeDesktopSettings(home, { autoStartBackend: false })
  const app = await startProgram({ home, cwd: tmp })
  const { context } = await openBrowser(tmp)
  const times = []
  try {
    await context.addInitScript(watchStageTabs)
    const first = context.pages()[0] ?? (await context.newPage())
    // The launch opens the session; later loads reuse its cookie.
    await first.goto(app.launchURL)
    await first.waitForFunction(() => window.__lsFirstTabs !== null)
    for (let i = 0; i < loads; i++) {
      const page = await context.newPage()
      await page.goto(`${app.origin}/`)
      await page.waitForFunction(() => window.__lsFirstTabs !== null)
      times.push(await page.evaluate(() => window.__lsFirstTabs))
      await page.close()
    }
  } finally {
    await context.close()
    await app.stop()
    removeDir(tmp)
    removeDir(home)
  }
  times.sort((a, b) => a - b)
  return { times, median: times[Math.floor(times.length / 2)] }
}

const size = gzipSize()
console.log(`ui gzip size: ${size.kb.toFixed(1)} KB over ${size.files} JS/CSS files (target <= ${SIZE_TARGET_KB} KB)`)
const render = await firstRender()
console.log(
  `ui first render to stage tabs: median ${render.median.toFixed(0)} ms over ${render.times.length} loads ` +
    `(min ${render.times[0].toFixed(0)}, max ${render.times.at(-1).toFixed(0)}; target <= ${RENDER_TARGET_MS} ms)`,
)
