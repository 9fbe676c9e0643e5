import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import TopBar from './TopBar.vue'
import { unreadBadgeText } from './unreadBadge.js'
import { appStoreKey } from '../../stores/app.js'
import { createFakeStore, makeNotifications } from '../testing/fakeStore.js'

const mounted = []

function mountBar(overrides = {}) {
  const store = createFakeStore(overrides)
  const wrapper = mount(TopBar, {
    attachTo: document.body,
    global: { provide: { [appStoreKey]: store } },
  })
  mounted.push(wrapper)
  return { wrapper, store, ui: store.ui }
}

afterEach(() => {
  while (mounted.length) mounted.pop().unmount()
})

function iconClass(wrapper, selector) {
  return wrapper.get(`${selector} svg`).classes()
}

describe('TopBar brand', () => {
  it.each([
    ['v0.2.0', 'v0.2.0'],
    ['', 'dev'],
    [undefined, 'dev'],
  ])('shows the version %j as %j next to the brand image', (productVersion, shown) => {
    const { wrapper } = mountBar({ snapshot: { productVersion } })
    const image = wrapper.get('img.ls-brand-image')
    expect(image.attributes('alt')).toBe('LarkSpindle')
    expect(image.attributes('src')).toMatch(/larkspindle_launcher.*\.png$|^data:image\/png/)
    expect(wrapper.get('.ls-brand-name').text()).toBe('LarkSpindle')
    expect(wrapper.get('[data-test="version"]').text()).toBe(shown)
  })
})

describe('TopBar chips', () => {
  it('shows each chip with its icon and label, marked when OK', () => {
    const { wrapper } = mountBar({
      topbarItems: [
        { id: 'codex', icon: 'Terminal', label: 'Codex', ok: true },
        { id: 'backend', icon: 'Server', label: '本机服务', ok: false },
        { id: 'resources', icon: 'PackageCheck', label: '安装资源', ok: true },
      ],
    })
    const chips = wrapper.findAll('.ls-status-chip')
    expect(chips.map((chip) => chip.get('.ls-status-chip-label').text())).toEqual(['Codex', '本机服务', '安装资源'])
    // What a screen reader reads carries the state.
    expect(chips.map((chip) => chip.text())).toEqual(['Codex：已就绪', '本机服务：未就绪', '安装资源：已就绪'])
    expect(chips[1].attributes('title')).toBe('本机服务：未就绪')
    expect(chips.map((chip) => chip.classes().includes('is-ok'))).toEqual([true, false, true])
    expect(chips[1].get('svg').classes()).toContain('lucide-server')
  })
})

describe('TopBar bell', () => {
  it.each([
    [0, null],
    [1, '1'],
    [99, '99'],
    [100, '99+'],
    [120, '99+'],
  ])('with %i unread shows the badge %j', (count, badge) => {
    const { wrapper } = mountBar({ notifications: [...makeNotifications(count), ...makeNotifications(3, { read: true })] })
    const shown = wrapper.find('[data-test="unread"]')
    expect(shown.exists() ? shown.text() : null).toBe(badge)
    // The bell's name says how many are unread, in full.
    expect(wrapper.get('[data-test="bell"]').attributes('aria-label')).toBe(count ? `通知（${count} 条未读）` : '通知')
  })

  it.each([
    [-1, ''],
    [Number.NaN, ''],
    [undefined, ''],
    [99.5, '99'],
  ])('badge text for the count %j is %j', (count, text) => {
    expect(unreadBadgeText(count)).toBe(text)
  })

  it('toggles the panel', async () => {
    const { wrapper, store } = mountBar()
    const bell = wrapper.get('[data-test="bell"]')
    expect(bell.attributes('title')).toBe('通知')
    await bell.trigger('click')
    expect(store.notifications.toggleNotificationPanel).toHaveBeenCalledTimes(1)
    expect(bell.attributes('aria-expanded')).toBe('true')
  })
})

