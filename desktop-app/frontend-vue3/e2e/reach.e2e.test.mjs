// The UI a user gets through, against the real program: every page and tab
// read in both themes (contrast from computed styles, borders of fields and
// switches, a focus ring on every control reached by Tab), the keyboard into
// and out of every panel and dialog, the accessibility names, screens of
// 1280×720 and 1024×640, the answers to actions where they were taken, logs
// in time order, and a wizard that never dead-ends: a watch package chosen
// from a file when the release channel cannot be reached, and an adb too old
// to pair said in plain words. Screenshots of every view in both themes go to
// the artifacts.

import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { apkBytes, borderFailures, contrastFailures, tabWalk, weakRings } from './a11y.mjs'
import {
  addWatchPackage,
  artifactPath,
  desktopStateDir,
  fakeAdbDir,
  freePort,
  httpGet,
  makeAppRoot,
  makeCodexHome,
  makeTempDir,
  openBrowser,
  removeDir,
  seedPageStart,
  serviceBinary,
  setTheme,
  shellCall,
  showPage,
  startProgram,
  toolDir,
  waitFor,
  waitForPassesEnded,
  writeDesktopSettings,
} from './harness.mjs'

const WATCH_LINE = '10.0.0.5:5555 device product:watchpro model:Watch_Pro device:arm64-v8a transport_id:1'
const STAGES = ['prepare', 'connect', 'install', 'config']
const WATCH_TABS = [
  ['overview', '概览'],
  ['app', '应用'],
  ['config', '配置'],
  ['connection', '连接'],
  ['remote', '远程初始化'],
  ['history', '设备记录'],
]
const LOG_TABS = [
  ['events', '事件'],
  ['raw', '原始日志'],
  ['diagnosis', '诊断建议'],
  ['export', '导出'],
]
const SETTINGS_TABS = [
  ['general', '常规'],
  ['backend', '本机服务'],
  ['codex', 'Codex 环境'],
  ['resources', '手表安装资源'],
  ['privacy', '隐私与安全'],
  ['updates', '更新'],
  ['developer', '开发者'],
  ['advanced', '高级'],
  ['danger', '危险操作'],
]

/**
 * A program with its own HOME, application root and search path: the real
 * service on a free port, automatic start off, a Codex home, the scripted adb
 * with the given devices (the watch app installed on each), optionally a
 * shipped watch package, and recorders in place of xdg-open and zenity (the
 * file chooser answers what `choose(path)` set; nothing: cancelled).
 */
async function launch({ watchPackage = true, devices = [] } = {}) {
  const tmp = makeTempDir()
  const home = makeTempDir()
  makeCodexHome(home)
  writeDesktopSettings(home, { autoStartBackend: false, floatingWidgetEnabled: false })
  const adbDir = fakeAdbDir(home)
  if (devices.length > 0) {
    writeFileSync(join(adbDir, 'devices'), `${devices.join('\n')}\n`)
    for (const line of devices) writeFileSync(join(adbDir, `installed.${line.split(' ')[0]}`), '')
  }
  const bin = join(tmp, 'bin')
  mkdirSync(bin)
  const opened = join(tmp, 'opened.log')
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`)
  const answer = join(tmp, 'chooser-answer')
  writeFileSync(answer, '')
  writeFileSync(join(bin, 'zenity'), `#!/bin/sh\nanswer=$(cat '${answer}')\n[ -n "$answer" ] || exit 1\nprintf '%s\\n' "$answer"\n`)
  for (const name of ['xdg-open', 'zenity']) chmodSync(join(bin, name), 0o755)
  const appRoot = makeAppRoot(tmp, serviceBinary)
  if (watchPackage) addWatchPackage(appRoot)
  const port = await freePort()
  const app = await startProgram({
    home,
    cwd: appRoot,
    env: { PATH: `${bin}:${toolDir()}`, LARKSPINDLE_MANAGED_TUNNEL_API_BASE: 'http://127.0.0.1:9' },
  })
  const { context } = await openBrowser(tmp)
  await seedPageStart(context, port)
  const page = await context.newPage()
  await page.goto(app.launchURL)
  await waitForPassesEnded(page, 1)
  await waitFor(async () => (await httpGet(`http://127.0.0.1:${port}/healthz`)).status === 200, 'the service to answer')
  return {
    tmp,
    home,
    port,
    app,
    context,
    page,
    adbDir,
    opened: () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []),
    choose: (path) => writeFileSync(answer, path),
    async close() {
      await context.close()
      if (app.alive()) await app.stop()
      removeDir(tmp)
      removeDir(home)
    },
  }
}

