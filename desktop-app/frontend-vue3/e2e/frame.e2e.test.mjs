// The page's frame against the real program: top bar, navigation, status
// chips from real state, theme, addressed pages, the health pass (by hand and
// by its 15-second timer, on the page's clock) and the notifications of a
// service that goes down and recovers.
//
// Each program runs with automatic start off and the page's saved network
// choice on a free port, so the health pass is what starts the service and
// the default port stays untouched.

import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import {
  artifactPath,
  foreignRequests,
  freePort,
  healthPasses,
  here,
  httpGet,
  makeAppRoot,
  programCopy,
  makeCodexHome,
  makeTempDir,
  openBrowser,
  recordBridge,
  removeDir,
  seedPageStart,
  serviceBinary,
  serviceProcesses,
  shellCall,
  showPage,
  showTab,
  startProgram,
  themeOf,
  toolDir,
  waitFor,
  waitForPassesEnded,
  writeDesktopSettings,
} from './harness.mjs'

const NAV = [
  { id: 'install', label: '安装向导' },
  { id: 'watch', label: '手表设备' },
  { id: 'logs', label: '日志与诊断' },
  { id: 'settings', label: '设置' },
]

/** A program with its own HOME and application root, automatic start off, and a browser for it. */
async function launch({ service, codex = false, env = {}, settings = {}, storage = {} }) {
  const tmp = makeTempDir()
  const home = makeTempDir()
  let app
  let context
  const requests = []
  let port
  try {
    if (codex) makeCodexHome(home)
    writeDesktopSettings(home, { autoStartBackend: false, ...settings })
    port = await freePort()
    // A scripted service is taken only by a copy of the program that has no
    // service of its own beside it.
    const binary = service === serviceBinary ? undefined : programCopy(tmp)
    app = await startProgram({ home, cwd: makeAppRoot(tmp, service), env, binary })
    ;({ context } = await openBrowser(tmp, requests))
    await seedPageStart(context, port, storage)
  } catch (err) {
    await context?.close()
    if (app?.alive()) app.child.kill('SIGKILL')
    removeDir(tmp)
    removeDir(home)
    throw err
  }
  return {
    tmp,
    home,
    port,
    app,
    context,
    requests,
    healthz: () => httpGet(`http://127.0.0.1:${port}/healthz`),
    async close() {
      await context.close()
      if (app.alive()) await app.stop()
      removeDir(tmp)
      removeDir(home)
    },
  }
}

/**
 * Opens the page under test on a running service: a first page's health pass
 * starts the service; once it answers /healthz, the page under test opens and
 * the first page closes (so that only the page under test runs passes).
 */
async function openSettledPage(env) {
  const first = await env.context.newPage()
  await first.goto(env.app.launchURL)
  await waitForPassesEnded(first, 1)
  await waitFor(async () => (await env.healthz()).status === 200, 'the service to answer /healthz')
  env.sessionPage = first.url()
  const page = await env.context.newPage()
  const bridge = recordBridge(page)
  await page.goto(env.sessionPage)
  await waitForPassesEnded(page, 1)
  await first.close()
  return { page, bridge }
}

// ---- what the page shows ----

const chip = (page, label) => page.locator('.ls-status-chip', { hasText: label })
const chipOk = async (page, label) => (await chip(page, label).getAttribute('data-ok')) === 'true'
const unreadBadge = (page) => page.locator('[data-test="unread"]')

async function chipStates(page) {
  return page.locator('.ls-status-chip').evaluateAll((items) =>
    items.map((li) => ({ label: li.querySelector('.ls-status-chip-label').textContent.trim(), ok: li.dataset.ok === 'true' })),
  )
}

/** Opens the notification panel and returns its entries, newest first. */
async function openPanel(page) {
  await page.locator('[data-test="bell"]').click()
  const panel = page.locator('.ls-notification-panel')
  await panel.waitFor()
  return panel.locator('.ls-notification').evaluateAll((items) =>
    items.map((li) => ({
      title: li.querySelector('.ls-notification-name').textContent.trim(),
      detail: li.querySelector('.ls-notification-detail').textContent.trim(),
      tone: [...li.classList].find((c) => c.startsWith('tone-')),
    })),
  )
}

