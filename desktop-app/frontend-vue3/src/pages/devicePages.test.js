import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import InstallPage from './InstallPage.vue'
import WatchPage from './WatchPage.vue'
import { appStoreKey } from '../stores/app.js'
import { createTestStore, emulator, sampleInstaller, watchDevice } from '../stores/testing/fakes.js'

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

async function mountPage(page, { installer = sampleInstaller(), handlers = {} } = {}) {
  const made = createTestStore({ world: { installer }, handlers })
  await made.store.service.loadSnapshot()
  await made.store.installer.loadInstallerState()
  made.store.installer.syncWizardWithInstallerState()
  wrapper = mount(page, { global: { provide: { [appStoreKey]: made.store } }, attachTo: document.body })
  return { ...made, wrapper }
}

const texts = (list) => list.map((node) => node.text())

describe('install page', () => {
  it('highlights the stage\'s own action until the stage is done, then the way on', async () => {
    const { store } = await mountPage(InstallPage, { installer: sampleInstaller({ devices: [] }) })
    store.installer.openStage('connect')
    await flushPromises()
    const tone = (selector) => wrapper.get(selector).classes().find((name) => name.startsWith('tone-'))
    expect(wrapper.get('[data-test="stage-action"]').text()).toBe('开始连接')
    expect(tone('[data-test="stage-action"]')).toBe('tone-primary')
    expect(tone('[data-test="primary"]')).toBe('tone-secondary')
    store.installer.markCompleted('connect', '手表已连接。')
    await flushPromises()
    expect(tone('[data-test="stage-action"]')).toBe('tone-secondary')
    expect(tone('[data-test="primary"]')).toBe('tone-primary')
    // The first stage has no action of its own: its way on leads.
    store.installer.openStage('prepare')
    await flushPromises()
    expect(tone('[data-test="primary"]')).toBe('tone-primary')
  })

  it('opens only reached stages and shows the download bar', async () => {
    const installer = sampleInstaller({
      adb: { available: false, message: '未检测到 ADB' },
      runtime: { resources: { platformTools: { phase: 'downloading', downloadedBytes: 3 * 1048576, totalBytes: 12 * 1048576, bytesPerSecond: 1048576, message: '正在下载安装工具' } } },
    })
    const { store } = await mountPage(InstallPage, { installer })
    const tabs = wrapper.findAll('.ls-stage-tab')
    // Not yet reachable stages stay in the Tab order, marked as unavailable.
    expect(tabs.map((tab) => tab.attributes('aria-disabled') === 'true')).toEqual([false, true, true, true])
    const bar = wrapper.get('[data-test="auto-platformTools"] [role="progressbar"]')
    expect(bar.attributes('aria-valuenow')).toBe('25')
    expect(wrapper.get('[data-test="auto-platformTools"] .ls-progress-percent').text()).toBe('25%')
    expect(wrapper.get('[data-test="auto-platformTools"] .ls-progress-label').text()).toBe('正在下载安装工具 · 1.0 MB/s · 3.0 MB / 12 MB')
    expect(wrapper.get('[data-test="auto-platformTools"] .ls-chip').text()).toBe('下载中')

    await wrapper.get('[data-test="toggle-all"]').trigger('click')
    expect(wrapper.get('[data-test="toggle-all"]').text()).toBe('取消全选')
    await wrapper.get('[data-test="primary"]').trigger('click')
    // The tools are still downloading: the stage stays.
    expect(store.installer.state.wizard.currentStage).toBe('prepare')
    await tabs[2].trigger('click')
    expect(store.installer.state.wizard.currentStage).toBe('prepare')
  })

  it.each([
    ['downloading', { phase: 'downloading', downloadedBytes: 3 * 1048576, totalBytes: 12 * 1048576, bytesPerSecond: 1048576 }, '25%', '正在下载 · 1.0 MB/s · 3.0 MB / 12 MB'],
    ['verifying', { phase: 'verifying', message: '正在校验安装工具' }, '100%', '正在校验安装工具'],
    ['extracting', { phase: 'extracting', percent: 40 }, '40%', '正在解压'],
  ])('shows the percent beside the bar and the label on a line of its own (%s)', async (_name, progress, percent, label) => {
    const installer = sampleInstaller({ adb: { available: false, message: '未检测到 ADB' }, runtime: { resources: { platformTools: progress } } })
    await mountPage(InstallPage, { installer })
    const item = wrapper.get('[data-test="auto-platformTools"]')
    expect(item.get('[role="progressbar"]').attributes('aria-valuenow')).toBe(percent.replace('%', ''))
    expect(item.get('.ls-progress-percent').text()).toBe(percent)
    expect(item.get('.ls-progress-label').text()).toBe(label)
  })

  it('shows the failure with its tip and leads to the danger tab', async () => {
    const { store } = await mountPage(InstallPage, { installer: sampleInstaller({ devices: [watchDevice()] }) })
    store.installer.openStage('config')
    store.installer.state.installerState = sampleInstaller({ devices: [watchDevice()], phase: 'troubleshooting', message: '手表已存在配对信息' })
    store.installer.syncWizardWithInstallerState()
    await flushPromises()
    const banner = wrapper.get('[data-test="failure"]')
    expect(banner.text()).toContain('手表已存在配对信息')
    expect(banner.text()).toContain('如果你确实要重置当前本机配对，可直接去危险操作页清空。')
    await banner.get('button').trigger('click')
    expect(store.ui.state.currentPage).toBe('settings')
    expect(store.settings.state.settingsTab).toBe('danger')
  })

  it('shows the public placeholder as a placeholder, never as the value', async () => {
    const { store } = await mountPage(InstallPage)
    store.installer.openStage('config')
    await flushPromises()
    const field = wrapper.get('[data-test="entry-public"] [data-test="entry-input"]')
    expect(field.element.value).toBe('')
    expect(field.attributes('placeholder')).toBe('https://your-domain.example.com')
    await field.setValue('https://mine.example.test')
    expect(store.installer.state.wizard.configEntries.public).toMatchObject({ url: 'https://mine.example.test', message: '请重新校验' })
  })

  it('switches an address entry with the same switch as the settings pages: one knob, on and off', async () => {
    const { store } = await mountPage(InstallPage)
    store.installer.openStage('config')
    await flushPromises()
    const names = ['lan', 'public', 'tunnel']
    for (const name of names) {
      const switches = wrapper.findAll(`[data-test="entry-${name}"] .ls-switch`)
      expect(switches).toHaveLength(1)
      // The knob is the switch's own; nothing inside draws a second one.
      expect(switches[0].element.tagName).toBe('BUTTON')
      expect(switches[0].element.children).toHaveLength(0)
      expect(switches[0].attributes('role')).toBe('switch')
    }
    const toggle = wrapper.get('[data-test="entry-public"] [role="switch"]')
    expect([toggle.attributes('aria-checked'), toggle.attributes('aria-label')]).toEqual(['false', '启用公网'])
    await toggle.trigger('click')
    expect(store.installer.state.wizard.configEntries.public.enabled).toBe(true)
    expect(toggle.attributes('aria-checked')).toBe('true')
    await toggle.trigger('click')
    expect(store.installer.state.wizard.configEntries.public.enabled).toBe(false)
    expect(toggle.attributes('aria-checked')).toBe('false')
  })

  it('shows the skip note and keeps the connect address in step with the watch address', async () => {
    const { store } = await mountPage(InstallPage, { installer: sampleInstaller({ devices: [emulator()] }) })
    store.installer.openStage('connect')
    await flushPromises()
    expect(wrapper.text()).toContain('检测到已连接模拟器 emulator-5554，已跳过无线配对。')
    await wrapper.get('[data-test="pair-ip"]').setValue('192.168.31.88')
    expect(store.installer.state.installForm.connectIp).toBe('192.168.31.88')
    await wrapper.get('[data-test="advanced"]').trigger('click')
    await wrapper.get('[data-test="connect-ip"]').setValue('192.168.31.99')
    await wrapper.get('[data-test="pair-ip"]').setValue('192.168.31.77')
    expect(store.installer.state.installForm.connectIp).toBe('192.168.31.99')
  })
})

