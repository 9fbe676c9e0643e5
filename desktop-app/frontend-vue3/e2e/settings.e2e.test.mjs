// The settings page, the developer tab's help dialog and the logs page against
// the real program, walked as a new user would: every tab in both themes (the
// run leaves a screenshot of each), the installer's notes beside the real
// service's lines, and the copy of the current log.
//
// Checks that need a bound method the program does not build yet are skipped
// with the name of what they wait for; they run once the table of bound
// methods says it is built.

import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import {
  artifactPath,
  desktopConfigDir,
  desktopStateDir,
  freePort,
  here,
  httpGet,
  makeAppRoot,
  makeCodexHome,
  makeTempDir,
  openProgramPage,
  removeDir,
  serviceBinary,
  setTheme,
  shellCall,
  showPage,
  showTab,
  startProgram,
  toolDir,
  waitFor,
  writeDesktopSettings,
} from './harness.mjs'

const table = JSON.parse(readFileSync(resolve(here, '../../bound_methods.json'), 'utf8'))
const pending = (...names) => names.filter((name) => !table.find((row) => row.name === name)?.built)
/** The skip reason of a check that needs these methods, or false once they are built. */
const waitsFor = (...names) => (pending(...names).length > 0 ? `waits for ${pending(...names).join(', ')}` : false)

const SETTINGS_TABS = [
  ['general', '常规', '常规设置'],
  ['backend', '本机服务', '本机服务构建号'],
  ['codex', 'Codex 环境', '压缩状态 hooks'],
  ['resources', '手表安装资源', 'ADB 版本'],
  ['privacy', '隐私与安全', '诊断包默认脱敏'],
  ['updates', '更新', 'Desktop 当前版本'],
  ['developer', '开发者', '开发环境配置'],
  ['advanced', '高级', 'ADB 服务端端口'],
  ['danger', '危险操作', '清空 beta 配对'],
]
const LOG_TABS = [
  ['events', '事件', '事件时间线'],
  ['raw', '原始日志', '原始日志查看器'],
  ['diagnosis', '诊断建议', '自动诊断建议'],
  ['export', '导出', '导出脱敏诊断包'],
]

let tmp
let home
let port
let app
let context
let page
let openLog
let chooserAnswer
let xdgConfig

const healthz = () => httpGet(`http://127.0.0.1:${port}/healthz`)
const notices = () => page.locator('.ls-notification-detail').allTextContents()

const openPage = (id) => showPage(page, id)

// A window tall enough for the longest tab, so that each screenshot holds the whole tab.
async function screenshot(name) {
  const size = page.viewportSize()
  await page.setViewportSize({ width: size.width, height: 1500 })
  await page.screenshot({ path: artifactPath(name) })
  await page.setViewportSize(size)
}

const openTab = (label, marker) => showTab(page, label, marker)

before(async () => {
  tmp = makeTempDir()
  home = makeTempDir()
  // The program's configuration is the XDG default under the temporary HOME.
  xdgConfig = join(home, '.config')
  makeCodexHome(home)
  writeDesktopSettings(home, { autoStartBackend: false, floatingWidgetEnabled: false })
  // Folders and files the program opens go to a recorder, never to a desktop.
  const bin = join(tmp, 'bin')
  mkdirSync(bin)
  openLog = join(tmp, 'opened.log')
  for (const name of ['xdg-open', 'open']) {
    writeFileSync(join(bin, name), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openLog}'\n`)
    chmodSync(join(bin, name), 0o755)
  }
  // The directory chooser answers what the test put in its answer file; an empty one means "cancelled".
  chooserAnswer = join(tmp, 'chooser-answer')
  writeFileSync(chooserAnswer, '')
  writeFileSync(
    join(bin, 'zenity'),
    `#!/bin/sh\nanswer=$(cat '${chooserAnswer}')\n[ -n "$answer" ] || exit 1\nprintf '%s\\n' "$answer"\n`,
  )
  chmodSync(join(bin, 'zenity'), 0o755)
  port = await freePort()
  app = await startProgram({
    home,
    cwd: makeAppRoot(tmp, serviceBinary),
    // The tunnel service is the discard port: every redemption fails without leaving the machine.
    env: { PATH: `${bin}:${toolDir()}`, LARKSPINDLE_MANAGED_TUNNEL_API_BASE: 'http://127.0.0.1:9' },
  })
  // The first pass starts the service; its log then holds real lines.
  ;({ context, page } = await openProgramPage(app, tmp, port))
  await waitFor(async () => (await healthz()).status === 200, 'the service to answer /healthz')
})