// ---- what the page shows ----

const toastTexts = (page) => page.locator('[data-test="toast-text"]').allTextContents()

async function waitForToast(page, text) {
  await waitFor(async () => (await toastTexts(page)).some((t) => t.trim() === text), `the toast "${text}"`)
}

async function panelDetails(page) {
  await page.locator('[data-test="bell"]').click()
  await page.locator('[data-test="notification-panel"]').waitFor()
  const details = (await page.locator('.ls-notification-detail').allTextContents()).map((t) => t.trim())
  await page.keyboard.press('Escape')
  await page.locator('[data-test="notification-panel"]').waitFor({ state: 'detached' })
  return details
}

const detailsOf = async (page, id) => (await page.locator(`[data-test="auto-${id}"] .ls-check-detail`).allTextContents()).map((t) => t.trim())
const tagOf = async (page, id) => (await page.locator(`[data-test="auto-${id}"] .ls-chip`).textContent()).trim()
const toneOf = async (locator) => (await locator.getAttribute('class')).split(/\s+/).find((c) => c.startsWith('tone-'))

/** Dismisses the toasts shown, as a user does who wants what lies under them. */
async function clearToasts(page) {
  await page.evaluate(() => document.querySelectorAll('[data-test="toast-close"]').forEach((b) => b.click()))
}

async function openStage(page, id) {
  await clearToasts(page)
  await page.locator(`[data-test="stage-tab-${id}"]`).click()
  await page.locator(`[data-test="stage-${id}"]`).waitFor()
}

async function openTab(page, label, panel) {
  await page.locator(`#${panel}-panel`).waitFor()
  await clearToasts(page)
  await page.getByRole('tab', { name: label, exact: true }).click()
  await waitFor(
    async () => (await page.getByRole('tab', { name: label, exact: true }).getAttribute('aria-selected')) === 'true',
    `the tab ${label}`,
  )
}

/** Every view of the program: the four wizard stages, then each page's tabs. */
function views() {
  const out = STAGES.map((id) => ({ name: `install-${id}`, open: async (page) => {
    await showPage(page, 'install')
    await openStage(page, id)
  } }))
  for (const [id, label] of WATCH_TABS) {
    out.push({ name: `watch-${id}`, open: async (page) => {
      await showPage(page, 'watch')
      await openTab(page, label, 'watch')
    } })
  }
  for (const [id, label] of LOG_TABS) {
    out.push({ name: `logs-${id}`, open: async (page) => {
      await showPage(page, 'logs')
      await openTab(page, label, 'logs')
    } })
  }
  for (const [id, label] of SETTINGS_TABS) {
    out.push({ name: `settings-${id}`, open: async (page) => {
      await showPage(page, 'settings')
      await openTab(page, label, 'settings')
    } })
  }
  return out
}

/** The view from its top, tall enough to hold most of the page. */
async function screenshot(page, name) {
  const size = page.viewportSize()
  await page.setViewportSize({ width: size.width, height: 1400 })
  await page.screenshot({ path: artifactPath(`reach-${name}.png`) })
  await page.setViewportSize(size)
}

// ---- everything in order: a watch connected, the app installed, a package shipped ----

