import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import App from '../App.vue'
import SettingsPage from './SettingsPage.vue'
import DeveloperUsageDialog from '../components/settings/DeveloperUsageDialog.vue'
import { appStoreKey } from '../stores/app.js'
import { createTestStore, notices, sampleInstaller, watchDevice } from '../stores/testing/fakes.js'

let wrapper

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2025-01-06T09:30:00Z'))
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
})

function mountSettings(options = {}, tab = 'general', component = SettingsPage) {
  const made = createTestStore(options)
  made.store.settings.setSettingsTab(tab)
  wrapper = mount(component, { global: { provide: { [appStoreKey]: made.store } } })
  return { ...made, wrapper }
}

function button(wrapper, text) {
  const found = wrapper.findAll('button').find((b) => b.text().trim() === text)
  if (!found) throw new Error(`no button ${text}`)
  return found
}

describe('settings page', () => {
  it.each([
    ['常规', '常规设置'],
    ['本机服务', '本机服务'],
    ['Codex 环境', '压缩状态 hooks'],
    ['手表安装资源', '手表安装资源'],
    ['隐私与安全', '隐私与安全'],
    ['更新', '更新'],
    ['开发者', '开发环境配置'],
    ['高级', '高级'],
    ['危险操作', '危险操作'],
  ])('the tab %j shows %j', async (label, panel) => {
    const { wrapper } = mountSettings()
    await wrapper.findAll('.ls-tab').find((tab) => tab.text() === label).trigger('click')
    expect(wrapper.findAll('.ls-panel-title').map((title) => title.text())).toContain(panel)
  })

  it('draws the danger tab red', () => {
    const { wrapper } = mountSettings()
    expect(wrapper.findAll('.ls-tab.is-danger').map((tab) => tab.text())).toEqual(['危险操作'])
  })

  it.each([
    ['resetDesktop', 'ResetDesktopSettings', '重置 Desktop 配置？', '本页面保存的主题'],
    ['resetBackend', 'ResetBackendConfig', '重置本机服务配置？', '全部手表配对都会被清除'],
    ['revokeTunnel', 'RevokeManagedTunnel', '撤销托管隧道？', '隧道凭据（token）和本机安装标识会被删除'],
  ])('the danger card %s asks first, naming what will be lost, then calls %s', async (action, method, title, lost) => {
    const { wrapper, fake } = mountSettings({ handlers: { [method]: () => ({}) } }, 'danger')
    await wrapper.get(`[data-danger="${action}"] button`).trigger('click')
    const dialog = wrapper.get('[data-test="danger-dialog"]')
    expect(dialog.attributes('role')).toBe('alertdialog')
    expect(dialog.text()).toContain(title)
    expect(dialog.text()).toContain(lost)
    await wrapper.get('[data-test="danger-cancel"]').trigger('click')
    expect(wrapper.find('[data-test="danger-dialog"]').exists()).toBe(false)
    expect(fake.calls).toEqual([])

    await wrapper.get(`[data-danger="${action}"] button`).trigger('click')
    await wrapper.get('[data-test="danger-confirm"]').trigger('click')
    await flushPromises()
    expect(fake.count(method)).toBe(1)
    expect(wrapper.find('[data-test="danger-dialog"]').exists()).toBe(false)
  })

  it('"清空" reads "正在清空..." and waits while a pairing reset runs', async () => {
    const { wrapper, store, fake } = mountSettings({ handlers: { ClearBackendPairing: () => new Promise(() => {}) } }, 'danger')
    const clear = wrapper.get('[data-danger="clearBeta"] button')
    await clear.trigger('click')
    expect(clear.text()).toBe('正在清空...')
    expect(clear.attributes('disabled')).toBeDefined()
    expect(fake.count('ClearBackendPairing')).toBe(1)
    store.service.state.pairingAction.scope = 'dev'
    await flushPromises()
    expect(clear.text()).toBe('清空')
    expect(clear.attributes('disabled')).toBeDefined()
  })

  it.each([
    ['general', [['launchAtLogin', '开机启动 LarkSpindle'], ['autoStartBackend', '启动后自动启动本机服务'], ['minimizeToTray', '关闭窗口后最小化到托盘']]],
    [
      'privacy',
      [
        ['redactDiagnostics', '诊断包默认脱敏'],
        ['allowUpdateChecks', '允许检查更新'],
      ],
    ],
    [
      'advanced',
      [
        ['useSystemAdb', '使用系统 PATH 中的 adb'],
        ['developerLogs', '启用开发者日志'],
        ['showRawCommandOutput', '显示原始命令输出'],
        ['experimentalManagedTunnel', '实验性托管隧道'],
      ],
    ],
  ])('the %s tab switches these preferences under these labels', async (tab, expected) => {
    const { wrapper } = mountSettings({}, tab)
    expect(
      wrapper
        .findAll('.ls-switch-row[data-pref]')
        .map((row) => [row.attributes('data-pref'), row.get('[role="switch"]').attributes('aria-label')]),
    ).toEqual(expected)
  })

  it('shows diagnostics redaction on and fixed, and says so', () => {
    const { wrapper } = mountSettings({}, 'privacy')
    const row = wrapper.get('[data-pref="redactDiagnostics"]')
    expect(row.get('[role="switch"]').attributes('aria-checked')).toBe('true')
    expect(row.get('[role="switch"]').attributes('disabled')).toBeDefined()
    expect(row.text()).toContain('诊断信息始终脱敏，不能关闭。')
  })

  it('the login switch shows what the program saved', async () => {
    const { wrapper, fake } = mountSettings({
      handlers: { SetLaunchAtLogin: (on) => ({ autoStartBackend: true, floatingWidgetEnabled: true, launchAtLogin: on }) },
    })
    const login = wrapper.get('[data-pref="launchAtLogin"] [role="switch"]')
    expect(login.attributes('aria-checked')).toBe('false')
    await login.trigger('click')
    await flushPromises()
    expect(fake.calls.map((c) => [c.method, ...c.args])).toEqual([['SetLaunchAtLogin', true]])
    expect(login.attributes('aria-checked')).toBe('true')
  })

  it('the privacy and advanced tabs show their switches, the port and the stored values', async () => {
    const { wrapper, store } = mountSettings({}, 'advanced')
    expect(wrapper.findAll('.ls-switch-row').map((row) => row.text())).toEqual([
      '使用系统 PATH 中的 adb',
      'ADB 服务端端口5037',
      '启用开发者日志',
      '显示原始命令输出',
      '实验性托管隧道',
    ])
    const raw = wrapper.get('[data-pref="showRawCommandOutput"] [role="switch"]')
    expect(raw.attributes('aria-checked')).toBe('false')
    await raw.trigger('click')
    expect(store.settings.state.settingsPreferences.showRawCommandOutput).toBe(true)
    expect(raw.attributes('aria-checked')).toBe('true')
  })
})

