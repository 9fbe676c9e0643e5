// The hand-over of a desktop update against the real program: a copy of it
// inside an application bundle with a scripted updater, a loopback release
// channel that serves the newer desktop's archive in steps, and the settings
// page's update tab driven by clicks.

import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { startReleaseChannel } from './fixtures/release-channel.mjs'
import {
  foreignRequests,
  makeTempDir,
  openUpdateTab,
  program,
  removeDir,
  waitFor,
} from './harness.mjs'

const ZIP_BYTES = 2 * 1024 * 1024

/** The newer desktop's archive: a bundle holding a stand-in program. */
function desktopArchive(dir) {
  const macos = join(dir, 'zip', 'LarkSpindle.app', 'Contents', 'MacOS')
  mkdirSync(macos, { recursive: true })
  writeFileSync(join(macos, 'larkspindle-desktop'), randomBytes(ZIP_BYTES))
  chmodSync(join(macos, 'larkspindle-desktop'), 0o755)
  execFileSync('zip', ['-q', '-r', '-0', join(dir, 'update.zip'), 'LarkSpindle.app'], { cwd: join(dir, 'zip') })
  return readFileSync(join(dir, 'update.zip'))
}

let tmp
let home
let channel
let app
let context
let page
let bundle
let marker
let argsFile
let goFile
const requests = []

before(async () => {
  tmp = makeTempDir()
  home = makeTempDir()
  bundle = join(tmp, 'LarkSpindle.app')
  const exe = join(bundle, 'Contents', 'MacOS', 'larkspindle-desktop')
  mkdirSync(join(bundle, 'Contents', 'MacOS'), { recursive: true })
  copyFileSync(program, exe)
  chmodSync(exe, 0o755)
  // The updater records its arguments, outlives the program, and leaves its
  // marker once the test says so (after the program has gone), or after a minute.
  marker = join(tmp, 'updater-done')
  argsFile = join(tmp, 'updater-args')
  goFile = join(tmp, 'updater-go')
  const updaterDir = join(bundle, 'Contents', 'MacOS')
  mkdirSync(updaterDir, { recursive: true })
  writeFileSync(
    join(updaterDir, 'larkspindle-updater'),
    `#!/bin/sh\nprintf '%s\\n' "$@" > '${argsFile}'\necho updater started\n` +
      `i=0; while [ ! -f '${goFile}' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n` +
      `echo done > '${marker}'\n`,
  )
  chmodSync(join(updaterDir, 'larkspindle-updater'), 0o755)
  channel = await startReleaseChannel({ paddingBytes: 1024, desktopZip: desktopArchive(tmp) })
  channel.release()
  channel.release()
  ;({ app, context, page } = await openUpdateTab({ home, tmp, channelUrl: channel.url, requests, binary: exe }))
})

after(async () => {
  await context?.close()
  if (app?.alive()) await app.stop()
  await channel?.close()
  removeDir(tmp)
  removeDir(home)
})

describe('desktop update hand-over', () => {
  test('the check shows the newer version; the install shows progress, starts the updater and the program exits', async () => {
    await page.locator('[data-test="check-updates"]').click()
    const install = page.locator('[data-test="install-update"]')
    await install.waitFor()
    const firstRow = await page.locator('[data-test="update-table"] tbody tr').first().locator('td').allTextContents()
    assert.equal(firstRow[firstRow.length - 1].trim(), '新版本 99.0.0')
    assert.equal(await install.isDisabled(), false)

    // Every progress line the page shows until the program is gone.
    const lines = []
    let status = ''
    const watcher = (async () => {
      while (app.alive()) {
        try {
          const progress = page.locator('[data-test="update-progress"]')
          if ((await progress.count()) > 0) {
            const text = (await progress.textContent({ timeout: 200 })).trim()
            if (lines[lines.length - 1] !== text) lines.push(text)
          }
          const alert = page.locator('[data-test="update-status"]')
          if ((await alert.count()) > 0) status = (await alert.locator('.ls-alert-body').textContent({ timeout: 200 })).trim()
        } catch {
          // The page may be between renders.
        }
        await new Promise((r) => setTimeout(r, 20))
      }
    })()
    await install.click()
    const exited = await waitFor(async () => (app.alive() ? false : await app.exit), 'the program to exit', 30000)
    await watcher
    // The program quits by itself and cleanly, while the updater still runs.
    assert.deepEqual(exited, { code: 0, signal: null })
    assert.equal(existsSync(marker), false, 'the updater outlives the program')

    const total = '2.0 MB'
    const partial = lines.filter((l) => l.includes(` / ${total}`) && !l.includes(`${total} / ${total}`))
    assert.ok(partial.length >= 2, `a download seen in progress: ${JSON.stringify(lines)}`)
    assert.match(status, /^更新程序已启动，Desktop 将自动重启 · 99\.0\.0$/)

    writeFileSync(goFile, '')
    await waitFor(() => existsSync(marker), 'the updater to finish')
    const args = readFileSync(argsFile, 'utf8').trimEnd().split('\n')
    assert.equal(args[3], bundle)
    assert.equal(args[5], bundle)
  })

  test('no request went anywhere but the program', () => {
    assert.deepEqual(foreignRequests(requests, app.origin), [])
  })
})
