// The settings and logs pages' actions around credentials and secrets,
// against the real program with the scripted service: the floating widget's
// card without a keyring (the program sees no session bus of any kind), the
// beta pairing cleared from config.json while the service is stopped, and
// diagnostics exported and copied from a service log that holds secrets.

import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { randomBytes } from 'node:crypto'
import { join } from 'node:path'
import {
  desktopConfigDir,
  desktopStateDir,
  freePort,
  here,
  makeAppRoot,
  programCopy,
  makeTempDir,
  openProgramPage,
  removeDir,
  serviceProcesses,
  shellCall,
  showPage,
  showTab,
  startProgram,
  waitFor,
  waitForPanelNotice,
  writeDesktopSettings,
} from './harness.mjs'

// What the credential store answers when no Secret Service can be reached:
// the keyring's words and the bus's own reason, never a status number.
const NO_BUS = '无法连接会话总线（Could not connect: No such file or directory）'
const READ_FAILED = `准备悬浮球凭据失败: 读取密钥环（Secret Service）中的悬浮球凭据失败: ${NO_BUS}`
const DELETE_FAILED = `清理旧的悬浮球凭据失败: 删除密钥环（Secret Service）中的悬浮球凭据失败: ${NO_BUS}`

// Secrets the scripted service writes to its log.
const TUNNEL_TOKEN = `e2e${randomBytes(12).toString('hex')}`
const BEARER = `e2e${randomBytes(12).toString('hex')}`
const PLANTED = `e2e-planted tunnelToken=${TUNNEL_TOKEN} authorization: Bearer ${BEARER}`

const BETA = { tokenHash: 'a'.repeat(64), deviceName: 'watch', pairedAt: '2026-01-01T00:00:00Z' }
const DEV = { tokenHash: 'b'.repeat(64), deviceName: 'dev-watch', pairedAt: '2026-01-02T00:00:00Z' }

let tmp
let home
let app
let context
let page
let healthFile

const configFile = () => join(home, '.larkspindle', 'config.json')
const readConfig = () => JSON.parse(readFileSync(configFile(), 'utf8'))
const waitForNotice = (text) => waitForPanelNotice(page, text)

const openPage = (id) => showPage(page, id)
const openTab = (label, marker) => showTab(page, label, marker)

before(async () => {
  tmp = makeTempDir()
  home = makeTempDir()
  const port = await freePort()
  writeDesktopSettings(home, { autoStartBackend: false, floatingWidgetEnabled: false })
  // A service configuration paired in both slots (the old single-slot keys mirror beta).
  mkdirSync(join(home, '.larkspindle'), { recursive: true })
  writeFileSync(
    configFile(),
    `${JSON.stringify(
      {
        listen: `0.0.0.0:${port}`,
        betaPairing: BETA,
        devPairing: DEV,
        ...BETA,
        quotaRefreshSeconds: 60,
        activeSessionLimit: 5,
      },
      null,
      2,
    )}\n`,
    { mode: 0o600 },
  )
  healthFile = join(tmp, 'health')
  writeFileSync(healthFile, 'healthy\n')
  const fake = join(here, 'fixtures', 'fake-service.mjs')
  chmodSync(fake, 0o755)
  app = await startProgram({
    home,
    cwd: makeAppRoot(tmp, fake),
    binary: programCopy(tmp),
    env: { LS_E2E_FAKE_HEALTH_FILE: healthFile, LS_E2E_FAKE_LOG_LINE: PLANTED },
  })
  // The first pass starts the service and reads the widget's status.
  ;({ context, page } = await openProgramPage(app, tmp, port))
  await waitFor(() => serviceProcesses(app.child.pid).length === 1, 'the service to run')
})

after(async () => {
  await context?.close()
  if (app?.alive()) await app.stop()
  removeDir(tmp)
  removeDir(home)
})