describe('backend tab', () => {
  it.each([
    [{ platform: 'linux', diagnosticsDir: '/data/state/larkspindle/diagnostics' }, '/data/state/larkspindle/diagnostics'],
    [{ platform: 'linux' }, '~/.local/state/larkspindle/diagnostics'],
  ])('names the folder diagnostics are exported to, from the snapshot %j', async (system, shown) => {
    const { wrapper, store } = mountSettings({}, 'backend')
    store.service.state.snapshot = { ...store.service.state.snapshot, system }
    await flushPromises()
    const row = wrapper.findAll('tr, .ls-info-row, li, div').map((el) => el.text()).find((t) => t.startsWith('诊断目录'))
    expect(row).toBeDefined()
    expect(row).toContain(shown)
    expect(wrapper.text()).not.toContain('~/.larkspindle/diagnostics')
  })
})

describe('widget card', () => {
  it('shows the label, tone and detail, and holds the switch while busy', async () => {
    const { wrapper, store } = mountSettings()
    Object.assign(store.widget.state.floatingWidget, { enabled: true, running: false, restartAttempts: 3, message: '' })
    await flushPromises()
    expect(wrapper.get('[data-test="widget-chip"]').text()).toBe('已暂停重试')
    expect(wrapper.get('[data-test="widget-chip"]').classes()).toContain('tone-amber')
    expect(wrapper.get('[data-test="widget-alert"]').text()).toContain('正在等待本机服务和悬浮球辅助程序就绪。')
    expect(wrapper.text()).toContain('近 5 分钟已自动重试 3 次')
    const toggle = wrapper.get('[data-test="widget-switch"]')
    // Named by what it controls; its state is the switch's own (aria-checked).
    expect(toggle.attributes('aria-label')).toBe('桌面悬浮球')
    expect(toggle.attributes('aria-checked')).toBe('true')
    store.widget.state.floatingWidget.repairing = true
    await flushPromises()
    expect(toggle.attributes('disabled')).toBeDefined()
    expect(wrapper.get('[data-test="widget-refresh"]').attributes('disabled')).toBeDefined()
  })

  it('says why the keyring may ask for a password before the switch is used', () => {
    const { wrapper } = mountSettings()
    expect(wrapper.get('[data-test="widget-keyring-note"]').text()).toContain('系统密钥环（Secret Service）')
    expect(wrapper.get('[data-test="widget-card"]').text()).not.toContain('Keychain')
  })

  it('draws the alert as an error when an enabled widget cannot show', async () => {
    const { wrapper, store } = mountSettings()
    Object.assign(store.widget.state.floatingWidget, { enabled: true, running: false, message: '悬浮球凭据无效' })
    await flushPromises()
    expect(wrapper.get('[data-test="widget-alert"]').classes()).toContain('tone-error')
  })
})