async function closePanel(page) {
  await page.locator('[data-test="close-notifications"]').click()
  await page.locator('.ls-notification-panel').waitFor({ state: 'detached' })
}

const titles = (entries) => entries.map((n) => n.title)

// ---- the real service ----

describe('the frame with the real local service', () => {
  let env
  let page
  let bridge

  before(async () => {
    env = await launch({ service: serviceBinary, codex: true })
    ;({ page, bridge } = await openSettledPage(env))
  })

  after(async () => {
    await env?.close()
  })

  test('shows the navigation, the version and chips from the real state', async () => {
    const items = await page
      .locator('.ls-nav-item')
      .evaluateAll((buttons) => buttons.map((b) => ({ id: b.dataset.page, label: b.textContent.trim() })))
    assert.deepEqual(items, NAV)
    assert.equal(await page.locator('.ls-nav-item.is-active').getAttribute('data-page'), 'install')
    assert.equal(await page.locator('main.ls-content').getAttribute('data-page'), 'install')
    assert.equal((await page.locator('[data-test="version"]').textContent()).trim(), 'v0.2.0')

    // Codex is found under the temporary HOME; the service was started by a
    // page's health pass and really answers; no installation resources can be
    // had from a dead manifest.
    assert.deepEqual(await chipStates(page), [
      { label: 'Codex', ok: true },
      { label: '本机服务', ok: true },
      { label: '安装资源', ok: false },
    ])
    const health = await env.healthz()
    assert.equal(health.status, 200)
    assert.equal(health.json.ok, true)
    const snap = (await shellCall(page, 'GetSnapshot')).result
    assert.equal(snap.codex.readable, true)
    assert.equal(snap.backend.running, true)

    // A click on a navigation item shows that page.
    const shown = async () => page.locator('main.ls-content').getAttribute('data-page')
    await page.locator('.ls-nav-item[data-page="logs"]').click()
    await waitFor(async () => (await shown()) === 'logs', 'the logs page')
    assert.equal(await page.locator('.ls-nav-item.is-active').getAttribute('data-page'), 'logs')
    await page.locator('.ls-nav-item[data-page="install"]').click()
    await waitFor(async () => (await shown()) === 'install', 'the install page')
  })

  test('the theme switch survives a reload; screenshots of both themes', async () => {
    const button = page.locator('[data-test="theme"]')
    assert.equal(await themeOf(page), 'dark')
    assert.equal(await button.getAttribute('title'), '切换浅色主题')
    await page.screenshot({ path: artifactPath('frame-dark.png') })

    await button.click()
    assert.equal(await themeOf(page), 'light')
    assert.equal(await button.getAttribute('title'), '切换深色主题')
    assert.equal(await page.evaluate(() => localStorage.getItem('larkspindle-theme')), 'light')
    // The style sheet's light colours apply.
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor)
    assert.equal(await background(), 'rgb(244, 247, 251)')
    await page.screenshot({ path: artifactPath('frame-light.png') })

    // After a reload the page reads the stored theme again, and keeps it
    // through its start-up.
    await page.reload()
    await waitForPassesEnded(page, 1)
    assert.equal(await themeOf(page), 'light')
    assert.equal(await page.locator('[data-test="theme"]').getAttribute('title'), '切换深色主题')
    assert.equal(await background(), 'rgb(244, 247, 251)')

    await page.locator('[data-test="theme"]').click()
    assert.equal(await themeOf(page), 'dark')
    await page.reload()
    await waitForPassesEnded(page, 1)
    assert.equal(await themeOf(page), 'dark')
    assert.equal(await background(), 'rgb(5, 12, 20)')
  })

  test('the first frame comes from the page itself, in the chosen theme, and answers nothing; screenshots', async () => {
    // The application's script held back: what shows is the first frame.
    const first = await env.context.newPage()
    await first.route(/\/assets\/index-[^/]*\.js$/, (route) => route.abort())
    let sockets = 0
    first.on('websocket', () => (sockets += 1))
    const background = () => first.evaluate(() => getComputedStyle(document.body).backgroundColor)
    for (const [theme, colour] of [
      ['dark', 'rgb(5, 12, 20)'],
      ['light', 'rgb(244, 247, 251)'],
    ]) {
      await first.goto(env.sessionPage)
      await first.evaluate((t) => localStorage.setItem('larkspindle-theme', t), theme)
      await first.reload()
      await first.locator('.ls-stage-tab').first().waitFor()
      assert.equal(await background(), colour, theme)
      // The theme switch shows the icon of the theme chosen, and only that one.
      const shown = await first
        .locator('[data-test="theme"] svg')
        .evaluateAll(
          (icons, t) =>
            icons
              .filter((i) => getComputedStyle(i).display !== 'none')
              .map((i) => i.classList.contains(t === 'light' ? 'lucide-moon' : 'lucide-sun')),
          theme,
        )
      assert.deepEqual(shown, [true], theme)
      // Nothing in it works yet: the copy is inert, and no application runs.
      assert.equal(await first.evaluate(() => document.querySelector('.ls-app').inert), true)
      assert.equal(sockets, 0)
      await first.screenshot({ path: artifactPath(`first-frame-${theme}.png`) })
    }
    await first.evaluate(() => localStorage.setItem('larkspindle-theme', 'dark'))
    await first.close()
  })

  test('the address opens a page by its query parameter or fragment', async () => {
    // Relative to the session's page.
    const cases = [
      { path: '?page=logs', want: 'logs' },
      { path: '#settings', want: 'settings' },
      { path: '?page=watch', want: 'watch' },
      { path: '?page=nowhere', want: 'install' },
    ]
    for (const { path, want } of cases) {
      const other = await env.context.newPage()
      try {
        await other.goto(`${env.sessionPage}${path}`)
        // The page is chosen during start-up, before its first health pass.
        await waitForPassesEnded(other, 1)
        assert.equal(await other.locator('main.ls-content').getAttribute('data-page'), want, path)
        assert.equal(await other.locator('.ls-nav-item.is-active').getAttribute('data-page'), want, path)
      } finally {
        await other.close()
      }
    }
  })

  test('the refresh button spins during a pass, which ends with "已完成健康检查。"', async () => {
    const button = page.locator('[data-test="refresh"]')
    await openPanel(page)
    await closePanel(page)
    assert.equal(await unreadBadge(page).count(), 0)
    const before = await healthPasses(page)
    assert.equal(await button.isDisabled(), false)
    const ensures = bridge.calls('EnsureRuntimeDependencies').length

    await button.click()
    const after = await waitForPassesEnded(page, before.ended + 1)
    assert.equal(after.started, before.started + 1)
    // Spinning and busy while it ran; no longer spinning once it ended.
    assert.equal(after.spinningAtStart, before.spinningAtStart + 1)
    assert.equal(after.spinningAtEnd, 0)
    assert.equal(await button.isDisabled(), false)
    assert.equal(await button.locator('.is-spinning').count(), 0)
    // A pass by hand always asks for the runtime resources.
    assert.ok(bridge.calls('EnsureRuntimeDependencies').length > ensures)

    const unread = (await unreadBadge(page).textContent()).trim()
    const entries = await openPanel(page)
    assert.deepEqual(entries[0], { title: '提示', detail: '已完成健康检查。', tone: 'tone-blue' })
    // Nothing else changed: only the notice is new.
    assert.equal(unread, '1')
    await closePanel(page)
  })

  test('a killed service is started again by the next 15-second pass of the page clock', async () => {
    // Only this page runs passes from now on. (It opens before the others
    // close: a browser whose last window closes ends its session.)
    const clocked = await env.context.newPage()
    for (const other of env.context.pages()) if (other !== clocked) await other.close()
    const calls = recordBridge(clocked)
    const t0 = Date.now()
    await clocked.clock.install({ time: t0 })
    // Time stands still from the page's start: its 15-second timer is set at
    // t0 + 1 s and first fires at t0 + 16 s.
    await clocked.clock.pauseAt(t0 + 1000)
    await clocked.goto(env.sessionPage)
    await waitForPassesEnded(clocked, 1)
    const starts = () => calls.calls('StartBackendWithRequest').length + calls.calls('RestartBackendWithRequest').length
    // Its first pass found the service running and healthy.
    assert.equal(starts(), 0)

    const [victim] = serviceProcesses(env.app.child.pid)
    assert.ok(victim, 'no service process to kill')
    process.kill(victim.pid, 'SIGKILL')
    await waitFor(async () => (await env.healthz()).error, 'the killed service to stop answering')
    await waitFor(
      async () => (await shellCall(clocked, 'GetSnapshot')).result.backend.running === false,
      'the program to see the exit',
    )

    // 14 s after the timer was set: no pass yet, nothing started the service.
    await clocked.clock.runFor(14000)
    assert.equal((await healthPasses(clocked)).started, 1)
    assert.equal(starts(), 0)
    assert.ok((await env.healthz()).error)

    // 15 s after: the timer's pass starts it again.
    await clocked.clock.runFor(1000)
    const seen = await waitForPassesEnded(clocked, 2)
    assert.equal(seen.started, 2)
    assert.equal(calls.calls('StartBackendWithRequest').length, 1)
    const [again] = serviceProcesses(env.app.child.pid)
    assert.ok(again && again.pid !== victim.pid, 'no new service process')
    const health = await waitFor(async () => {
      const r = await env.healthz()
      return r.status ? r : null
    }, 'the service to answer again')
    assert.equal(health.json.ok, true)

    // The timer goes on: 15 s later its next pass finds the service running
    // and healthy, leaves it alone, and the chip shows it.
    await clocked.clock.runFor(15000)
    assert.equal((await waitForPassesEnded(clocked, 3)).started, 3)
    assert.equal(calls.calls('StartBackendWithRequest').length, 1)
    assert.equal(calls.calls('RestartBackendWithRequest').length, 0)
    assert.equal(await chipOk(clocked, '本机服务'), true)
    assert.deepEqual(serviceProcesses(env.app.child.pid).map((p) => p.pid), [again.pid])
  })

  test('no request went anywhere but the program', () => {
    // The page reaches the service only through the program: not even its
    // /healthz is asked for by the browser.
    assert.ok(env.requests.length > 0)
    assert.deepEqual(foreignRequests(env.requests, env.app.origin), [])
  })
})