after(async () => {
  await context?.close()
  if (app?.alive()) await app.stop()
  removeDir(tmp)
  removeDir(home)
})

describe('settings page', () => {
  test('every tab in both themes, and the help dialog with its three ways out', async () => {
    await openPage('settings')
    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme)
      for (const [id, label, marker] of SETTINGS_TABS) {
        await openTab(label, marker)
        await screenshot(`settings-${id}-${theme}.png`)
      }
      await openTab('开发者', '开发环境配置')
      const dialog = page.locator('[role="dialog"]')
      for (const close of ['[data-test="dev-dialog-close"]', '[data-test="dev-dialog-ok"]', 'backdrop']) {
        await page.locator('[data-test="dev-help"]').click()
        await dialog.waitFor()
        assert.equal((await dialog.locator('.ls-dialog-title').textContent()).trim(), '开发环境使用说明')
        if (close === '[data-test="dev-dialog-ok"]') await page.screenshot({ path: artifactPath(`settings-developer-dialog-${theme}.png`) })
        if (close === 'backdrop') await page.locator('[data-test="dev-dialog-backdrop"]').click({ position: { x: 8, y: 8 } })
        else await page.locator(close).click()
        await dialog.waitFor({ state: 'detached' })
      }
    }
    await setTheme(page, 'dark')
  })

  test('"重置本机服务配置" names what goes, then keeps a dated copy and resets config.json', async () => {
    await openPage('settings')
    await openTab('危险操作', '清空 beta 配对')
    const config = join(home, '.larkspindle', 'config.json')
    mkdirSync(join(home, '.larkspindle'), { recursive: true, mode: 0o700 })
    const paired = existsSync(config) ? JSON.parse(readFileSync(config, 'utf8')) : {}
    paired.betaPairing = { tokenHash: 'e2e-hash', deviceName: 'e2e-watch', pairedAt: '2026-01-01T00:00:00Z' }
    writeFileSync(config, JSON.stringify(paired, null, 2) + '\n', { mode: 0o600 })
    const before = readFileSync(config, 'utf8')

    const dialog = page.locator('[data-test="danger-dialog"]')
    await page.locator('[data-danger="resetBackend"] button').click()
    await dialog.waitFor()
    assert.match(await dialog.textContent(), /全部手表配对都会被清除/)
    await page.locator('[data-test="danger-cancel"]').click()
    await dialog.waitFor({ state: 'detached' })
    assert.equal(readFileSync(config, 'utf8'), before)

    await page.locator('[data-danger="resetBackend"] button').click()
    await page.locator('[data-test="danger-confirm"]').click()
    const copies = () => readdirSync(join(home, '.larkspindle')).filter((name) => name.startsWith('config.json.bak-'))
    await waitFor(() => copies().length === 1, 'the dated copy')
    assert.equal(readFileSync(join(home, '.larkspindle', copies()[0]), 'utf8'), before)
    await waitFor(() => !('betaPairing' in JSON.parse(readFileSync(config, 'utf8'))), 'the pairing gone')
    // The service restarted with the fresh file and answers again.
    await waitFor(async () => (await healthz()).status === 200, 'the service to answer /healthz again')
  })

  test('"开机启动 LarkSpindle" writes the login entry and removes it', { skip: waitsFor('SetLaunchAtLogin') }, async () => {
    await openPage('settings')
    await openTab('常规', '常规设置')
    const entry = join(xdgConfig, 'autostart', 'larkspindle-desktop.desktop')
    const toggle = page.locator('[data-pref="launchAtLogin"] [role="switch"]')
    assert.equal(await toggle.getAttribute('aria-checked'), 'false')
    await toggle.click()
    await waitFor(() => existsSync(entry), 'the autostart entry')
    assert.match(readFileSync(entry, 'utf8'), /\nExec=".*larkspindle-desktop" --hidden\n/)
    await waitFor(async () => (await toggle.getAttribute('aria-checked')) === 'true', 'the switch on')
    await toggle.click()
    await waitFor(() => !existsSync(entry), 'the entry removed')
    await waitFor(async () => (await toggle.getAttribute('aria-checked')) === 'false', 'the switch off')
  })

  test('access modes change the base URL, which only "自定义地址" lets the user edit', async () => {
    await openPage('settings')
    await openTab('开发者', '开发环境配置')
    const field = page.locator('[data-test="dev-base-url"]')
    const choose = async (label) => {
      await page.locator('[data-test="dev-access-mode"] .ls-select-trigger').click()
      await page.locator('.ls-select-option', { hasText: label }).click()
      // The choice closes the list (a field's label must not hand the click back to the drop-down).
      await page.locator('.ls-select-list').waitFor({ state: 'detached' })
    }
    const saved = () => page.evaluate(() => JSON.parse(localStorage.getItem('larkspindle-dev-environment')))
    const lanAddress = (await shellCall(page, 'GetSnapshot')).result.networkContext.recommendedIp

    await choose('模拟器')
    await waitFor(async () => (await field.inputValue()) === 'http://10.0.2.2:18787', 'the emulator address')
    assert.equal(await field.getAttribute('readonly'), '')
    await choose('局域网')
    await waitFor(async () => (await field.inputValue()) === `http://${lanAddress}:18787`, 'the LAN address')
    assert.deepEqual(
      { accessMode: (await saved()).accessMode, devBaseUrl: (await saved()).devBaseUrl },
      { accessMode: 'lan', devBaseUrl: `http://${lanAddress}:18787` },
    )
    await choose('自定义地址')
    assert.equal(await field.getAttribute('readonly'), null)
    await field.fill('https://dev.example.test:9443')
    await field.blur()
    await waitFor(async () => (await saved()).devBaseUrl === 'https://dev.example.test:9443', 'the custom address saved')
    assert.equal(await page.locator('[data-test="dev-health-url"]').inputValue(), 'https://dev.example.test:9443/healthz')
    await choose('模拟器')
    await waitFor(async () => (await field.inputValue()) === 'http://10.0.2.2:18787', 'the emulator address again')
  })

  // (A cancelled choice leaves nothing to see; the store's tests cover it.)
  test('"选择文件夹" takes the checkout chosen in the directory chooser', { skip: waitsFor('ChooseDeveloperRepositoryDir') }, async () => {
    await openPage('settings')
    await openTab('开发者', '开发环境配置')
    const field = page.locator('[data-test="dev-repo"]')
    const checkout = join(tmp, 'checkout')
    mkdirSync(join(checkout, 'scripts'), { recursive: true })
    writeFileSync(chooserAnswer, checkout)
    await page.locator('[data-test="dev-choose-repo"]').click()
    await waitFor(async () => (await field.inputValue()) === checkout, 'the chosen checkout')
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('larkspindle-dev-environment')))
    assert.equal(saved.repoPath, checkout)
  })

  test('a failed tunnel redemption keeps the code and says so', { skip: waitsFor('RedeemDeveloperTunnelCode') }, async () => {
    await openPage('settings')
    await openTab('开发者', '开发环境配置')
    await page.locator('[data-test="dev-tunnel-code"]').fill('LS-E2E-CODE')
    await page.locator('[data-test="dev-redeem"]').click()
    await page.locator('[data-test="bell"]').click()
    await page.locator('.ls-notification-name', { hasText: '开发隧道激活失败' }).waitFor({ timeout: 30000 })
    await page.locator('[data-test="close-notifications"]').click()
    assert.equal(await page.locator('[data-test="dev-tunnel-code"]').inputValue(), 'LS-E2E-CODE')
  })

  test('the automatic start switch changes desktop-settings.json', { skip: waitsFor('SetAutoStartBackend') }, async () => {
    await openPage('settings')
    await openTab('常规', '常规设置')
    const file = join(desktopConfigDir(home), 'desktop-settings.json')
    const saved = () => JSON.parse(readFileSync(file, 'utf8')).autoStartBackend
    assert.equal(saved(), false)
    await page.locator('[data-pref="autoStartBackend"] [role="switch"]').click()
    await waitFor(() => saved() === true, 'autoStartBackend saved on')
    await page.locator('[data-pref="autoStartBackend"] [role="switch"]').click()
    await waitFor(() => saved() === false, 'autoStartBackend saved off')
  })

  test('"安装 hooks" writes the hooks into Codex', { skip: waitsFor('InstallCodexHooks', 'GetCodexHookStatus') }, async () => {
    await openPage('settings')
    await openTab('Codex 环境', '压缩状态 hooks')
    await page.locator('[data-test="install-hooks"]').click()
    const hooks = join(home, '.codex', 'hooks.json')
    await waitFor(() => existsSync(hooks) && readFileSync(hooks, 'utf8').includes('codex-compact-hook'), 'hooks.json written')
    await waitFor(async () => (await page.locator('[data-test="hooks-chip"]').textContent()).trim() === '已写入', 'the chip')
  })

  // Each open button hands its folder or file to the system's opener, here the recorder on PATH.
  const OPENERS = [
    ['OpenDesktopConfigDir', '高级', 'ADB 服务端端口', '[data-test="open-desktop-config"]', () => desktopConfigDir(home)],
    ['OpenBackendConfigDir', '本机服务', '本机服务构建号', '[data-test="open-backend-config"]', () => join(home, '.larkspindle')],
    ['OpenCodexHome', 'Codex 环境', '压缩状态 hooks', '[data-test="open-codex-home"]', () => join(home, '.codex')],
    [
      'OpenDeveloperLogFile',
      '开发者',
      '开发环境配置',
      '[data-test="dev-open-log"]',
      () => join(desktopStateDir(home), 'logs', 'developer-environment.log'),
    ],
  ]
  for (const [method, tab, marker, selector, expected] of OPENERS) {
    test(`${method} reaches the opener with the right path`, { skip: waitsFor(method) }, async () => {
      writeFileSync(openLog, '')
      await openPage('settings')
      await openTab(tab, marker)
      await page.locator(selector).click()
      await waitFor(() => readFileSync(openLog, 'utf8').trim() !== '', 'the opener to run')
      assert.deepEqual(readFileSync(openLog, 'utf8').trim().split('\n'), [expected()])
    })
  }
})

