// The notifications store: the list (deduplicated by key, newest first, at
// most 60 entries), the panel and the unread count.

import { computed, reactive } from 'vue'
import { NOTIFICATION_LIMIT } from './constants.js'
import { shortTimeLabel } from '../utils/text.js'

const LEVELS = ['info', 'success', 'warning', 'error']

export function notificationLevelTone(level) {
  if (level === 'success') return 'green'
  if (level === 'warning') return 'amber'
  if (level === 'error') return 'red'
  return 'blue'
}

export function createInitialNotificationsState() {
  return { notificationCounter: 0, notifications: [], notificationPanelOpen: false }
}

export function createNotificationsStore({ clock }) {
  const state = reactive(createInitialNotificationsState())

  function pushNotification({ title, detail = '', level = 'info', source = '系统', key = '' } = {}) {
    const cleanTitle = typeof title === 'string' ? title.trim() : ''
    if (cleanTitle === '') return null
    const cleanSource = typeof source === 'string' && source !== '' ? source : '系统'
    const cleanDetail = detail === null || detail === undefined ? '' : String(detail)
    const cleanLevel = LEVELS.includes(level) ? level : 'info'
    const dedupeKey = key || [cleanSource, cleanTitle, cleanDetail].join('|')
    const date = clock.now()
    const fields = {
      at: date.toISOString(),
      timeLabel: shortTimeLabel(date),
      title: cleanTitle,
      detail: cleanDetail,
      level: cleanLevel,
      source: cleanSource,
    }

    const existing = state.notifications.find((item) => item.key === dedupeKey)
    if (existing) {
      Object.assign(existing, fields, { read: false })
      return existing
    }
    state.notificationCounter += 1
    const entry = { id: `notice-${state.notificationCounter}`, key: dedupeKey, ...fields, read: false }
    state.notifications.unshift(entry)
    if (state.notifications.length > NOTIFICATION_LIMIT) {
      state.notifications.splice(NOTIFICATION_LIMIT)
    }
    return state.notifications[0]
  }

  function showNotice(text) {
    return pushNotification({ title: '提示', detail: text, level: 'info', source: '系统' })
  }

  function markAllRead() {
    for (const item of state.notifications) item.read = true
  }

  function toggleNotificationPanel() {
    state.notificationPanelOpen = !state.notificationPanelOpen
    if (state.notificationPanelOpen) markAllRead()
  }

  function closeNotificationPanel() {
    state.notificationPanelOpen = false
  }

  return reactive({
    state,
    unreadNotificationCount: computed(() => state.notifications.filter((item) => !item.read).length),
    pushNotification,
    showNotice,
    toggleNotificationPanel,
    closeNotificationPanel,
    notificationLevelTone,
  })
}
