// A small stand-in for the stores the frame reads (ui, service, health,
// notifications): the state it shows and the actions it calls, each recorded.
// The actions change the state the way the real ones do where the frame
// depends on it (theme, page, panel).
import { reactive } from 'vue'
import { vi } from 'vitest'
import { navItems } from '../../stores/constants.js'
import { notificationLevelTone } from '../../stores/notifications.js'
import { createTestStore } from '../../stores/testing/fakes.js'

/**
 * `overrides` sets the values the frame reads, by their field names:
 * currentPage, theme (ui); snapshot (service); globalHealthRunning and the
 * chips topbarItems (health); notifications, notificationPanelOpen (notifications).
 */
export function createFakeStore(overrides = {}) {
  const values = {
    currentPage: 'install',
    theme: 'dark',
    snapshot: { productVersion: 'v0.2.0', system: { platform: '' } },
    globalHealthRunning: false,
    topbarItems: [],
    notificationPanelOpen: false,
    notifications: [],
    ...overrides,
  }

  const ui = reactive({
    state: { currentPage: values.currentPage, theme: values.theme },
    navItems,
    setPage: vi.fn((page) => {
      ui.state.currentPage = page
    }),
    toggleTheme: vi.fn(() => {
      ui.state.theme = ui.state.theme === 'light' ? 'dark' : 'light'
    }),
    toggleWindowMaximise: vi.fn(async () => {}),
    copyFeedbackActive: () => false,
  })

  const service = reactive({ state: { snapshot: values.snapshot } })

  const health = reactive({
    state: { globalHealthRunning: values.globalHealthRunning },
    topbarItems: values.topbarItems,
    runGlobalHealthCheck: vi.fn(async () => {}),
  })

  const notifications = reactive({
    state: { notifications: values.notifications, notificationPanelOpen: values.notificationPanelOpen },
    get unreadNotificationCount() {
      return this.state.notifications.filter((notice) => !notice.read).length
    },
    toggleNotificationPanel: vi.fn(() => {
      const state = notifications.state
      state.notificationPanelOpen = !state.notificationPanelOpen
      if (state.notificationPanelOpen) state.notifications.forEach((notice) => (notice.read = true))
    }),
    closeNotificationPanel: vi.fn(() => {
      notifications.state.notificationPanelOpen = false
    }),
    notificationLevelTone,
  })

  // The pages' own stores (settings, logs, developer, installer, ...): real ones over a scripted program.
  const { store: pageStores } = createTestStore()
  return { ...pageStores, ui, service, health, notifications, bootstrap: vi.fn(async () => {}) }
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
