import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import LogsPage from './LogsPage.vue'
import { appStoreKey } from '../stores/app.js'
import { createTestStore, sampleInstaller, sampleSnapshot } from '../stores/testing/fakes.js'

let wrapper

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
})

function mountLogs(tab = 'events') {
  const made = createTestStore()
  made.store.logs.setLogsTab(tab)
  wrapper = mount(LogsPage, { global: { provide: { [appStoreKey]: made.store } } })
  return { ...made, wrapper }
}

describe('logs page', () => {
  it('shows the five summary cards', () => {
    const { wrapper } = mountLogs()
    expect(wrapper.findAll('.ls-status-card-title').map((title) => title.text())).toEqual(['Desktop', '本机服务', 'ADB', '手表 App', '网络访问'])
  })

  it('labels every sample row and line "示例", and no real one', async () => {
    const { wrapper, store } = mountLogs()
    expect(wrapper.findAll('[data-test="event-rows"] li')).toHaveLength(7)
    expect(wrapper.findAll('[data-test="event-rows"] .ls-sample-tag')).toHaveLength(7)
    expect(wrapper.get('[data-test="event-count"]').text()).toBe('7 条')

    store.logs.setLogsTab('raw')
    await flushPromises()
    let lines = wrapper.findAll('[data-test="raw-lines"] .ls-console-line')
    expect(lines).toHaveLength(8)
    expect(lines.every((line) => line.find('.ls-sample-tag').exists())).toBe(true)

    // Once something real was logged, only real lines show.
    store.installer.state.installerState = sampleInstaller({ logs: [{ at: '2025-01-06T09:20:01+08:00', source: 'adb', message: 'adb devices' }] })
    await flushPromises()
    lines = wrapper.findAll('[data-test="raw-lines"] .ls-console-line')
    expect(lines.map((line) => line.text())).toEqual(['[2025-01-06T09:20:01+08:00] [adb] adb devices'])
    expect(wrapper.get('[data-test="raw-count"]').text()).toBe('1 行')
  })

  it.each([
    ['events', 'event-empty'],
    ['raw', 'raw-empty'],
  ])('says so when the source filter leaves nothing on %j', async (tab, empty) => {
    const { wrapper, store } = mountLogs(tab)
    store.installer.state.installerState = sampleInstaller({ logs: [{ at: '2025-01-06T09:20:01+08:00', source: 'adb', message: 'adb devices' }] })
    store.logs.setLogSource('安全')
    await flushPromises()
    expect(wrapper.get(`[data-test="${empty}"]`).text()).toBe('没有来自「安全」的记录。')
  })

  it('shows a repeated event once with its count', async () => {
    const { wrapper, store } = mountLogs()
    const refresh = { at: '2025-01-06T09:20:01+08:00', source: 'adb', message: '已刷新设备列表' }
    store.installer.state.installerState = sampleInstaller({ logs: Array(8).fill(refresh) })
    await flushPromises()
    expect(wrapper.findAll('[data-test="event-rows"] li')).toHaveLength(1)
    expect(wrapper.get('[data-test="event-repeat"]').text()).toBe('×8')
  })

  it('opens the raw view at its newest line and follows new ones until the user scrolls up', async () => {
    const made = createTestStore()
    made.store.logs.setLogsTab('raw')
    const line = (i) => ({ at: `2025-01-06T09:20:${String(i % 60).padStart(2, '0')}+08:00`, message: `line ${i}` })
    made.store.service.state.backendLogs = Array.from({ length: 50 }, (_, i) => line(i))
    wrapper = mount(LogsPage, { attachTo: document.body, global: { provide: { [appStoreKey]: made.store } } })
    await flushPromises()
    const view = wrapper.get('[data-test="raw-lines"]').element
    // The test DOM lays nothing out: give the view a height and a content height.
    let contentHeight = 2000
    Object.defineProperty(view, 'clientHeight', { configurable: true, get: () => 400 })
    Object.defineProperty(view, 'scrollHeight', { configurable: true, get: () => contentHeight })
    made.store.service.state.backendLogs = [...made.store.service.state.backendLogs, line(50)]
    await flushPromises()
    expect(view.scrollTop).toBe(2000)
    // Scrolled up: new lines leave the view where it is.
    view.scrollTop = 300
    await wrapper.get('[data-test="raw-lines"]').trigger('scroll')
    contentHeight = 2040
    made.store.service.state.backendLogs = [...made.store.service.state.backendLogs, line(51)]
    await flushPromises()
    expect(view.scrollTop).toBe(300)
    // Back at the bottom: it follows again.
    view.scrollTop = 1640
    await wrapper.get('[data-test="raw-lines"]').trigger('scroll')
    contentHeight = 2080
    made.store.service.state.backendLogs = [...made.store.service.state.backendLogs, line(52)]
    await flushPromises()
    expect(view.scrollTop).toBe(2080)
  })

  it.each([
    ['a sample row', null, ['10:24:33.128', '示例 ADB 配对成功: 192.168.31.88:37153', 'INFO', 'ADB 安装']],
    ['an installer row', { at: '2025-01-06T09:20:01+08:00', source: 'adb', message: 'adb install failed' }, ['09:20:01', 'adb install failed', 'ERROR', 'ADB 安装']],
  ])('an event row reads time, event, level, source (%s)', async (_name, line, cells) => {
    const { wrapper, store } = mountLogs()
    if (line) store.installer.state.installerState = sampleInstaller({ logs: [line] })
    await flushPromises()
    const row = wrapper.get('[data-test="event-rows"] li')
    expect(Array.from(row.element.children, (cell) => cell.textContent.replace(/\s+/g, ' ').trim())).toEqual(cells)
  })

  it('shows the log lines as text', async () => {
    const { wrapper, store } = mountLogs('raw')
    store.service.state.backendLogs = [{ at: 'x', message: '<b>bold</b>' }]
    await flushPromises()
    expect(wrapper.get('[data-test="raw-lines"]').find('b').exists()).toBe(false)
    expect(wrapper.get('[data-test="raw-lines"]').text()).toContain('<b>bold</b>')
  })

  it.each([
    ['events', true],
    ['raw', true],
    ['diagnosis', false],
    ['export', false],
  ])('the source drop-down on the tab %j: %j', (tab, shown) => {
    const { wrapper } = mountLogs(tab)
    expect(wrapper.find('[data-test="log-source"]').exists()).toBe(shown)
  })

  it('the diagnosis follows the service health', async () => {
    const { wrapper, store } = mountLogs('diagnosis')
    store.service.state.snapshot = sampleSnapshot()
    await flushPromises()
    expect(wrapper.text()).toContain('当前没有严重问题')
    store.service.state.snapshot = sampleSnapshot({ backend: { running: false, state: 'error' } })
    await flushPromises()
    expect(wrapper.text()).toContain('发现 1 个可能问题')
  })
})
