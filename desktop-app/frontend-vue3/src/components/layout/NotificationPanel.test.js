import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import NotificationPanel from './NotificationPanel.vue'
import { appStoreKey } from '../../stores/app.js'
import { createFakeStore } from '../testing/fakeStore.js'

function mountPanel(overrides) {
  const store = createFakeStore({ notificationPanelOpen: true, ...overrides })
  const wrapper = mount(NotificationPanel, { global: { provide: { [appStoreKey]: store } } })
  return { wrapper, store }
}

const notice = (fields) => ({ at: '2025-01-06T09:30:00.000Z', timeLabel: '09:30', detail: '', source: '系统', read: false, ...fields })

describe('NotificationPanel', () => {
  it('is shown only while open', async () => {
    const { wrapper, store } = mountPanel({ notificationPanelOpen: false })
    expect(wrapper.find('.ls-notification-panel').exists()).toBe(false)
    store.notifications.state.notificationPanelOpen = true
    await wrapper.vm.$nextTick()
    expect(wrapper.get('.ls-notification-title').text()).toBe('通知中心')
    expect(wrapper.get('.ls-notification-sub').text()).toBe('健康检查、自动修复和操作结果会显示在这里。')
  })

  it('says so when there is nothing, and closes from its button', async () => {
    const { wrapper, store } = mountPanel()
    expect(wrapper.get('.ls-notification-empty').text()).toBe('当前还没有通知事件。')
    const close = wrapper.get('[data-test="close-notifications"]')
    expect(close.attributes('title')).toBe('关闭通知')
    await close.trigger('click')
    expect(store.notifications.closeNotificationPanel).toHaveBeenCalledTimes(1)
    expect(wrapper.find('.ls-notification-panel').exists()).toBe(false)
  })

  it('lists the notifications in the store order, coloured by level and marked while unread', () => {
    const { wrapper } = mountPanel({
      notifications: [
        notice({ id: 'notice-4', title: '本机服务已恢复', level: 'success', detail: '127.0.0.1:8787', source: '本机服务' }),
        notice({ id: 'notice-3', title: '本机服务状态异常', level: 'warning', detail: '未通过 /healthz', source: '本机服务', read: true }),
        notice({ id: 'notice-2', title: '全局健康检查失败', level: 'error', detail: 'boom' }),
        notice({ id: 'notice-1', title: '提示', level: 'info', detail: '', source: '开发环境', timeLabel: '08:05' }),
      ],
    })
    const entries = wrapper.findAll('.ls-notification')
    expect(entries.map((entry) => entry.get('.ls-notification-name').text())).toEqual([
      '本机服务已恢复',
      '本机服务状态异常',
      '全局健康检查失败',
      '提示',
    ])
    expect(entries.map((entry) => entry.classes().find((name) => name.startsWith('tone-')))).toEqual([
      'tone-green',
      'tone-amber',
      'tone-red',
      'tone-blue',
    ])
    expect(entries.map((entry) => entry.classes().includes('is-unread'))).toEqual([true, false, true, true])
    // The detail, else the source; the source always.
    expect(entries[3].get('.ls-notification-detail').text()).toBe('开发环境')
    expect(entries[3].get('.ls-notification-source').text()).toBe('开发环境')
    expect(entries[3].get('.ls-notification-time').text()).toBe('08:05')
    expect(entries[0].get('.ls-notification-detail').text()).toBe('127.0.0.1:8787')
  })

  it('shows details that came from outside as text', () => {
    const detail = '<img src=x onerror="alert(1)"><script>alert(2)</script>'
    const { wrapper } = mountPanel({ notifications: [notice({ id: 'notice-1', title: '<b>标题</b>', level: 'error', detail })] })
    expect(wrapper.get('.ls-notification-detail').text()).toBe(detail)
    expect(wrapper.get('.ls-notification-name').text()).toBe('<b>标题</b>')
    expect(wrapper.find('img, script, b').exists()).toBe(false)
  })
})

describe('NotificationPanel with the keyboard and the pointer', () => {
  // The panel in the page with its bell, as the frame has them.
  function mountWithBell() {
    const store = createFakeStore({ notifications: [notice({ id: 'notice-1', title: '提示', level: 'info', detail: 'a' })] })
    const host = document.createElement('div')
    document.body.appendChild(host)
    const bell = document.createElement('button')
    bell.dataset.test = 'bell'
    const other = document.createElement('button')
    host.append(bell, other)
    const mountPoint = document.createElement('div')
    host.appendChild(mountPoint)
    const wrapper = mount(NotificationPanel, { attachTo: mountPoint, global: { provide: { [appStoreKey]: store } } })
    const open = async () => {
      bell.focus()
      store.notifications.state.notificationPanelOpen = true
      await flushPromises()
    }
    const cleanup = () => {
      wrapper.unmount()
      host.remove()
    }
    return { store, wrapper, bell, other, open, cleanup }
  }

  it('takes the focus when opened; Escape closes it and gives the focus back to the bell', async () => {
    const { store, wrapper, bell, open, cleanup } = mountWithBell()
    await open()
    const panel = wrapper.get('[data-test="notification-panel"]')
    expect(panel.attributes('role')).toBe('dialog')
    expect(document.activeElement).toBe(panel.element)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await flushPromises()
    expect(store.notifications.closeNotificationPanel).toHaveBeenCalledTimes(1)
    expect(wrapper.find('[data-test="notification-panel"]').exists()).toBe(false)
    expect(document.activeElement).toBe(bell)
    cleanup()
  })

  it('closes on a press outside it, but not on one inside it or on the bell', async () => {
    const { store, wrapper, bell, other, open, cleanup } = mountWithBell()
    await open()
    const press = (target) => target.dispatchEvent(new Event('pointerdown', { bubbles: true }))
    press(wrapper.get('.ls-notification').element)
    press(bell)
    await flushPromises()
    expect(store.notifications.closeNotificationPanel).not.toHaveBeenCalled()
    other.focus()
    press(other)
    await flushPromises()
    expect(store.notifications.closeNotificationPanel).toHaveBeenCalledTimes(1)
    // The user went elsewhere: the focus stays where they put it.
    expect(document.activeElement).toBe(other)
    // Closed, it listens no more.
    press(other)
    expect(store.notifications.closeNotificationPanel).toHaveBeenCalledTimes(1)
    cleanup()
  })
})