describe('every page and tab, with a watch connected and the app installed', () => {
  let env
  let page

  before(async () => {
    env = await launch({ devices: [WATCH_LINE] })
    page = env.page
  })

  after(async () => {
    await env?.close()
  })

  test('the wizard walks to its last stage; "本机服务可访问" shows the address the watch uses', async () => {
    const snapshot = (await shellCall(page, 'GetSnapshot')).result
    const address = `${snapshot.networkContext.recommendedIp}:${env.port}`
    await waitFor(async () => (await detailsOf(page, 'service'))[0] === address, `the service item to show ${address}`)
    assert.doesNotMatch((await detailsOf(page, 'service'))[0], /^0\.0\.0\.0/)
    await page.locator('[data-test="toggle-all"]').click()
    await page.locator('[data-test="primary"]').click()
    await page.locator('[data-test="stage-connect"]').waitFor()
    await page.locator('[data-test="primary"]').click()
    await page.locator('[data-test="stage-install"]').waitFor()
    await page.locator('[data-test="primary"]').click()
    await page.locator('[data-test="stage-config"]').waitFor()
  })

  test('every text reaches AA, every field and switch stands out, every control shows its focus ring, in both themes', async () => {
    const failures = []
    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme)
      for (const view of views()) {
        await view.open(page)
        // Toasts of the walk come and go; they are read on their own below.
        await clearToasts(page)
        for (const f of await contrastFailures(page)) failures.push({ view: `${view.name} ${theme}`, ...f })
        for (const f of await borderFailures(page)) failures.push({ view: `${view.name} ${theme}`, kind: 'border', ...f })
        const rings = await tabWalk(page)
        // The walk went round: the top bar's three buttons, the four pages, the view's tab and controls.
        if (rings.length < 8) failures.push({ view: `${view.name} ${theme}`, kind: 'tab walk', reached: rings.length })
        for (const r of weakRings(rings)) failures.push({ view: `${view.name} ${theme}`, kind: 'focus ring', ...r })
        await page.evaluate(() => {
          document.activeElement?.blur()
          window.getSelection()?.removeAllRanges()
        })
        await page.evaluate(() => document.querySelector('.ls-content')?.scrollTo(0, 0))
        await screenshot(page, `${view.name}-${theme}`)
      }
      // The panel, a toast and the dialog over the page.
      await showPage(page, 'settings')
      await openTab(page, '手表安装资源', 'settings')
      await page.getByRole('button', { name: '重新检测资源' }).click()
      await waitForToast(page, 'ADB 设备状态已刷新。')
      for (const f of await contrastFailures(page)) failures.push({ view: `toast ${theme}`, ...f })
      await screenshot(page, `toast-${theme}`)
      await page.locator('[data-test="bell"]').click()
      await page.locator('[data-test="notification-panel"]').waitFor()
      for (const f of await contrastFailures(page)) failures.push({ view: `panel ${theme}`, ...f })
      await screenshot(page, `panel-${theme}`)
      await page.keyboard.press('Escape')
      await openTab(page, '开发者', 'settings')
      await page.locator('[data-test="dev-help"]').click()
      await page.locator('[data-test="dev-dialog"]').waitFor()
      for (const f of await contrastFailures(page)) failures.push({ view: `help dialog ${theme}`, ...f })
      await screenshot(page, `help-dialog-${theme}`)
      await page.keyboard.press('Escape')
      await page.locator('[data-test="dev-dialog"]').waitFor({ state: 'detached' })
    }
    await setTheme(page, 'dark')
    assert.deepEqual(failures, [])
  })

  test('the keyboard reaches and leaves the panel, the dialog, the tabs and a drop-down', async () => {
    // The notification panel: Enter on the bell opens it with the focus inside; Escape gives it back.
    const bell = page.locator('[data-test="bell"]')
    await bell.focus()
    await page.keyboard.press('Enter')
    await page.locator('[data-test="notification-panel"]').waitFor()
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.test), 'notification-panel')
    await page.keyboard.press('Tab')
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.test), 'close-notifications')
    await page.keyboard.press('Escape')
    await page.locator('[data-test="notification-panel"]').waitFor({ state: 'detached' })
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.test), 'bell')
    // A click elsewhere closes it too.
    await bell.click()
    await page.locator('[data-test="notification-panel"]').waitFor()
    await page.locator('main.ls-content').click({ position: { x: 5, y: 5 } })
    await page.locator('[data-test="notification-panel"]').waitFor({ state: 'detached' })

    // The help dialog: the focus goes in, Tab and Shift+Tab stay inside, Escape leaves to its opener.
    await showPage(page, 'settings')
    await openTab(page, '开发者', 'settings')
    await page.locator('[data-test="dev-help"]').focus()
    await page.keyboard.press('Enter')
    await page.locator('[data-test="dev-dialog"]').waitFor()
    const inDialog = () => page.evaluate(() => Boolean(document.querySelector('[data-test="dev-dialog"]')?.contains(document.activeElement)))
    assert.equal(await inDialog(), true)
    for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key)
      assert.equal(await inDialog(), true, `after ${key}`)
    }
    await page.keyboard.press('Escape')
    await page.locator('[data-test="dev-dialog"]').waitFor({ state: 'detached' })
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.test), 'dev-help')

    // The tabs: one Tab stop; the arrow keys move and open.
    const stops = await page.locator('#settings-panel').evaluate(() =>
      [...document.querySelectorAll('.ls-tabs [role="tab"]')].filter((t) => t.tabIndex === 0).map((t) => t.textContent.trim()),
    )
    assert.deepEqual(stops, ['开发者'])
    await page.getByRole('tab', { name: '开发者', exact: true }).focus()
    await page.keyboard.press('ArrowRight')
    await waitFor(async () => (await page.getByRole('tab', { name: '高级', exact: true }).getAttribute('aria-selected')) === 'true', 'the next tab')
    assert.equal(await page.evaluate(() => document.activeElement?.textContent.trim()), '高级')
    await page.keyboard.press('End')
    assert.equal(await page.evaluate(() => document.activeElement?.textContent.trim()), '危险操作')
    await page.keyboard.press('Home')
    assert.equal(await page.evaluate(() => document.activeElement?.textContent.trim()), '常规')

    // A drop-down: Enter opens it, Escape closes it.
    await page.getByRole('combobox', { name: '主题' }).focus()
    await page.keyboard.press('Enter')
    await page.getByRole('listbox', { name: '主题' }).waitFor()
    await page.keyboard.press('Escape')
    await page.getByRole('listbox', { name: '主题' }).waitFor({ state: 'detached' })
  })

  test('the accessibility names carry the states', async () => {
    const bar = await page.locator('.ls-topbar').ariaSnapshot()
    assert.match(bar, /本机服务：已就绪/)
    assert.match(bar, /Codex：已就绪/)
    assert.match(bar, /安装资源：已就绪/)
    // The bell's name counts what is unread.
    await showPage(page, 'settings')
    await openTab(page, '手表安装资源', 'settings')
    await page.getByRole('button', { name: '重新检测资源' }).click()
    await page.getByRole('button', { name: /^通知（\d+ 条未读）$/ }).waitFor()
    await panelDetails(page)
    await page.getByRole('button', { name: '通知', exact: true }).waitFor()
    // The toast is read out: it sits in a polite live region.
    assert.equal(await page.locator('[data-test="toasts"]').getAttribute('aria-live'), 'polite')
    // The switch is named by what it controls, its state is its own.
    await openTab(page, '常规', 'settings')
    const widget = page.getByRole('switch', { name: '桌面悬浮球' })
    assert.equal(await widget.getAttribute('aria-checked'), 'false')
    assert.equal(await page.getByRole('textbox', { name: '语言' }).inputValue(), '简体中文')
    const tabs = await page.locator('#settings-panel').evaluate((panel) => panel.getAttribute('aria-labelledby'))
    assert.equal(tabs, 'settings-tab-general')
  })

  test('actions answer where they were taken; the bell keeps them, newest first', async () => {
    // "重新检测资源": a toast that stays long enough to read and can be dismissed.
    await showPage(page, 'settings')
    await openTab(page, '手表安装资源', 'settings')
    await page.getByRole('button', { name: '重新检测资源' }).click()
    await waitForToast(page, 'ADB 设备状态已刷新。')
    await new Promise((r) => setTimeout(r, 3000))
    assert.ok((await toastTexts(page)).includes('ADB 设备状态已刷新。'), 'the toast went too soon')
    await page.locator('[data-test="toast"]', { hasText: 'ADB 设备状态已刷新。' }).locator('[data-test="toast-close"]').click()
    await waitFor(async () => !(await toastTexts(page)).includes('ADB 设备状态已刷新。'), 'the toast to go')

    // A notice raised again moves to the front of the list.
    await showPage(page, 'install')
    await openStage(page, 'prepare')
    await page.locator('[data-test="secondary"]').click()
    await waitForToast(page, '已刷新自动检查。')
    assert.deepEqual((await panelDetails(page)).slice(0, 2), ['已刷新自动检查。', 'ADB 设备状态已刷新。'])
    await showPage(page, 'settings')
    await page.getByRole('button', { name: '重新检测资源' }).click()
    await waitForToast(page, 'ADB 设备状态已刷新。')
    assert.deepEqual((await panelDetails(page)).slice(0, 2), ['ADB 设备状态已刷新。', '已刷新自动检查。'])

    // The export says where the file went, and opens its folder.
    await showPage(page, 'logs')
    await openTab(page, '导出', 'logs')
    await page.locator('[data-test="export-diagnostics"]').click()
    const path = (await page.locator('[data-test="export-path"]').textContent()).trim()
    const folder = join(desktopStateDir(env.home), 'diagnostics')
    assert.match(path, /\/diagnostics\/larkspindle-desktop-diagnostics-\d{8}-\d{6}\.txt$/)
    assert.equal(path.startsWith(`${folder}/`), true)
    assert.ok(existsSync(path))
    await waitForToast(page, `诊断包已导出到 ${path}`)
    await page.locator('[data-test="open-export-dir"]').click()
    await waitFor(() => env.opened().includes(folder), 'the folder to be opened')
    await screenshot(page, 'logs-export-done-dark')
  })

  test('logs read in time order, each line names its source, each filter shows only its lines', async () => {
    await showPage(page, 'logs')
    await openTab(page, '原始日志', 'logs')
    const lines = (await page.locator('[data-test="raw-lines"] .ls-console-line').allTextContents()).map((t) => t.trim())
    assert.ok(lines.length > 0)
    const times = lines.map((line) => Date.parse(/^\[([^\]]+)\]/.exec(line)?.[1] ?? ''))
    assert.ok(times.every(Number.isFinite), lines.join('\n'))
    assert.deepEqual(times, [...times].sort((a, b) => a - b))
    assert.ok(lines.every((line) => /^\[[^\]]+\] \[(adb|watch|developer|tunnel|backend)\] /.test(line)), lines.join('\n'))
    // The view opens at its newest line.
    const atBottom = await page.locator('[data-test="raw-lines"]').evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 4)
    assert.equal(atBottom, true)
    // A device list that did not change is logged once, however often it was read.
    assert.equal(lines.filter((line) => line.endsWith('已刷新设备列表')).length, 1)

    const choose = async (label) => {
      await page.getByRole('combobox', { name: '日志来源' }).click()
      await page.getByRole('option', { name: label, exact: true }).click()
    }
    await choose('本机服务')
    // The list is drawn again after the choice: wait until only that source is left, or fail on time.
    const onlyBackend = () =>
      [...document.querySelectorAll('[data-test="raw-lines"] .ls-console-line')].every((el) => el.textContent.includes('[backend]'))
    await page.waitForFunction(onlyBackend, null, { timeout: 5000 }).catch(() => {})
    const backend = await page.locator('[data-test="raw-lines"] .ls-console-line').allTextContents()
    assert.ok(backend.length > 0 && backend.every((line) => line.includes('[backend]')), backend.join('\n'))
    await choose('安全')
    assert.equal((await page.locator('[data-test="raw-empty"]').textContent()).trim(), '没有来自「安全」的记录。')
    await openTab(page, '事件', 'logs')
    assert.equal((await page.locator('[data-test="event-empty"]').textContent()).trim(), '没有来自「安全」的记录。')
    await choose('全部')
  })

  test('the layout holds at 1280×720 and 1024×640, and each page opens at its top', async () => {
    const size = page.viewportSize()
    for (const [width, height] of [[1280, 720], [1024, 640]]) {
      await page.setViewportSize({ width, height })
      for (const id of ['install', 'watch', 'logs', 'settings']) {
        await showPage(page, id)
        const fit = await page.evaluate(() => {
          const content = document.querySelector('.ls-content')
          const buttons = [...document.querySelectorAll('.ls-topbar-actions button')].map((b) => b.getBoundingClientRect().right)
          return {
            page: document.documentElement.scrollWidth <= window.innerWidth,
            content: content.scrollWidth <= content.clientWidth + 1,
            topbar: buttons.every((right) => right <= window.innerWidth),
          }
        })
        assert.deepEqual(fit, { page: true, content: true, topbar: true }, `${id} at ${width}×${height}`)
        await page.screenshot({ path: artifactPath(`reach-layout-${width}x${height}-${id}.png`) })
      }
    }
    // Scrolled down on one page, the next opens at its top.
    await page.setViewportSize({ width: 1024, height: 640 })
    await showPage(page, 'settings')
    await openTab(page, '开发者', 'settings')
    await page.locator('.ls-content').evaluate((el) => el.scrollTo(0, 400))
    assert.ok((await page.locator('.ls-content').evaluate((el) => el.scrollTop)) > 0)
    await showPage(page, 'install')
    await waitFor(async () => (await page.locator('.ls-content').evaluate((el) => el.scrollTop)) === 0, 'the install page at its top')
    await page.setViewportSize(size)
  })
})

