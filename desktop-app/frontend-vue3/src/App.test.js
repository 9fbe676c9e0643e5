import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import App from './App.vue'
import { appStoreKey, createAppStore } from './stores/app.js'
import { createRuntime } from './services/runtime.js'
import { createFakeStore } from './components/testing/fakeStore.js'

const root = document.documentElement
let wrapper

function mountApp(overrides = {}) {
  const store = createFakeStore(overrides)
  wrapper = mount(App, { global: { provide: { [appStoreKey]: store } } })
  return { wrapper, store }
}

beforeEach(() => {
  root.removeAttribute('data-theme')
  root.removeAttribute('data-platform')
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
})

describe('App frame', () => {
  it('runs the start-up once when mounted', async () => {
    const { store } = mountApp()
    await flushPromises()
    expect(store.bootstrap).toHaveBeenCalledTimes(1)
  })

  it('lays out the top bar, the navigation, the page and the panel', () => {
    const { wrapper } = mountApp({ notificationPanelOpen: true })
    expect(wrapper.find('.ls-topbar').exists()).toBe(true)
    expect(wrapper.findAll('.ls-sidenav .ls-nav-item')).toHaveLength(4)
    expect(wrapper.find('.ls-content').exists()).toBe(true)
    expect(wrapper.find('.ls-notification-panel').exists()).toBe(true)
  })

  it.each([
    ['install', '安装向导', 'install'],
    ['watch', '手表设备', 'watch'],
    ['logs', '日志与诊断', 'logs'],
    ['settings', '设置', 'settings'],
    ['elsewhere', '安装向导', 'install'],
  ])('on the page %j shows %j', async (currentPage, title, page) => {
    const { wrapper } = mountApp({ currentPage })
    // Every page but the install wizard is loaded the first time it is shown.
    await vi.waitFor(() => wrapper.get('.ls-content .ls-page-title'))
    const content = wrapper.get('.ls-content')
    expect(content.get('.ls-page-title').text()).toBe(title)
    expect(content.attributes('data-page')).toBe(page)
    expect(content.classes().includes('is-install-page')).toBe(page === 'install')
  })

  it('follows a page change from the navigation', async () => {
    const { wrapper } = mountApp()
    await wrapper.get('.ls-nav-item[data-page="settings"]').trigger('click')
    await vi.waitFor(() => expect(wrapper.get('.ls-content .ls-page-title').text()).toBe('设置'))
    expect(wrapper.get('.ls-content').classes()).not.toContain('is-install-page')
  })
})

describe('App document attributes', () => {
  it('sets the theme on the document element and follows its changes', async () => {
    const { wrapper, store } = mountApp({ theme: 'dark' })
    expect(root.getAttribute('data-theme')).toBe('dark')
    await wrapper.get('[data-test="theme"]').trigger('click')
    expect(root.getAttribute('data-theme')).toBe('light')
    store.ui.state.theme = 'dark'
    await wrapper.vm.$nextTick()
    expect(root.getAttribute('data-theme')).toBe('dark')
  })

  it.each([
    [{ system: { platform: 'darwin' } }, 'darwin'],
    [{ system: { platform: 'linux' } }, 'linux'],
    [{ system: {} }, ''],
    [{}, ''],
    [null, ''],
  ])('sets the platform of the snapshot %j as %j', (snapshot, platform) => {
    mountApp({ snapshot })
    expect(root.getAttribute('data-platform')).toBe(platform)
  })

  it('follows a new snapshot', async () => {
    const { wrapper, store } = mountApp({ snapshot: { system: { platform: 'linux' } } })
    store.service.state.snapshot = { productVersion: 'v0.2.0', system: { platform: 'darwin' } }
    await wrapper.vm.$nextTick()
    expect(root.getAttribute('data-platform')).toBe('darwin')
    expect(wrapper.get('[data-test="version"]').text()).toBe('v0.2.0')
  })
})

describe('App with the real store', () => {
  // The stores on the page's sample answers (no shell marker in this document),
  // an in-memory storage and a health timer that only the test fires.
  function mountWithStore() {
    const runtime = createRuntime({ document: document.implementation.createHTMLDocument('LarkSpindle') })
    const saved = new Map()
    const storage = {
      getItem: (key) => (saved.has(key) ? saved.get(key) : null),
      setItem: (key, value) => saved.set(key, String(value)),
      removeItem: (key) => saved.delete(key),
    }
    const ticks = []
    const store = createAppStore({
      bridge: {
        invoke: runtime.invoke,
        onRuntimeEvent: () => () => {},
        copy: async () => {},
        toggleWindowMaximise: async () => {},
      },
      storage,
      clock: { setInterval: (fn) => ticks.push(fn), clearInterval: () => {} },
      location: { search: '', hash: '' },
    })
    wrapper = mount(App, { global: { provide: { [appStoreKey]: store } } })
    return { wrapper, store, saved }
  }

  it('starts up into the frame: version, chips from real state, platform and a working refresh', async () => {
    const { wrapper, store, saved } = mountWithStore()
    await vi.waitFor(() => expect(store.health.state.globalHealthSummary.lastCheckedAt).toBeTruthy())
    await flushPromises()

    expect(wrapper.get('[data-test="version"]').text()).toBe('v0.2.0')
    const chips = wrapper.findAll('.ls-status-chip')
    expect(chips.slice(0, 3).map((chip) => [chip.get('.ls-status-chip-label').text(), chip.classes().includes('is-ok')])).toEqual([
      ['Codex', true],
      ['本机服务', true],
      ['安装资源', true],
    ])
    expect(root.getAttribute('data-platform')).toBe('linux')

    const refresh = wrapper.get('[data-test="refresh"]')
    await refresh.trigger('click')
    expect(refresh.attributes('disabled')).toBeDefined()
    expect(refresh.get('svg').classes()).toContain('is-spinning')
    await vi.waitFor(() => expect(store.health.state.globalHealthRunning).toBe(false))
    await flushPromises()
    expect(refresh.attributes('disabled')).toBeUndefined()
    expect(wrapper.get('[data-test="unread"]').text()).toBe('1')

    await wrapper.get('[data-test="bell"]').trigger('click')
    expect(wrapper.get('.ls-notification-detail').text()).toBe('已完成健康检查。')
    expect(wrapper.find('[data-test="unread"]').exists()).toBe(false)

    await wrapper.get('[data-test="theme"]').trigger('click')
    expect(root.getAttribute('data-theme')).toBe('light')
    expect(saved.get('larkspindle-theme')).toBe('light')
  })
})
