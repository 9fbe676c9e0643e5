// The hand-over of a desktop update against the real program: a copy of it
// in an install tree of its own with a scripted updater beside it, a loopback
// release channel that serves the newer desktop's tree (a tar.gz) in steps,
// and the settings page's update tab driven by clicks.

import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { basename, dirname, join } from 'node:path'
import { DESKTOP_ARTIFACT, DESKTOP_VERSION, startReleaseChannel } from './fixtures/release-channel.mjs'
import {
  artifactPath,
  flagValue,
  foreignRequests,
  makeTempDir,
  openUpdateTab,
  PLATFORM,
  program,
  removeDir,
  waitFor,
} from './harness.mjs'

const PROGRAM_BYTES = 2 * 1024 * 1024
const TREE_FILES = 'lib/larkspindle/tree-files.txt'

/** Writes files (relative path → content) under root, programs (under bin/) executable, and the tree's file list. */
function writeTree(root, files) {
  const all = { ...files, [TREE_FILES]: '' }
  all[TREE_FILES] = `${Object.keys(all).sort().join('\n')}\n`
  for (const [rel, content] of Object.entries(all)) {
    mkdirSync(dirname(join(root, rel)), { recursive: true })
    writeFileSync(join(root, rel), content)
    if (rel.startsWith('bin/')) chmodSync(join(root, rel), 0o755)
  }
}

/** The newer desktop's install tree, packed under a top directory as the channel offers it. */
function desktopArchive(dir, newProgram) {
  const top = `larkspindle-desktop-${DESKTOP_VERSION}-${PLATFORM}`
  writeTree(join(dir, 'new', top), { 'bin/larkspindle-desktop': newProgram })
  execFileSync('tar', ['-czf', join(dir, 'update.tar.gz'), '-C', join(dir, 'new'), top])
  return readFileSync(join(dir, 'update.tar.gz'))
}

let tmp
let home
let channel
let app
let context
let page
let tree
let exe
let newProgram
let marker
let argsFile
let goFile
const requests = []

before(async () => {
  tmp = makeTempDir()
  home = makeTempDir()
  // A user's install: the program, the updater beside it and the file list.
  // The updater records how it was started, outlives the program, and leaves
  // its marker once the test says so (after the program has gone), or after
  // a minute.
  tree = join(tmp, 'opt', 'larkspindle')
  exe = join(tree, 'bin', 'larkspindle-desktop')
  marker = join(tmp, 'updater-done')
  argsFile = join(tmp, 'updater-args')
  goFile = join(tmp, 'updater-go')
  // The program is two files: the first stage and the desktop program it becomes.
  writeTree(tree, {
    'bin/larkspindle-desktop': '',
    'bin/larkspindle-desktop-main': '',
    'bin/larkspindle-updater':
      `#!/bin/sh\nprintf '%s\\n' "$0" "$@" > '${argsFile}'\necho updater started\n` +
      `i=0; while [ ! -f '${goFile}' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n` +
      `echo done > '${marker}'\n`,
  })
  copyFileSync(program, exe)
  copyFileSync(`${program}-main`, `${exe}-main`)
  newProgram = randomBytes(PROGRAM_BYTES)
  channel = await startReleaseChannel({ paddingBytes: 1024, desktopArchive: desktopArchive(tmp, newProgram) })
  channel.release()
  channel.release()
  ;({ app, context, page } = await openUpdateTab({ home, tmp, channelUrl: channel.url, requests, binary: exe }))
})

after(async () => {
  await context?.close()
  if (app?.alive()) await app.stop()
  // The updater ends within a minute whatever happened.
  writeFileSync(goFile, '')
  if (existsSync(argsFile)) await waitFor(() => existsSync(marker), 'the updater to end').catch(() => {})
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
    assert.equal(firstRow[firstRow.length - 1].trim(), `新版本 ${DESKTOP_VERSION}`)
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
    assert.equal(status, `更新程序已启动，Desktop 将自动重启 · ${DESKTOP_VERSION}`)
    await page.screenshot({ path: artifactPath('settings-updates-handed-over-dark.png'), fullPage: true })

    writeFileSync(goFile, '')
    await waitFor(() => existsSync(marker), 'the updater to finish')
    const [updater, ...args] = readFileSync(argsFile, 'utf8').trimEnd().split('\n')
    // A copy of the updater beside the program runs, from outside the tree it replaces.
    assert.match(basename(updater), /^larkspindle-updater-/)
    assert.equal(readFileSync(updater, 'utf8'), readFileSync(join(tree, 'bin', 'larkspindle-updater'), 'utf8'))
    assert.ok(!updater.startsWith(`${tree}/`), updater)
    // It gets the unpacked tree beside the installed one, which it is to
    // replace and start again as the program was started.
    assert.equal(flagValue(args, '--target'), tree)
    assert.equal(flagValue(args, '--launch'), exe)
    assert.equal(flagValue(args, '--backup-root'), dirname(tree))
    assert.equal(flagValue(args, '--version'), DESKTOP_VERSION)
    assert.equal(flagValue(args, '--artifact'), DESKTOP_ARTIFACT)
    assert.deepEqual(args.slice(args.indexOf('--') + 1), ['--no-browser', '--ui-port', '0'])
    const source = flagValue(args, '--source')
    assert.equal(dirname(source), dirname(tree))
    assert.ok(readFileSync(join(source, 'bin', 'larkspindle-desktop')).equals(newProgram), 'the new program unpacked')
    assert.ok(existsSync(join(source, TREE_FILES)))
    // Beside the installed tree only the unpacked one; the installed program
    // is left for the updater to replace.
    assert.deepEqual(readdirSync(dirname(tree)).sort(), [basename(source), 'larkspindle'].sort())
    assert.ok(readFileSync(exe).equals(readFileSync(program)), 'the installed program untouched')
  })

  test('no request went anywhere but the program', () => {
    assert.deepEqual(foreignRequests(requests, app.origin), [])
  })
})