describe('watch page', () => {
  it('labels the sample rows while no device is listed', async () => {
    const { store } = await mountPage(WatchPage)
    store.installer.setWatchTab('history')
    await flushPromises()
    expect(wrapper.get('[data-test="sample-caption"]').text()).toContain('示例数据')
    const rows = wrapper.findAll('tbody tr')
    expect(rows).toHaveLength(3)
    for (const row of rows) expect(row.text()).toContain('示例')
  })

  it('shows real devices without sample marks and chooses one', async () => {
    const two = [watchDevice('10.1.1.40:5555'), emulator()]
    const { store, fake } = await mountPage(WatchPage, {
      installer: sampleInstaller({ devices: two }),
      handlers: { SelectInstallerDevice: (serial) => sampleInstaller({ devices: two, selectedSerial: serial }) },
    })
    store.installer.setWatchTab('connection')
    await flushPromises()
    const buttons = wrapper.findAll('[data-test="device-choice"]')
    expect(texts(buttons.map((b) => b.find('.ls-device-choice-meta')))).toEqual(['手表 · device', '模拟器 · device'])
    await buttons[0].trigger('click')
    await flushPromises()
    expect(fake.calls.find((c) => c.method === 'SelectInstallerDevice').args).toEqual(['10.1.1.40:5555'])
    store.installer.setWatchTab('overview')
    await flushPromises()
    expect(wrapper.text()).toContain('10.1.1.40')
    store.installer.setWatchTab('history')
    await flushPromises()
    expect(wrapper.find('[data-test="sample-caption"]').exists()).toBe(false)
    expect(wrapper.text()).not.toContain('示例')
  })

  it('shows the payload summary after copying the link, never the link', async () => {
    const payload = {
      apiBase: 'http://10.1.1.5:8787', pairUrl: 'p?t=SECRETTOKEN', bootstrapUri: 'larkspindle://b?t=SECRETTOKEN', adbCommand: 'am start SECRETTOKEN',
      deviceName: 'watch', tokenFingerprint: '0badcafe', createdAt: '2025-01-06T17:30:00+08:00',
    }
    const { store, fake } = await mountPage(WatchPage, { handlers: { PrepareWatchBootstrap: () => payload } })
    store.installer.setWatchTab('config')
    await flushPromises()
    await wrapper.get('[data-test="generate-uri"]').trigger('click')
    await flushPromises()
    expect(fake.copied).toEqual(['larkspindle://b?t=SECRETTOKEN'])
    expect(wrapper.get('[data-test="generate-uri"]').text()).toContain('已复制')
    expect(wrapper.get('[data-test="payload-alert"]').text()).toContain('watch · token 指纹 0badcafe · http://10.1.1.5:8787')
    expect(document.body.innerHTML).not.toContain('SECRETTOKEN')
  })
})