describe('Codex and updates tabs', () => {
  it('"打开 hooks.json" waits for a hooks path', async () => {
    const { wrapper, store } = mountSettings({}, 'codex')
    expect(wrapper.get('[data-test="open-hooks"]').attributes('disabled')).toBeDefined()
    expect(wrapper.get('[data-test="install-hooks"]').text()).toBe('安装 hooks')
    store.settings.state.codexHookState = { installed: true, hooksPath: '/h/.codex/hooks.json', hooksPathLabel: '~/.codex/hooks.json' }
    await flushPromises()
    expect(wrapper.get('[data-test="open-hooks"]').attributes('disabled')).toBeUndefined()
    expect(wrapper.get('[data-test="install-hooks"]').text()).toBe('更新 hooks')
    expect(wrapper.get('[data-test="hooks-chip"]').text()).toBe('已写入')
  })

  it('shows the result column, the install button with its reason and the notes as text', async () => {
    const { wrapper, store } = mountSettings({}, 'updates')
    expect(wrapper.findAll('[data-test="update-table"] th').map((th) => th.text())).toEqual(['项目', '当前版本'])
    expect(wrapper.find('[data-test="install-update"]').exists()).toBe(false)
    store.update.state.updateCheckResult = {
      channel: 'beta',
      checkedAt: '2025-01-06T09:30:00Z',
      releaseSummary: '修复',
      latestDesktopVersion: '0.3.0',
      desktopUpdateAvailable: true,
      desktopInstallable: false,
      releaseNotes: [{ component: '桌面应用', text: '<img src=x onerror=alert(1)>' }],
    }
    await flushPromises()
    expect(wrapper.findAll('[data-test="update-table"] th').map((th) => th.text())).toEqual(['项目', '当前版本', '检查结果'])
    expect(wrapper.get('[data-test="update-table"] tbody').text()).toContain('新版本 0.3.0')
    expect(wrapper.get('[data-test="install-update"]').attributes('disabled')).toBeDefined()
    expect(wrapper.text()).toContain('当前更新包不能自动安装。')
    expect(wrapper.get('[data-test="release-notes"]').find('img').exists()).toBe(false)
    expect(wrapper.get('[data-test="release-notes"]').text()).toContain('<img src=x onerror=alert(1)>')
    expect(wrapper.get('[data-test="update-line"]').text()).toMatch(/^beta · .+ · 修复$/)

    store.update.state.updateCheckResult = { checkedAt: '2025-01-06T09:30:00Z', error: 'HTTP 503' }
    await flushPromises()
    expect(wrapper.get('[data-test="update-error"]').text()).toContain('HTTP 503')
    expect(wrapper.findAll('[data-test="update-table"] th')).toHaveLength(2)
  })

  // After a relaunch the tab shows what the status file says; a failed
  // update reads as a failure.
  it.each([
    ['failed', { phase: 'failed', message: 'Desktop 更新包校验失败：L.zip', version: '0.3.0' }, 'alert', 'Desktop 更新失败', 'Desktop 更新包校验失败：L.zip · 0.3.0'],
    ['handed over', { phase: 'restarting', message: '正在启动更新程序，Desktop 将自动重启', version: '0.3.0' }, 'note', 'Desktop 更新', '正在启动更新程序，Desktop 将自动重启 · 0.3.0'],
    ['without a version', { phase: 'completed', message: '已更新' }, 'note', 'Desktop 更新', '已更新'],
  ])('shows the last update status (%s)', async (_name, status, role, title, body) => {
    const { wrapper, store } = mountSettings({ handlers: { GetDesktopUpdateStatus: () => status } }, 'updates')
    expect(wrapper.find('[data-test="update-status"]').exists()).toBe(false)
    await store.update.loadDesktopUpdateStatus()
    await flushPromises()
    const alert = wrapper.get('[data-test="update-status"]')
    expect(alert.attributes('role')).toBe(role)
    expect(alert.get('.ls-alert-title').text()).toBe(title)
    expect(alert.get('.ls-alert-body').text()).toBe(body)
  })
})