// ---- nothing shipped, the channel out of reach, an adb too old to pair ----

describe('a wizard that never dead-ends', () => {
  let env
  let page

  before(async () => {
    env = await launch({ watchPackage: false })
    page = env.page
  })

  after(async () => {
    await env?.close()
  })

  test('without the watch package, step 1 says what is missing and why, and a chosen APK file is checked and used', async () => {
    const apk = page.locator('[data-test="auto-watchApk"]')
    await waitFor(async () => (await detailsOf(page, 'watchApk'))[0]?.startsWith('缺少 LarkSpindle 手表应用的安装包'), 'the missing package')
    await waitFor(async () => (await detailsOf(page, 'watchApk'))[1]?.startsWith('原因：无法从发布通道下载安装包'), 'the channel\'s error')
    const details = await detailsOf(page, 'watchApk')
    assert.ok(details.some((line) => line.startsWith('详情：')), details.join('\n'))
    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme)
      await screenshot(page, `wizard-missing-package-${theme}`)
    }
    await setTheme(page, 'dark')

    // A file that is not the watch app is refused, in the item.
    const other = join(env.tmp, 'game.apk')
    writeFileSync(other, apkBytes({ packageName: 'com.example.game', versionName: '3.0', versionCode: 3 }))
    env.choose(other)
    await apk.locator('[data-test="choose-apk"]').click()
    await page.locator('[data-test="apk-choice-error"]').waitFor()
    await waitFor(async () => (await apk.locator('[data-test="choose-apk"]').getAttribute('aria-busy')) !== 'true', 'the refused choice')
    assert.equal(
      (await page.locator('[data-test="apk-choice-error"]').textContent()).trim(),
      '所选 APK 不是 LarkSpindle 手表应用：它的包名是 com.example.game，应为 app.larkspindle.watchapp',
    )
    // Cancelled: nothing changes. (The dialog reads its answer when it
    // opens: the next answer is set once this one is done.)
    env.choose('')
    const chooseButton = apk.locator('[data-test="choose-apk"]')
    await chooseButton.click()
    await waitFor(async () => (await chooseButton.getAttribute('aria-busy')) !== 'true', 'the cancelled choice')
    assert.equal(await tagOf(page, 'watchApk'), '失败')
    // The watch app's APK is taken, with the version its manifest names.
    const chosen = join(env.tmp, 'Downloads', 'larkspindle-watch-1.6.0.apk')
    mkdirSync(join(env.tmp, 'Downloads'), { recursive: true })
    writeFileSync(chosen, apkBytes({ packageName: 'app.larkspindle.watchapp', versionName: '1.6.0', versionCode: 160 }))
    env.choose(chosen)
    await apk.locator('[data-test="choose-apk"]').click()
    await waitFor(async () => (await tagOf(page, 'watchApk')) === '已就绪', 'the chosen package')
    assert.deepEqual(await detailsOf(page, 'watchApk'), ['文件 larkspindle-watch-1.6.0.apk', '版本 1.6.0 · release'])
    await waitForToast(page, '已选用手表安装包：larkspindle-watch-1.6.0.apk（版本 1.6.0）')
    const status = (await shellCall(page, 'GetInstallerStatus')).result
    assert.equal(status.apk.path, chosen)
    assert.equal(status.apk.versionCode, 160)
    await screenshot(page, 'wizard-package-chosen-dark')
  })

  test('an adb without pair is not ready for wireless pairing, in plain words; a current one is', async () => {
    writeFileSync(join(env.adbDir, 'tools-version'), '29.0.6-debian\n')
    await page.locator('[data-test="secondary"]').click()
    await waitFor(async () => (await tagOf(page, 'platformTools')) === '不支持无线配对', 'the old adb')
    const [line] = await detailsOf(page, 'platformTools')
    assert.match(line, /platform-tools 29\.0\.6-debian/)
    assert.match(line, /不支持无线配对/)
    await screenshot(page, 'wizard-old-adb-dark')
    rmSync(join(env.adbDir, 'tools-version'))
    await page.locator('[data-test="secondary"]').click()
    await waitFor(async () => (await tagOf(page, 'platformTools')) === '已就绪', 'the current adb')
  })

  test('step 1 and 2 answer where the user acted; the step\'s own action is highlighted', async () => {
    await openStage(page, 'prepare')
    // Unmet checks: a toast and the banner beside the buttons, naming them.
    await page.locator('[data-test="primary"]').click()
    await waitForToast(page, '请先完成自动检查和手动确认。')
    const banner = page.locator('[data-test="failure"]')
    await banner.waitFor()
    assert.match(await banner.textContent(), /尚未完成：.*已启用开发者模式/)
    await page.locator('[data-test="toggle-all"]').click()
    await page.locator('[data-test="primary"]').click()
    await page.locator('[data-test="stage-connect"]').waitFor()

    // Step 2 highlights its own action.
    assert.equal(await toneOf(page.locator('[data-test="stage-action"]')), 'tone-primary')
    assert.equal(await toneOf(page.locator('[data-test="primary"]')), 'tone-secondary')
    assert.equal((await page.locator('[data-test="stage-action"]').textContent()).trim(), '开始连接')

    // "去安装应用" before connecting.
    await page.locator('[data-test="primary"]').click()
    await waitForToast(page, '请先点击开始连接，并确认目标设备。')
    assert.match(await banner.textContent(), /请先点击开始连接，并确认目标设备。/)
    // "开始连接" with empty fields: the empty ones are marked.
    await page.locator('[data-test="stage-action"]').click()
    await waitForToast(page, '请先补全手表连接信息。')
    const invalid = await page.locator('[aria-invalid="true"]').evaluateAll((els) => els.map((el) => el.dataset.test))
    assert.deepEqual(invalid, ['pair-ip', 'pair-port', 'connect-port', 'pairing-code'])
    await screenshot(page, 'wizard-connect-empty-dark')

    // With an adb that cannot pair, the failure says so and what to do.
    await page.locator('[data-test="pair-ip"]').fill('10.0.0.9')
    await page.locator('[data-test="pair-port"]').fill('37153')
    await page.locator('[data-test="connect-port"]').fill('40221')
    await page.locator('[data-test="pairing-code"]').fill('123456')
    assert.equal(await page.locator('[aria-invalid="true"]').count(), 0)
    writeFileSync(join(env.adbDir, 'tools-version'), '29.0.6-debian\n')
    await page.locator('[data-test="stage-action"]').click()
    await waitFor(async () => /不支持无线配对/.test((await banner.textContent()) ?? ''), 'the pairing refusal')
    assert.match(await banner.textContent(), /platform-tools 30/)
    assert.doesNotMatch(await banner.textContent(), /unknown command|请重试当前步骤/)
    await screenshot(page, 'wizard-connect-old-adb-dark')

    // A current adb pairs and connects; then the way on is highlighted.
    rmSync(join(env.adbDir, 'tools-version'))
    await page.locator('[data-test="stage-action"]').click()
    await waitFor(async () => (await toneOf(page.locator('[data-test="primary"]'))) === 'tone-primary', 'the way on to lead')
    await page.locator('[data-test="primary"]').click()
    await page.locator('[data-test="stage-install"]').waitFor()
  })
})
