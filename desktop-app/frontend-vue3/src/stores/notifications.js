// The notifications store: the list (deduplicated by key, newest first, at
// most 60 entries; a notice raised again moves to the front), the panel, the
// unread count, and the toasts: the answer to an action, shown where the user
// is for long enough to read, dismissable, and kept in the list as history.

import { computed, reactive } from 'vue'
import { NOTIFICATION_LIMIT, TOAST_LIMIT, TOAST_MIN_MS, TOAST_MAX_MS, TOAST_MS_PER_CHAR } from './constants.js'
import { shortTimeLabel } from '../utils/text.js'

const LEVELS = ['info', 'success', 'warning', 'error']

export function notificationLevelTone(level) {
  if (level === 'success') return 'green'
  if (level === 'warning') return 'amber'
  if (level === 'error') return 'red'
  return 'blue'
}

export function createInitialNotificationsState() {
  return { notificationCounter: 0, notifications: [], notificationPanelOpen: false, toasts: [] }
}

/** How long a toast stays: long enough to read its text, never under TOAST_MIN_MS. */
export function toastDuration(text) {
  const length = String(text ?? '').length
  return Math.min(TOAST_MAX_MS, Math.max(TOAST_MIN_MS, length * TOAST_MS_PER_CHAR))
}

export function createNotificationsStore({ clock }) {
  const state = reactive(createInitialNotificationsState())

  // The timers of the shown toasts, by toast id.
  const toastTimers = new Map()

  function stopToastTimer(id) {
    const timer = toastTimers.get(id)
    if (timer === undefined) return
    clock.clearTimeout(timer)
    toastTimers.delete(id)
  }

  function startToastTimer(toast) {
    stopToastTimer(toast.id)
    toastTimers.set(
      toast.id,
      clock.setTimeout(() => dismissToast(toast.id), toastDuration(`${toast.title}${toast.text}`)),
    )
  }

  /** Shows a notice as a toast; the same notice shown again replaces its toast. */
  function showToast(entry) {
    const text = entry.title === '提示' ? entry.detail : entry.detail || entry.source
    const existing = state.toasts.find((toast) => toast.noticeId === entry.id)
    if (existing) dismissToast(existing.id)
    const toast = {
      id: `toast-${entry.id}-${entry.at}`,
      noticeId: entry.id,
      title: entry.title === '提示' ? '' : entry.title,
      text,
      level: entry.level,
    }
    state.toasts.push(toast)
    while (state.toasts.length > TOAST_LIMIT) dismissToast(state.toasts[0].id)
    startToastTimer(toast)
    return toast
  }

  function dismissToast(id) {
    stopToastTimer(id)
    const at = state.toasts.findIndex((toast) => toast.id === id)
    if (at >= 0) state.toasts.splice(at, 1)
  }

  /** Keeps a toast while the pointer or the focus is on it. */
  function holdToast(id) {
    stopToastTimer(id)
  }

  /** Lets a held toast go again, with its full time. */
  function releaseToast(id) {
    const toast = state.toasts.find((item) => item.id === id)
    if (toast) startToastTimer(toast)
  }

  /**
   * Adds a notification, or raises the one of the same key again (it moves
   * to the front, unread). With `toast` it also shows as a toast: the answer
   * to something the user did.
   * @param {{ title?: string, detail?: unknown, level?: string, source?: string, key?: string, toast?: boolean }} [notification]
   */
  function pushNotification({ title, detail = '', level = 'info', source = '系统', key = '', toast = false } = {}) {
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

    const at = state.notifications.findIndex((item) => item.key === dedupeKey)
    if (at >= 0) {
      const [existing] = state.notifications.splice(at, 1)
      Object.assign(existing, fields, { read: false })
      state.notifications.unshift(existing)
    } else {
      state.notificationCounter += 1
      state.notifications.unshift({ id: `notice-${state.notificationCounter}`, key: dedupeKey, ...fields, read: false })
      if (state.notifications.length > NOTIFICATION_LIMIT) {
        state.notifications.splice(NOTIFICATION_LIMIT)
      }
    }
    const entry = state.notifications[0]
    if (toast) showToast(entry)
    return entry
  }

  /** The answer to an action: a toast with the text, kept in the list under "提示". */
  function showNotice(text, { level = 'info' } = {}) {
    return pushNotification({ title: '提示', detail: text, level, source: '系统', toast: true })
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
    dismissToast,
    holdToast,
    releaseToast,
    toggleNotificationPanel,
    closeNotificationPanel,
    notificationLevelTone,
  })
}