describe('resources tab', () => {
  const sha = '0123456789abcdef0123456789abcdef'
  it.each([
    ['a debug package, the tunnel running',
      { adb: { available: true, version: '35.0.1' }, apk: { available: true, versionName: '1.3.0', installedVersionName: '1.2.0', debug: true, sha256: sha } },
      { running: true, resolvedBinary: '/cache/cloudflared' },
      ['35.0.1', '1.3.0', '1.2.0', '仅开发 / 模拟器可用', '0123456789abcdef...', '运行中']],
    ['a release package, cloudflared found',
      { adb: { available: false }, apk: { available: true, versionName: '1.3.0' } },
      { running: false, resolvedBinary: '/cache/cloudflared' },
      ['未检测', '1.3.0', '未检测', 'release 优先', '未检测', '已检测']],
    ['nothing yet', { adb: {}, apk: {} }, {}, ['未检测', '未检测', '未检测', 'release 优先', '未检测', '未检测']],
  ])('%s', async (_name, installer, tunnel, values) => {
    const { wrapper, store } = mountSettings({}, 'resources')
    store.installer.state.installerState = sampleInstaller(installer)
    store.service.state.snapshot = { ...store.service.state.snapshot, tunnel }
    await flushPromises()
    expect(wrapper.findAll('.ls-info-row dt').map((dt) => dt.text())).toEqual([
      'ADB 版本', '缓存安装包版本', '手表已安装版本', 'APK 发布策略', 'SHA-256', 'cloudflared 状态',
    ])
    expect(wrapper.findAll('.ls-info-row dd').map((dd) => dd.text())).toEqual(values)
  })
})

describe('"重新检测" on the Codex and developer tabs', () => {
  it.each(['codex', 'developer'])('runs a manual health pass from the %s tab and waits while one runs', async (tab) => {
    // The first snapshot load of the pass waits until the test releases it.
    let hold = false
    let release
    const { wrapper, store, fake } = mountSettings({
      handlers: {
        GetSnapshot: () => {
          if (!hold) return fake.world.snapshot
          hold = false
          return new Promise((resolve) => (release = () => resolve(fake.world.snapshot)))
        },
      },
    }, tab)
    const recheck = () => button(wrapper, '重新检测')
    expect(recheck().attributes('disabled')).toBeUndefined()
    hold = true
    await recheck().trigger('click')
    // The pass runs: the button waits for it, and a second click starts nothing.
    expect(store.health.state.globalHealthRunning).toBe(true)
    expect(recheck().attributes('disabled')).toBeDefined()
    await recheck().trigger('click')
    expect(fake.count('GetSnapshot')).toBe(1)
    release()
    for (let turn = 0; turn < 100 && store.health.state.globalHealthRunning; turn += 1) await flushPromises()
    // A manual pass: it asks for the runtime resources and says it is done.
    expect(fake.count('EnsureRuntimeDependencies')).toBe(1)
    expect(notices(store)).toEqual(['已完成健康检查。'])
    expect(store.health.state.globalHealthSummary.lastCheckedAt).toBe('2025-01-06T09:30:00.000Z')
    expect(recheck().attributes('disabled')).toBeUndefined()
  })
})

