// The settings page's update tab against the real program and a loopback
// release channel that names a newer desktop (with a tar.gz of its install
// tree for this platform), a newer watch app and a changelog feed: what
// "检查更新" finds, which release notes it shows, a copy that the package
// manager installed, and a channel that fails.

import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, realpathSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { startReleaseChannel } from './fixtures/release-channel.mjs'
import {
  artifactPath,
  foreignRequests,
  makeTempDir,
  openUpdateTab,
  program,
  removeDir,
  shellCall,
  toolDir,
  waitFor,
  waitForPanelNotice,
} from './harness.mjs'

// What the update tab says where it would offer the install of a copy that
// the package manager keeps.
const PACKAGE_MANAGED =
  '此 Desktop 由系统软件包管理器安装，不能自行替换；请通过软件包管理器（例如 sudo apt install 新版本的 .deb 软件包）更新到 99.0.0。'

let tmp
let home
let channel
let app
let context
let page
let packaged
const requests = []

const waitForNotice = (text) => waitForPanelNotice(page, text)

async function tableRows() {
  return page
    .locator('[data-test="update-table"] tbody tr')
    .evaluateAll((rows) => rows.map((row) => [...row.querySelectorAll('td')].map((cell) => cell.textContent.trim())))
}

before(async () => {
  tmp = makeTempDir()
  home = makeTempDir()
  channel = await startReleaseChannel()
  // The install tools' download is not what this suite looks at.
  channel.release()
  channel.release()
  // The package manager as the program asks it (dpkg-query --search <its
  // executable>): it owns the program written in `packaged` while that file
  // exists, with the desktop program its first stage becomes beside it, and
  // nothing else.
  const path = toolDir()
  packaged = join(tmp, 'packaged-path')
  writeFileSync(
    join(path, 'dpkg-query'),
    `#!/bin/sh
if [ "$1" = --search ] && [ -f '${packaged}' ] && { [ "$2" = "$(cat '${packaged}')" ] || [ "$2" = "$(cat '${packaged}')-main" ]; }; then
` +
      `  echo "larkspindle-desktop: $2"; exit 0
fi
` +
      `echo "dpkg-query: no path found matching pattern $2" >&2
exit 1
`,
  )
  chmodSync(join(path, 'dpkg-query'), 0o755)
  ;({ app, context, page } = await openUpdateTab({ home, tmp, channelUrl: channel.url, requests, env: { PATH: path } }))
})

after(async () => {
  await context?.close()
  if (app?.alive()) await app.stop()
  await channel?.close()
  removeDir(tmp)
  removeDir(home)
})

describe('update tab', () => {
  test('"检查更新" finds the newer desktop, offers its install and shows the desktop notes only', async () => {
    await page.locator('[data-test="check-updates"]').click()
    // No watch app is installed here, so only the desktop counts as an update.
    await waitForNotice('发现可用更新：Desktop 99.0.0。')
    const rows = await tableRows()
    assert.deepEqual(
      rows.map(([item, , outcome]) => [item, outcome]),
      [
        ['Desktop 当前版本', '新版本 99.0.0'],
        ['手表已安装版本', '已是最新版本'],
      ],
    )
    assert.equal(await page.locator('[data-test="install-update"]').isDisabled(), false)
    const notes = (await page.locator('[data-test="release-notes"] li').allTextContents()).map((text) => text.trim())
    assert.deepEqual(notes, ['桌面应用 检查更新时显示更新日志', '运行时依赖 安装工具下载更稳'])
    assert.match(await page.locator('[data-test="update-line"]').textContent(), /^e2e · .+ · 端到端测试通道$/)
    await page.screenshot({ path: artifactPath('settings-updates-found-dark.png'), fullPage: true })
  })

  test('a copy that the package manager installed shows the newer version and says to update it that way', async () => {
    writeFileSync(packaged, realpathSync(program))
    try {
      await page.locator('[data-test="check-updates"]').click()
      const message = page.getByText(PACKAGE_MANAGED, { exact: true })
      await message.waitFor()
      const rows = await tableRows()
      assert.deepEqual(rows[0].slice(-1), ['新版本 99.0.0'])
      assert.equal(await page.locator('[data-test="install-update"]').isDisabled(), true)
      await page.screenshot({ path: artifactPath('settings-updates-package-manager-dark.png'), fullPage: true })
      // Nor does the program install it when asked directly.
      const answer = await shellCall(page, 'InstallDesktopUpdate')
      assert.deepEqual(answer, { id: 1, error: PACKAGE_MANAGED })
    } finally {
      rmSync(packaged, { force: true })
    }
    // A copy of its own again: the install is offered.
    await page.locator('[data-test="check-updates"]').click()
    await waitFor(
      async () => !(await page.locator('[data-test="install-update"]').isDisabled()),
      'the install offered again',
    )
    assert.equal(await page.getByText(PACKAGE_MANAGED).count(), 0)
  })

  test('a channel that fails is reported, and the install is no longer offered', async () => {
    channel.channelStatus = 503
    await page.locator('[data-test="check-updates"]').click()
    const error = page.locator('[data-test="update-error"]')
    await error.waitFor()
    const text = (await error.locator('.ls-alert-body').textContent()).trim()
    assert.equal(text, '下载channel manifest失败：HTTP 503')
    await waitForNotice(`检查更新失败：${text}`)
    assert.equal(await page.locator('[data-test="install-update"]').count(), 0)
    channel.channelStatus = 200
  })

  test('no request went anywhere but the program', () => {
    assert.deepEqual(foreignRequests(requests, app.origin), [])
  })
})
