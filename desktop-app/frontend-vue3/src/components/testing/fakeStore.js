// A small stand-in for the application store: the state the frame reads and
// the actions it calls, each recorded. The actions change the state the way the
// real ones do where the frame depends on it (theme, page, panel).
import { computed, reactive } from 'vue'
import { vi } from 'vitest'
import { navItems } from '../../state/constants.js'
import { notificationLevelTone } from '../../state/notifications.js'

export function createFakeStore(overrides = {}) {
  const state = reactive({
    currentPage: 'install',
    theme: 'dark',
    snapshot: { productVersion: 'v0.2.0', system: { platform: '' } },
    globalHealthRunning: false,
    notificationPanelOpen: false,
    notifications: [],
    topbarItems: [],
    ...overrides,
  })

  return reactive({
    state,
    navItems,
    topbarItems: computed(() => state.topbarItems),
    unreadNotificationCount: computed(() => state.notifications.filter((notice) => !notice.read).length),
    bootstrap: vi.fn(async () => {}),
    setPage: vi.fn((page) => {
      state.currentPage = page
    }),
    toggleTheme: vi.fn(() => {
      state.theme = state.theme === 'light' ? 'dark' : 'light'
    }),
    toggleNotificationPanel: vi.fn(() => {
      state.notificationPanelOpen = !state.notificationPanelOpen
      if (state.notificationPanelOpen) state.notifications.forEach((notice) => (notice.read = true))
    }),
    closeNotificationPanel: vi.fn(() => {
      state.notificationPanelOpen = false
    }),
    runGlobalHealthCheck: vi.fn(async () => {}),
    notificationLevelTone,
  })
}

/** `count` notifications, unread unless told otherwise. */
export function makeNotifications(count, { read = false } = {}) {
  return Array.from({ length: count }, (_, index) => ({
    id: `notice-${count - index}`,
    key: `k${index}`,
    at: '2025-01-06T09:30:00.000Z',
    timeLabel: '09:30',
    title: `通知 ${index}`,
    detail: '',
    level: 'info',
    source: '系统',
    read,
  }))
}

/** A runtime whose window toggle is recorded. */
export function createFakeRuntime() {
  return { toggleWindowMaximise: vi.fn(async () => {}) }
}
