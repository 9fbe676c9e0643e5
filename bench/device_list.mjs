// The install wizard's device choice with many devices: the real program
// over the scripted adb, which lists `count` devices (1,000 by default) from
// the start, its page in headless Debian chromium. Each round opens the
// page, walks to the connect stage, and times from the click that shows it
// until the device choices are on screen; it counts the page's elements and
// the drawn choices then, and the longest main-thread task of that span
// (PerformanceObserver "longtask"; 0 when none took 50 ms). A round with 2
// devices is the yardstick. Prints each side's median; fails nothing.
//
//   node bench/device_list.mjs [rounds] [devices]

import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import {
  addWatchPackage,
  fakeAdbDir,
  freePort,
  makeAppRoot,
  makeCodexHome,
  makeTempDir,
  openBrowser,
  removeDir,
  seedPageStart,
  serviceBinary,
  startProgram,
  waitFor,
  waitForPassesEnded,
  writeDesktopSettings,
} from '../desktop-app/frontend-vue3/e2e/harness.mjs'

const rounds = Number(process.argv[2]) || 5
const many = Number(process.argv[3]) || 1000

function deviceLines(n) {
  const out = []
  for (let i = 1; i <= n; i++) {
    const host = `10.${(i >> 8) & 255}.${i & 255}.${(i % 200) + 1}`
    out.push(`${host}:${40000 + (i % 20000)} device product:watch${i} model:Watch_${i} device:arm64-v8a transport_id:${i}`)
  }
  return out
}

async function once(count) {
  const tmp = makeTempDir('ls-bench-devices-')
  const home = makeTempDir('ls-bench-devices-home-')
  makeCodexHome(home)
  writeDesktopSettings(home, { autoStartBackend: false })
  writeFileSync(join(fakeAdbDir(home), 'devices'), `${deviceLines(count).join('\n')}\n`)
  const appRoot = makeAppRoot(tmp, serviceBinary)
  addWatchPackage(appRoot)
  const port = await freePort()
  const app = await startProgram({ home, cwd: appRoot, env: { LARKSPINDLE_MANAGED_TUNNEL_API_BASE: 'http://127.0.0.1:9' } })
  const { context } = await openBrowser(tmp)
  try {
    await seedPageStart(context, port)
    await context.addInitScript(() => {
      window.__lsLongTasks = []
      try {
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) window.__lsLongTasks.push({ start: e.startTime, duration: e.duration })
        }).observe({ type: 'longtask', buffered: true })
      } catch {
        // No long-task timing in this browser: the longest task reads 0.
      }
    })
    const page = await context.newPage()
    await page.goto(app.launchURL)
    await waitForPassesEnded(page, 1)
    await waitFor(async () => (await page.locator('.ls-check-mark.is-ok').count()) === 3, 'three ready items', 30000)
    await page.locator('[data-test="toggle-all"]').click()
    // From the click that shows the connect stage to its choices on screen
    // (the frame after they are in the document).
    const t0 = await page.evaluate(() => performance.now())
    await page.locator('[data-test="primary"]').click()
    await page.locator('[data-test="device-choice"]').first().waitFor({ timeout: 30000 })
    const shown = await page.evaluate(
      () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now())))),
    )
    const figures = await page.evaluate((start) => {
      const tasks = (window.__lsLongTasks || []).filter((t) => t.start + t.duration >= start)
      return {
        nodes: document.getElementsByTagName('*').length,
        drawn: document.querySelectorAll('[data-test="device-choice"]').length,
        longest: tasks.reduce((m, t) => Math.max(m, t.duration), 0),
      }
    }, t0)
    return { ms: shown - t0, ...figures }
  } finally {
    await context.close()
    await app.stop()
    removeDir(tmp)
    removeDir(home)
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : NaN
}

const sides = { [many]: [], 2: [] }
for (let i = -1; i < rounds; i++) {
  // The first round warms up; the two sides alternate.
  for (const count of [many, 2]) {
    const r = await once(count)
    if (i >= 0) sides[count].push(r)
  }
}
for (const count of [many, 2]) {
  const rs = sides[count]
  console.log(
    `${String(count).padStart(5)} devices: connect stage on screen ${median(rs.map((r) => r.ms)).toFixed(0)} ms ` +
      `(${rs.map((r) => r.ms.toFixed(0)).join(', ')}), longest task ${median(rs.map((r) => r.longest)).toFixed(0)} ms, ` +
      `${median(rs.map((r) => r.nodes))} elements in the page, ${median(rs.map((r) => r.drawn))} choices drawn`,
  )
}