describe('credentials and secrets', () => {
  test('without a keyring the widget card shows the credential error; the switch and "重新授权" fail and save nothing', async () => {
    await openPage('settings')
    await openTab('常规', '常规设置')
    const chip = page.locator('[data-test="widget-chip"]')
    const alert = page.locator('[data-test="widget-alert"]')
    const toggle = page.locator('[data-test="widget-switch"]')
    const repair = page.locator('[data-test="widget-repair"]')
    const body = async () => (await alert.locator('.ls-alert-body').textContent()).trim()

    // Start-up could not prepare the credential; the card says why, in amber.
    await waitFor(async () => (await body()) === READ_FAILED, 'the credential error on the card')
    assert.equal((await chip.textContent()).trim(), '已关闭')
    assert.match(await chip.getAttribute('class'), /\btone-amber\b/)
    assert.equal(await toggle.getAttribute('aria-checked'), 'false')
    assert.deepEqual((await shellCall(page, 'GetFloatingWidgetStatus')).result.message, READ_FAILED)

    // Switching on needs the credential: refused, the switch stays off and so does the saved setting.
    await toggle.click()
    await waitForNotice(`保存桌面悬浮球设置失败：${READ_FAILED}`)
    await waitFor(async () => !(await toggle.isDisabled()), 'the switch to settle')
    assert.equal(await toggle.getAttribute('aria-checked'), 'false')
    const settings = JSON.parse(readFileSync(join(desktopConfigDir(home), 'desktop-settings.json'), 'utf8'))
    assert.equal(settings.floatingWidgetEnabled, false)

    // "重新授权" cannot remove the old credential; the card shows that error now.
    const [service] = serviceProcesses(app.child.pid)
    await repair.click()
    await waitForNotice(`重新授权悬浮球失败：${DELETE_FAILED}`)
    await waitFor(async () => (await body()) === DELETE_FAILED, 'the repair error on the card')
    assert.equal(await repair.isDisabled(), false)
    // No credential reached the service's configuration, and the service was not restarted for one.
    assert.equal(readConfig().widgetTokenHash, undefined)
    assert.deepEqual(
      serviceProcesses(app.child.pid).map((p) => p.pid),
      [service.pid],
    )
  })

  test('diagnostics exported and copied hold "[REDACTED]" where the service log held secrets', async () => {
    // The scripted service has written the secrets to its log.
    await waitFor(
      async () => JSON.stringify((await shellCall(page, 'GetBackendLogs')).result ?? []).includes('e2e-planted'),
      'the planted line in the service log',
    )
    const checkRedacted = (text, what) => {
      assert.ok(text.includes('e2e-planted tunnelToken=[REDACTED] authorization: Bearer [REDACTED]'), `${what}: ${text}`)
      for (const secret of [TUNNEL_TOKEN, BEARER, BETA.tokenHash, DEV.tokenHash]) {
        assert.ok(!text.includes(secret), `${what} holds ${secret}`)
      }
      assert.ok(!text.includes(home), `${what} holds the home directory ${home}`)
    }

    await openPage('logs')
    await openTab('导出', '导出脱敏诊断包')
    await page.locator('[data-test="export-diagnostics"]').click()
    const dir = join(desktopStateDir(home), 'diagnostics')
    await waitFor(() => existsSync(dir) && readdirSync(dir).length === 1, 'the exported file')
    const [name] = readdirSync(dir)
    await waitForNotice(`诊断包已导出到 ${join(dir, name)}`)
    const exported = readFileSync(join(dir, name), 'utf8')
    checkRedacted(exported, 'the exported file')

    await openTab('诊断建议', '自动诊断建议')
    await page.locator('[data-test="copy-diagnostics"]').click()
    const copied = await waitFor(async () => {
      const text = await page.evaluate(() => navigator.clipboard.readText())
      return text.includes('"snapshot"') ? text : null
    }, 'the copied diagnostics')
    checkRedacted(copied, 'the clipboard')
    assert.ok(JSON.parse(copied).backendLogs.length > 0)
  })

  test('"清空 beta 配对" clears the beta slot from config.json while the service is stopped', async () => {
    // From now on every start of the service fails, so no health pass brings it back.
    writeFileSync(healthFile, 'refuse\n')
    await shellCall(page, 'StopBackend')
    await waitFor(() => serviceProcesses(app.child.pid).length === 0, 'the service to stop')
    assert.equal((await shellCall(page, 'GetSnapshot')).result.backend.running, false)
    const before = readConfig()
    assert.deepEqual(before.betaPairing, BETA)

    await openPage('settings')
    await openTab('危险操作', '清空 beta 配对')
    await page.locator('[data-danger="clearBeta"] button').click()
    // A running service would have been restarted, which the refusing stand-in fails.
    await waitForNotice('已清空本机服务 beta 配对。')

    const after = readConfig()
    const { betaPairing, tokenHash, deviceName, pairedAt, ...kept } = before
    assert.deepEqual(
      { betaPairing: after.betaPairing, tokenHash: after.tokenHash, deviceName: after.deviceName, pairedAt: after.pairedAt },
      { betaPairing: undefined, tokenHash: undefined, deviceName: undefined, pairedAt: undefined },
    )
    // Everything else that was written stays, the dev slot included (saving may add defaults).
    for (const [key, value] of Object.entries(kept)) assert.deepEqual(after[key], value, key)
    assert.deepEqual(after.devPairing, DEV)
    assert.equal((await shellCall(page, 'GetSnapshot')).result.backend.running, false)
  })
})
