import { describe, expect, it } from 'vitest'
import { createNotificationsStore, notificationLevelTone, toastDuration } from './notifications.js'
import { createFakeClock } from './testing/fakes.js'

function setup() {
  let tick = 0
  const clock = { now: () => new Date(Date.UTC(2025, 0, 6, 1, 30, tick++)), setTimeout: () => 0, clearTimeout: () => {} }
  const store = createNotificationsStore({ clock })
  const { state, pushNotification, showNotice, toggleNotificationPanel, closeNotificationPanel } = store
  return { store, state, pushNotification, showNotice, toggleNotificationPanel, closeNotificationPanel }
}

describe('notifications', () => {
  it('adds new ones to the front, numbered, unread, with default source and a dedupe key', () => {
    const { state, pushNotification } = setup()
    pushNotification({ title: '  一  ', detail: 'a' })
    pushNotification({ title: '二', detail: 'b', level: 'warning', source: '本机服务' })
    expect(state.notifications.map((n) => [n.id, n.title, n.source, n.key, n.read])).toEqual([
      ['notice-2', '二', '本机服务', '本机服务|二|b', false],
      ['notice-1', '一', '系统', '系统|一|a', false],
    ])
    expect(state.notifications[1].at).toBe('2025-01-06T01:30:00.000Z')
    expect(state.notifications[1].timeLabel).toMatch(/^\d{2}:\d{2}$/)
  })

  it('ignores an empty title and an unknown level reads as info', () => {
    const { state, pushNotification } = setup()
    expect(pushNotification({ title: '   ' })).toBeNull()
    expect(pushNotification({})).toBeNull()
    pushNotification({ title: 'x', level: 'fatal' })
    expect(state.notifications).toHaveLength(1)
    expect(state.notifications[0].level).toBe('info')
  })

  it('raises an entry of the same key again: updated, unread, moved to the front', () => {
    const { state, pushNotification, showNotice, toggleNotificationPanel } = setup()
    showNotice('同一句话')
    pushNotification({ title: '其他' })
    toggleNotificationPanel()
    expect(state.notifications.every((n) => n.read)).toBe(true)
    pushNotification({ title: '本机服务状态异常', detail: 'new detail', level: 'error', key: 'k' })
    pushNotification({ title: '本机服务状态异常', detail: 'newer', level: 'warning', key: 'k' })
    expect(state.notifications.map((n) => n.id)).toEqual(['notice-3', 'notice-2', 'notice-1'])
    expect(state.notifications[0]).toMatchObject({ detail: 'newer', level: 'warning', read: false })
    // The same notice again: the list stays newest first.
    showNotice('同一句话')
    expect(state.notifications.map((n) => n.id)).toEqual(['notice-1', 'notice-3', 'notice-2'])
    expect(state.notifications[0]).toMatchObject({ title: '提示', detail: '同一句话', read: false })
    expect(state.notifications[0].at).toBe('2025-01-06T01:30:04.000Z')
    expect(state.notifications[2].read).toBe(true)
    expect(state.notificationCounter).toBe(3)
  })

  it('keeps the newest 60', () => {
    const { state, pushNotification } = setup()
    for (let i = 1; i <= 61; i++) pushNotification({ title: `n${i}` })
    expect(state.notifications).toHaveLength(60)
    expect(state.notifications[0].title).toBe('n61')
    expect(state.notifications[59].title).toBe('n2')
    // The dropped key is new again.
    pushNotification({ title: 'n1' })
    expect(state.notifications[0].id).toBe('notice-62')
  })

  it('opening the panel reads everything; closing does not change that', () => {
    const { state, pushNotification, toggleNotificationPanel, closeNotificationPanel } = setup()
    pushNotification({ title: 'a' })
    toggleNotificationPanel()
    closeNotificationPanel()
    expect(state.notificationPanelOpen).toBe(false)
    pushNotification({ title: 'b' })
    expect(state.notifications.filter((n) => !n.read).map((n) => n.title)).toEqual(['b'])
  })

  it.each([
    ['success', 'green'],
    ['warning', 'amber'],
    ['error', 'red'],
    ['info', 'blue'],
    ['other', 'blue'],
  ])('level %s has tone %s', (level, tone) => {
    expect(notificationLevelTone(level)).toBe(tone)
  })
})

describe('toasts', () => {
  function withClock() {
    const clock = createFakeClock(Date.UTC(2025, 0, 6, 1, 30, 0))
    return { clock, store: createNotificationsStore({ clock }) }
  }
  const texts = (store) => store.state.toasts.map((t) => t.text)

  it('a notice shows as a toast and stays in the list; a status change only goes to the list', () => {
    const { store } = withClock()
    store.showNotice('ADB 设备状态已刷新。')
    store.pushNotification({ title: '本机服务状态异常', detail: 'x', level: 'warning', key: 'k' })
    expect(store.state.toasts).toEqual([
      expect.objectContaining({ title: '', text: 'ADB 设备状态已刷新。', level: 'info', noticeId: 'notice-1' }),
    ])
    expect(store.state.notifications.map((n) => n.detail)).toEqual(['x', 'ADB 设备状态已刷新。'])
    // An action's own notification carries its title.
    store.pushNotification({ title: '开发环境已停止', detail: '当前开发环境已停止。', source: '开发环境', toast: true })
    expect(store.state.toasts[1]).toMatchObject({ title: '开发环境已停止', text: '当前开发环境已停止。' })
  })

  it('stays long enough to read, goes by itself, or when dismissed; the list keeps it', () => {
    const { clock, store } = withClock()
    store.showNotice('已刷新自动检查。')
    clock.advance(toastDuration('已刷新自动检查。') - 1)
    expect(texts(store)).toEqual(['已刷新自动检查。'])
    clock.advance(1)
    expect(texts(store)).toEqual([])
    store.showNotice('请先完成自动检查和手动确认。')
    store.dismissToast(store.state.toasts[0].id)
    expect(texts(store)).toEqual([])
    expect(store.state.notifications).toHaveLength(2)
  })

  it('a held toast stays until released, then gets its full time again', () => {
    const { clock, store } = withClock()
    store.showNotice('诊断包已导出到 /tmp/x.txt')
    const [toast] = store.state.toasts
    store.holdToast(toast.id)
    clock.advance(60000)
    expect(texts(store)).toEqual(['诊断包已导出到 /tmp/x.txt'])
    store.releaseToast(toast.id)
    clock.advance(toastDuration(toast.text) - 1)
    expect(texts(store)).toHaveLength(1)
    clock.advance(1)
    expect(texts(store)).toEqual([])
  })

  it('shows at most three; the same notice again replaces its toast at the end', () => {
    const { store } = withClock()
    for (const text of ['a', 'b', 'c', 'd']) store.showNotice(text)
    expect(texts(store)).toEqual(['b', 'c', 'd'])
    store.showNotice('b')
    expect(texts(store)).toEqual(['c', 'd', 'b'])
  })

  it.each([
    [0, 6000],
    [1, 6000],
    [50, 10000],
    [500, 20000],
  ])('a toast of %i characters stays %i ms', (length, ms) => {
    expect(toastDuration('长'.repeat(length))).toBe(ms)
  })
})
