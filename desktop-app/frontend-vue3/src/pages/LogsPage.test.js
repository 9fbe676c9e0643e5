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

    store.installer.state.installerState = sampleInstaller({ logs: [{ at: '2025-01-06T09:20:01+08:00', source: 'adb', message: 'adb devices' }] })
    store.logs.setLogsTab('raw')
    await flushPromises()
    const lines = wrapper.findAll('[data-test="raw-lines"] .ls-console-line')
    expect(lines).toHaveLength(9)
    expect(lines.map((line) => line.find('.ls-sample-tag').exists())).toEqual([false, ...Array(8).fill(true)])
    expect(wrapper.get('[data-test="raw-count"]').text()).toBe('9 行')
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