describe('logs page', () => {
  test('every tab in both themes', async () => {
    await openPage('logs')
    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme)
      for (const [id, label, marker] of LOG_TABS) {
        await openTab(label, marker)
        await screenshot(`logs-${id}-${theme}.png`)
      }
    }
    await setTheme(page, 'dark')
  })

  test('the installer\'s own notes replace the samples beside the real service lines; "安全" shows none', async () => {
    // The service's log is read at start-up and after the service's actions;
    // a health check from the local-service tab reads what it has written since.
    await openPage('settings')
    await openTab('本机服务', '本机服务构建号')
    await page.locator('button', { hasText: '健康检查' }).click()
    await waitFor(async () => !(await page.locator('button', { hasText: '健康检查' }).isDisabled()), 'the health check')
    await openPage('logs')
    await openTab('事件', '事件时间线')
    const chooseSource = async (label) => {
      await page.locator('[data-test="log-source"] .ls-select-trigger').click()
      await page.locator('.ls-select-option', { hasText: label }).click()
      await page.locator('.ls-select-list').waitFor({ state: 'detached' })
    }
    // The scripted adb's device listing is noted (once: it never changes), so
    // the timeline holds that note and no sample.
    const events = page.locator('[data-test="event-rows"] li')
    const eventTexts = async () => (await events.allTextContents()).map((text) => text.trim())
    await waitFor(async () => (await events.count()) > 0, 'the installer events')
    assert.equal(await page.locator('[data-test="event-rows"] .ls-sample-tag').count(), 0)
    const rows = await eventTexts()
    assert.ok(rows.length <= 8, JSON.stringify(rows))
    // Each row: the clock time, the event, the level and the source.
    for (const row of rows) assert.match(row, /^\d\d:\d\d:\d\d\s*已刷新设备列表\s*INFO\s*ADB 安装$/, row)
    await chooseSource('ADB 安装')
    assert.ok((await events.count()) > 0)
    // A source that no row carries leaves the timeline empty.
    await chooseSource('手表 App')
    await waitFor(async () => (await events.count()) === 0, 'the empty timeline')
    await chooseSource('全部')

    await openTab('原始日志', '原始日志查看器')
    const lines = page.locator('[data-test="raw-lines"] .ls-console-line')
    const texts = async () => (await lines.allTextContents()).map((text) => text.trim())
    await waitFor(async () => (await texts()).some((text) => text.includes('serving on')), 'the service lines')
    assert.equal(await page.locator('[data-test="raw-lines"] .ls-sample-tag').count(), 0)
    const all = await texts()
    assert.match(all[0], /\[adb\] 已刷新设备列表$/)
    assert.ok(!all.some((text) => text.includes('Successfully paired with 192.168.31.88')), JSON.stringify(all))

    // "ADB 安装" keeps the installer's lines; "安全" matches no line and says so.
    await chooseSource('ADB 安装')
    const adbOnly = await texts()
    assert.ok(adbOnly.length > 0 && adbOnly.every((text) => text.includes('[adb]')), JSON.stringify(adbOnly))
    await chooseSource('安全')
    await page.locator('[data-test="raw-empty"]').waitFor()
    assert.equal(await lines.count(), 0)
    await chooseSource('全部')
  })

  test('"复制当前日志" copies the real lines only', async () => {
    await openPage('logs')
    await openTab('导出', '导出脱敏诊断包')
    await page.locator('[data-test="copy-logs"]').click()
    const copied = await waitFor(async () => {
      const text = await page.evaluate(() => navigator.clipboard.readText())
      return text ? text : null
    }, 'the copied log')
    // The service's own line is there; no sample line is.
    assert.match(copied, /serving on/)
    assert.ok(!copied.includes('Successfully paired with 192.168.31.88'), copied)
  })

  test('diagnostics are exported to a file and copied', { skip: waitsFor('ExportDiagnosticsBundle', 'CopyDiagnostics') }, async () => {
    await openPage('logs')
    await openTab('导出', '导出脱敏诊断包')
    await page.locator('[data-test="export-diagnostics"]').click()
    const dir = join(desktopStateDir(home), 'diagnostics')
    await waitFor(() => existsSync(dir) && readdirSync(dir).length === 1, 'the exported file')
    const [name] = readdirSync(dir)
    assert.match(name, /^larkspindle-desktop-diagnostics-\d{8}-\d{6}\.txt$/)
    await page.locator('[data-test="bell"]').click()
    await waitFor(async () => (await notices()).includes(`诊断包已导出到 ${join(dir, name)}`), 'the export notice')
    await page.locator('[data-test="close-notifications"]').click()

    await openTab('诊断建议', '自动诊断建议')
    await page.locator('[data-test="copy-diagnostics"]').click()
    const text = await waitFor(async () => {
      const copied = await page.evaluate(() => navigator.clipboard.readText())
      return copied.includes('"snapshot"') ? copied : null
    }, 'the copied diagnostics')
    assert.equal(JSON.parse(text).backendLogs.length > 0, true)
  })
})