// ---- a scripted service whose health the test switches ----

describe('notifications of a service that goes down and recovers', () => {
  let env
  let page
  let dir
  let healthFile

  before(async () => {
    dir = makeTempDir()
    healthFile = join(dir, 'health')
    writeFileSync(healthFile, 'healthy\n')
    const fake = join(here, 'fixtures', 'fake-service.mjs')
    chmodSync(fake, 0o755)
    env = await launch({
      service: fake,
      env: { LS_E2E_FAKE_HEALTH_FILE: healthFile },
    })
    ;({ page } = await openSettledPage(env))
  })

  after(async () => {
    await env?.close()
    removeDir(dir)
  })

  async function passByHand() {
    const { ended } = await healthPasses(page)
    await page.locator('[data-test="refresh"]').click()
    await waitForPassesEnded(page, ended + 1)
  }

  test('the panel shows "本机服务状态异常", then "本机服务已恢复"; opening it clears the unread count', async () => {
    // The page's first pass found the stand-in running and healthy; without a
    // Codex home and without installation resources those two chips are down.
    assert.deepEqual(await chipStates(page), [
      { label: 'Codex', ok: false },
      { label: '本机服务', ok: true },
      { label: '安装资源', ok: false },
    ])
    assert.equal((await env.healthz()).json.build.commit, 'e2e')
    let unread = (await unreadBadge(page).textContent()).trim()
    const initial = await openPanel(page)
    assert.deepEqual(titles(initial), ['安装资源状态异常', 'Codex状态异常'])
    assert.equal(unread, '2')
    assert.equal(await unreadBadge(page).count(), 0)
    await closePanel(page)

    // Down: the pass restarts the unhealthy service and reports it.
    const [first] = serviceProcesses(env.app.child.pid)
    writeFileSync(healthFile, 'unhealthy\n')
    await passByHand()
    assert.equal(await chipOk(page, '本机服务'), false)
    const [second] = serviceProcesses(env.app.child.pid)
    assert.ok(first && second && second.pid !== first.pid, 'the unhealthy service was not restarted')
    const answer = await waitFor(async () => {
      const r = await env.healthz()
      return r.status ? r : null
    }, 'the restarted service to answer')
    assert.equal(answer.status, 503)
    unread = (await unreadBadge(page).textContent()).trim()
    const down = await openPanel(page)
    // Newest first: the pass's notice, then the service's trouble.
    assert.deepEqual(titles(down), ['提示', '本机服务状态异常', '安装资源状态异常', 'Codex状态异常'])
    assert.equal(unread, '2')
    const trouble = down.find((n) => n.title === '本机服务状态异常')
    assert.equal(trouble.tone, 'tone-amber')
    assert.notEqual(trouble.detail, '')
    assert.equal(await unreadBadge(page).count(), 0)
    await closePanel(page)

    // Recovered: healthy again, the next pass reports it.
    writeFileSync(healthFile, 'healthy\n')
    await passByHand()
    assert.equal(await chipOk(page, '本机服务'), true)
    unread = (await unreadBadge(page).textContent()).trim()
    const recovered = await openPanel(page)
    // Newest first: the pass's notice, raised again at its end, then the
    // recovery it found.
    assert.deepEqual(titles(recovered), [
      '提示',
      '本机服务已恢复',
      '本机服务状态异常',
      '安装资源状态异常',
      'Codex状态异常',
    ])
    assert.equal(unread, '2')
    assert.equal(recovered[1].tone, 'tone-green')
    assert.equal(recovered[1].detail, `0.0.0.0:${env.port}`)
    assert.equal(await unreadBadge(page).count(), 0)
    await closePanel(page)
    assert.equal(await unreadBadge(page).count(), 0)
  })

  test('no request went anywhere but the program', () => {
    assert.ok(env.requests.length > 0)
    assert.deepEqual(foreignRequests(env.requests, env.app.origin), [])
  })
})

