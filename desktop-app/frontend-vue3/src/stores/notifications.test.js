import { describe, expect, it } from 'vitest'
import { createNotificationsStore, notificationLevelTone } from './notifications.js'

function setup() {
  let tick = 0
  const store = createNotificationsStore({ clock: { now: () => new Date(Date.UTC(2025, 0, 6, 1, 30, tick++)) } })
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

  it('updates an entry of the same key in place and marks it unread again', () => {
    const { state, pushNotification, showNotice, toggleNotificationPanel } = setup()
    showNotice('同一句话')
    pushNotification({ title: '其他' })
    toggleNotificationPanel()
    expect(state.notifications.every((n) => n.read)).toBe(true)
    pushNotification({ title: '本机服务状态异常', detail: 'new detail', level: 'error', key: 'k' })
    pushNotification({ title: '本机服务状态异常', detail: 'newer', level: 'warning', key: 'k' })
    showNotice('同一句话')
    expect(state.notifications.map((n) => n.id)).toEqual(['notice-3', 'notice-2', 'notice-1'])
    expect(state.notifications[0]).toMatchObject({ detail: 'newer', level: 'warning', read: false })
    expect(state.notifications[2]).toMatchObject({ title: '提示', detail: '同一句话', read: false })
    expect(state.notifications[1].read).toBe(true)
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
