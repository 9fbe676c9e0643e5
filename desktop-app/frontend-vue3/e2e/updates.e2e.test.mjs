// The settings page's update tab against the real program and a loopback
// release channel that names a newer desktop (with a zip for this platform),
// a newer watch app and a changelog feed: what "检查更新" finds, which release
// notes it shows, and a channel that fails.

import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startReleaseChannel } from './fixtures/release-channel.mjs'
import {
  artifactPath,
  foreignRequests,
  makeTempDir,
  openUpdateTab,
  removeDir,
  waitFor,
  waitForPanelNotice,
} from './harness.mjs'

let tmp
let home
let channel
let app
let context
let page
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
  ;({ app, context, page } = await openUpdateTab({ home, tmp, channelUrl: channel.url, requests }))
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