// ---- the developer environment ----

describe('a developer environment enabled in the saved settings', () => {
  let env
  let page
  let devPort

  before(async () => {
    // A checkout whose start script has go run the real service, as its child, on the developer port.
    const tools = makeTempDir()
    const checkout = join(tools, 'checkout')
    mkdirSync(join(checkout, 'scripts'), { recursive: true })
    writeFileSync(join(checkout, 'scripts', 'start-local.sh'), '#!/bin/sh\n"$LARKSPINDLE_GO_BIN" run ./cmd/larkspindle serve\n')
    chmodSync(join(checkout, 'scripts', 'start-local.sh'), 0o755)
    writeFileSync(
      join(tools, 'go'),
      `#!/bin/sh\n'${serviceBinary}' serve --listen "$LARKSPINDLE_LISTEN" --public-base-url "$LARKSPINDLE_PUBLIC_BASE_URL" --pairing-slot "$LARKSPINDLE_PAIRING_SLOT" &\nwait\n`,
    )
    chmodSync(join(tools, 'go'), 0o755)
    devPort = await freePort()
    env = await launch({
      service: serviceBinary,
      codex: true,
      // The port clean-up runs the system's lsof.
      env: { PATH: `${tools}:${toolDir(['lsof'])}` },
      settings: {
        developerEnvironment: { enabled: true, repoPath: checkout, baseUrl: `http://localhost:${devPort}` },
      },
      // The page's developer form holds the same address, which it keeps as a custom one.
      storage: {
        'larkspindle-dev-environment': JSON.stringify({
          enabled: true,
          repoPath: checkout,
          devBaseUrl: `http://localhost:${devPort}`,
          accessMode: 'custom',
        }),
      },
    })
    env.tools = tools
    ;({ page } = await openSettledPage(env))
  })

  after(async () => {
    await env?.close()
    if (env?.tools) removeDir(env.tools)
  })

  test('the developer chip turns OK and no developer state failure is raised', async () => {
    await waitFor(async () => (await httpGet(`http://127.0.0.1:${devPort}/healthz`)).status === 200, 'the developer copy')
    await waitFor(async () => {
      const states = await chipStates(page)
      return states.some((c) => c.label === '开发环境' && c.ok)
    }, 'the 开发环境 chip to be OK', 40000)
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('larkspindle-dev-environment')))
    assert.equal(saved.devBaseUrl, `http://localhost:${devPort}`)
    const entries = await openPanel(page)
    assert.deepEqual(entries.filter((n) => n.title === '开发环境状态读取失败'), [])
    await closePanel(page)
    await page.screenshot({ path: artifactPath('frame-developer-environment.png') })
  })

  test('the developer tab stops, starts, restarts the copy and clears its log lines', async () => {
    const devHealthz = async () => (await httpGet(`http://127.0.0.1:${devPort}/healthz`)).status
    const devChipOk = async () => (await chipStates(page)).some((c) => c.label === '开发环境' && c.ok)
    const stateText = async () => (await page.locator('[data-test="dev-state"]').textContent()).trim()
    const toggle = page.locator('[data-test="dev-toggle"]')
    const newTitles = async (seen) => {
      const entries = await openPanel(page)
      await closePanel(page)
      return titles(entries).slice(0, entries.length - seen)
    }
    const panelSize = async () => {
      const entries = await openPanel(page)
      await closePanel(page)
      return entries.length
    }
    await showPage(page, 'settings')
    await showTab(page, '开发者', '开发环境配置')
    await waitFor(async () => (await stateText()).startsWith('运行中'), 'the tab to show the copy running')

    // Stop: the copy on the developer port goes away and the chip turns.
    let seen = await panelSize()
    assert.equal(await toggle.getAttribute('title'), '停止开发环境')
    await toggle.click()
    await waitFor(async () => (await stateText()).startsWith('未启动'), 'the tab to show the copy stopped', 20000)
    await waitFor(async () => (await devHealthz()) !== 200, 'the developer copy to stop answering')
    assert.deepEqual(await newTitles(seen), ['开发环境已停止'])
    await page.locator('[data-test="developer-tab"] button', { hasText: '重新检测' }).first().click()
    await waitFor(async () => !(await devChipOk()), 'the 开发环境 chip to leave OK', 20000)

    // Start by the play button: it answers again and the chip is OK.
    seen = await panelSize()
    assert.equal(await toggle.getAttribute('title'), '启动开发环境')
    await toggle.click()
    await waitFor(async () => (await devHealthz()) === 200, 'the developer copy to answer again', 40000)
    await waitFor(async () => (await newTitles(seen)).length > 0, 'the start to be reported', 40000)
    assert.deepEqual(await newTitles(seen), ['开发环境已启动'])
    await waitFor(async () => (await stateText()).startsWith('运行中'), 'the tab to show the copy running')
    await waitFor(devChipOk, 'the 开发环境 chip to be OK', 40000)

    // Restart: the copy goes away and comes back; the start is reported again.
    assert.equal(await devHealthz(), 200)
    await openPanel(page)
    await closePanel(page)
    assert.equal(await unreadBadge(page).count(), 0)
    let outage = false
    let watching = true
    const watcher = (async () => {
      while (watching && !outage) {
        outage = (await devHealthz()) !== 200
        await new Promise((r) => setTimeout(r, 20))
      }
    })()
    await page.locator('[data-test="dev-restart"]').click()
    await waitFor(async () => (await unreadBadge(page).count()) > 0, 'the restart to be reported', 40000)
    watching = false
    await watcher
    assert.equal(outage, true, 'the restart stopped the running copy')
    const afterRestart = await openPanel(page)
    await closePanel(page)
    assert.equal(afterRestart[0].title, '开发环境已启动')
    assert.deepEqual(afterRestart.filter((n) => /失败/.test(n.title)), [])
    assert.equal(await devHealthz(), 200)
    await waitFor(async () => (await stateText()).startsWith('运行中'), 'the tab to show the copy running again')

    // Clear: the log lines of the runs are gone from the tab.
    const rows = page.locator('[data-test="dev-log-rows"] .ls-line-text')
    await waitFor(async () => (await rows.count()) > 0, 'log lines of the runs')
    await page.locator('[data-test="dev-clear-logs"]').click()
    await page.locator('[data-test="dev-log-empty"]').waitFor()
    assert.equal(await rows.count(), 0)
    await page.screenshot({ path: artifactPath('settings-developer-running.png') })
  })
})