describe('developer tab', () => {
  const healthy = { state: 'healthy', running: true, managedByDesktop: true, lastHealth: { ok: true }, message: '开发环境运行中' }

  it('keeps "发送开发环境到手表" disabled until the copy is healthy and a device is selected', async () => {
    const { wrapper, store } = mountSettings({}, 'developer')
    const send = () => wrapper.get('[data-test="dev-send"]')
    expect(send().attributes('disabled')).toBeDefined()
    expect(wrapper.get('[data-test="dev-send-reason"]').text()).toBe('请先启动开发环境')
    store.developer.keepDeveloperSnapshot({ repositories: [], status: healthy, tunnel: {}, logs: [] })
    await flushPromises()
    expect(wrapper.get('[data-test="dev-send-reason"]').text()).toBe('未检测到目标设备')
    store.installer.state.installerState = sampleInstaller({ devices: [watchDevice()], selectedSerial: watchDevice().serial })
    await flushPromises()
    expect(send().attributes('disabled')).toBeUndefined()
    expect(wrapper.find('[data-test="dev-send-reason"]').exists()).toBe(false)
    expect(wrapper.get('[data-test="dev-device"]').text()).toBe('Watch One（已连接）')
  })

  it('shows the newest 24 log lines with their times and levels, or says there are none', async () => {
    const { wrapper, store } = mountSettings({}, 'developer')
    // No fake line: an empty state.
    expect(wrapper.find('[data-test="dev-log-rows"]').exists()).toBe(false)
    expect(wrapper.get('[data-test="dev-log-empty"]').text()).toBe('还没有开发环境日志。启动开发环境后，这里会显示最新的 24 行。')
    const logs = Array.from({ length: 30 }, (_, i) => ({ at: `2025-01-06T09:${String(i).padStart(2, '0')}:00+08:00`, message: `line ${i}` }))
    logs[29].message = '开发环境健康检查失败：HTTP 503'
    store.developer.keepDeveloperSnapshot({ repositories: [], status: healthy, tunnel: {}, logs })
    await flushPromises()
    const rows = wrapper.findAll('[data-test="dev-log-rows"] li')
    expect(rows).toHaveLength(24)
    expect(rows[0].text()).toBe('01-06 09:06:00INFOline 6')
    expect(rows[23].text()).toBe('01-06 09:29:00ERROR开发环境健康检查失败：HTTP 503')
  })

  it.each([
    ['without a log file', undefined, '日志会写入 Desktop 配置目录下的 logs 文件夹。'],
    ['with a log file', '~/.local/state/larkspindle/logs/dev.log', '日志文件：~/.local/state/larkspindle/logs/dev.log'],
  ])('"启动日志" shows the log-file line, then its two buttons, then the lines (%s)', async (_name, logFileLabel, line) => {
    const { wrapper, store } = mountSettings({}, 'developer')
    store.developer.keepDeveloperSnapshot({ repositories: [], status: { ...healthy, logFileLabel }, tunnel: {}, logs: [] })
    await flushPromises()
    // Without lines, the empty state stands where the lines go.
    const order = ['dev-log-file', 'dev-clear-logs', 'dev-open-log', 'dev-log-empty'].map((name) => wrapper.get(`[data-test="${name}"]`).element)
    expect(order[0].textContent.trim()).toBe(line)
    for (let i = 1; i < order.length; i++) {
      expect(order[i - 1].compareDocumentPosition(order[i]) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy()
    }
  })

  it('the base URL field is editable only for "custom"', async () => {
    const { wrapper, store } = mountSettings({}, 'developer')
    expect(wrapper.get('[data-test="dev-base-url"]').attributes('readonly')).toBeDefined()
    store.developer.setDeveloperAccessMode('custom')
    await flushPromises()
    expect(wrapper.get('[data-test="dev-base-url"]').attributes('readonly')).toBeUndefined()
  })

  it('"重置开发配对" reads "正在重置..." while it runs', async () => {
    const { wrapper } = mountSettings({ handlers: { ClearDeveloperPairing: () => new Promise(() => {}) } }, 'developer')
    await wrapper.get('[data-test="dev-pairing-reset"]').trigger('click')
    expect(wrapper.get('[data-test="dev-pairing-reset"]').text()).toBe('正在重置...')
    expect(wrapper.get('[data-test="dev-pairing-reset"]').attributes('disabled')).toBeDefined()
  })
})

describe('developer help dialog', () => {
  it.each([
    ['the backdrop', '[data-test="dev-dialog-backdrop"]'],
    ['the close button', '[data-test="dev-dialog-close"]'],
    ['"我知道了"', '[data-test="dev-dialog-ok"]'],
  ])('closes on %s', async (_name, selector) => {
    const { wrapper, store } = mountSettings({}, 'general', DeveloperUsageDialog)
    expect(wrapper.find('[role="dialog"]').exists()).toBe(false)
    store.developer.setDeveloperUsageDialogOpen(true)
    await flushPromises()
    expect(wrapper.get('.ls-dialog-title').text()).toBe('开发环境使用说明')
    expect(wrapper.findAll('.ls-alert-title').map((title) => title.text())).toEqual(['这个页面能做什么', '状态是怎么判断的', '需要注意'])
    expect(wrapper.findAll('.ls-alert')[2].classes()).toContain('tone-warn')
    // A click inside the dialog keeps it open.
    await wrapper.get('.ls-dialog').trigger('click')
    expect(store.developer.state.developerConfirmModalOpen).toBe(true)
    await wrapper.get(selector).trigger('click')
    expect(store.developer.state.developerConfirmModalOpen).toBe(false)
    expect(wrapper.find('[role="dialog"]').exists()).toBe(false)
  })

  it('opens from "使用说明" above the whole window', async () => {
    const made = createTestStore()
    made.store.ui.setPage('settings')
    made.store.settings.setSettingsTab('developer')
    wrapper = mount(App, { global: { provide: { [appStoreKey]: made.store } }, attachTo: document.body })
    // The settings page is loaded the first time it is shown.
    await vi.waitFor(() => wrapper.get('[data-test="dev-help"]'))
    await wrapper.get('[data-test="dev-help"]').trigger('click')
    const backdrop = wrapper.get('[data-test="dev-dialog-backdrop"]')
    // Outside the content area, after the notification panel: above everything.
    expect(wrapper.get('.ls-content').find('[role="dialog"]').exists()).toBe(false)
    expect(backdrop.element.parentElement).toBe(wrapper.get('.ls-app').element)
  })

  it('takes the focus, keeps Tab inside, closes on Escape and gives the focus back to its opener', async () => {
    const made = createTestStore()
    const host = document.createElement('div')
    document.body.appendChild(host)
    const opener = document.createElement('button')
    host.appendChild(opener)
    const mountPoint = document.createElement('div')
    host.appendChild(mountPoint)
    wrapper = mount(DeveloperUsageDialog, { attachTo: mountPoint, global: { provide: { [appStoreKey]: made.store } } })
    opener.focus()
    made.store.developer.setDeveloperUsageDialogOpen(true)
    await flushPromises()
    const dialog = wrapper.get('[data-test="dev-dialog"]')
    expect(document.activeElement).toBe(dialog.element)
    const close = wrapper.get('[data-test="dev-dialog-close"]').element
    const ok = wrapper.get('[data-test="dev-dialog-ok"]').element
    const tab = (shiftKey = false) =>
      document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true }))
    // From the last control Tab goes round to the first, and back.
    ok.focus()
    tab()
    expect(document.activeElement).toBe(close)
    tab(true)
    expect(document.activeElement).toBe(ok)
    // Focus put behind it comes back in.
    opener.focus()
    expect(dialog.element.contains(document.activeElement)).toBe(true)
    document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    await flushPromises()
    expect(made.store.developer.state.developerConfirmModalOpen).toBe(false)
    expect(document.activeElement).toBe(opener)
    wrapper.unmount()
    wrapper = null
    host.remove()
  })
})