describe('TopBar refresh', () => {
  it('starts a manual pass while none runs', async () => {
    const { wrapper, store } = mountBar()
    const refresh = wrapper.get('[data-test="refresh"]')
    expect(refresh.attributes('title')).toBe('立即刷新健康检查')
    expect(refresh.attributes('disabled')).toBeUndefined()
    expect(iconClass(wrapper, '[data-test="refresh"]')).not.toContain('is-spinning')
    await refresh.trigger('click')
    expect(store.health.runGlobalHealthCheck).toHaveBeenCalledWith(true)
  })

  it('is disabled and spinning while a pass runs, and back when it ends', async () => {
    const { wrapper, store } = mountBar({ globalHealthRunning: true })
    const refresh = wrapper.get('[data-test="refresh"]')
    expect(refresh.attributes('disabled')).toBeDefined()
    expect(iconClass(wrapper, '[data-test="refresh"]')).toContain('is-spinning')
    await refresh.trigger('click')
    expect(store.health.runGlobalHealthCheck).not.toHaveBeenCalled()

    store.health.state.globalHealthRunning = false
    await wrapper.vm.$nextTick()
    expect(refresh.attributes('disabled')).toBeUndefined()
    expect(iconClass(wrapper, '[data-test="refresh"]')).not.toContain('is-spinning')
  })
})

describe('TopBar theme switch', () => {
  it('offers the light theme with a sun in the dark theme and the dark theme with a moon in the light one', async () => {
    const { wrapper, store } = mountBar({ theme: 'dark' })
    const theme = wrapper.get('[data-test="theme"]')
    expect(theme.attributes()).toMatchObject({ title: '切换浅色主题', 'aria-label': '切换浅色主题' })
    expect(iconClass(wrapper, '[data-test="theme"]')).toContain('lucide-sun')

    await theme.trigger('click')
    expect(store.ui.state.theme).toBe('light')
    expect(theme.attributes()).toMatchObject({ title: '切换深色主题', 'aria-label': '切换深色主题' })
    expect(iconClass(wrapper, '[data-test="theme"]')).toContain('lucide-moon')
  })
})

describe('TopBar double click', () => {
  function doubleClick(element) {
    element.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))
  }

  it('toggles maximise on the bar, its brand and its chips', () => {
    const { wrapper, ui } = mountBar({ topbarItems: [{ id: 'codex', icon: 'Terminal', label: 'Codex', ok: true }] })
    doubleClick(wrapper.get('header').element)
    doubleClick(wrapper.get('.ls-brand-name').element)
    doubleClick(wrapper.get('.ls-status-chip').element)
    expect(ui.toggleWindowMaximise).toHaveBeenCalledTimes(3)
  })

  it('leaves the window alone on a button, even on the icon inside it', () => {
    const { wrapper, ui } = mountBar()
    for (const name of ['refresh', 'bell', 'theme']) {
      doubleClick(wrapper.get(`[data-test="${name}"]`).element)
      doubleClick(wrapper.get(`[data-test="${name}"] svg path, [data-test="${name}"] svg circle`).element)
    }
    expect(ui.toggleWindowMaximise).not.toHaveBeenCalled()
  })

  it('on the theme button toggles the theme twice and does not maximise', async () => {
    const { wrapper, store, ui } = mountBar({ theme: 'dark' })
    const theme = wrapper.get('[data-test="theme"]')
    await theme.trigger('click')
    await theme.trigger('click')
    await theme.trigger('dblclick')
    expect(store.ui.toggleTheme).toHaveBeenCalledTimes(2)
    expect(store.ui.state.theme).toBe('dark')
    expect(ui.toggleWindowMaximise).not.toHaveBeenCalled()
  })

  it.each([
    ['a field', '<input type="text" />', 'input'],
    ['a text area', '<textarea></textarea>', 'textarea'],
    ['a drop-down', '<select><option>a</option></select>', 'select'],
    ['a link', '<a href="#x"><span>链接</span></a>', 'span'],
    ['our drop-down', '<div class="ls-select"><span class="v">值</span></div>', '.v'],
  ])('leaves the window alone on %s', (_, markup, target) => {
    const { wrapper, ui } = mountBar()
    const holder = document.createElement('div')
    holder.innerHTML = markup
    wrapper.get('.ls-topbar-chips').element.appendChild(holder)
    doubleClick(holder.querySelector(target))
    expect(ui.toggleWindowMaximise).not.toHaveBeenCalled()
    doubleClick(holder)
    expect(ui.toggleWindowMaximise).toHaveBeenCalledTimes(1)
  })
})
