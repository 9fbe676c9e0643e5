// The widget store: the floating widget's status as the program reports it,
// with the UI's own busy flags.

import { reactive } from 'vue'
import { errorMessage } from '../utils/text.js'

export function createInitialFloatingWidget() {
  return {
    enabled: false,
    running: false,
    restartAttempts: 0,
    message: '尚未读取悬浮球状态。',
    busy: false,
    repairing: false,
    refreshing: false,
    checkedAt: null,
  }
}

export function applyFloatingWidgetStatus(widget, status) {
  if (!status || typeof status !== 'object') return
  if (typeof status.enabled === 'boolean') widget.enabled = status.enabled
  widget.running = status.running === true
  const attempts = Number(status.restartAttempts)
  widget.restartAttempts = Number.isFinite(attempts) && attempts > 0 ? Math.floor(attempts) : 0
  widget.message = typeof status.message === 'string' ? status.message.trim() : ''
}

export function createInitialWidgetState() {
  return { floatingWidget: createInitialFloatingWidget() }
}

export function createWidgetStore({ api, clock, stores }) {
  const state = reactive(createInitialWidgetState())

  async function refreshFloatingWidgetStatus(withNotice = false) {
    const widget = state.floatingWidget
    widget.refreshing = true
    try {
      const status = await api.GetFloatingWidgetStatus()
      applyFloatingWidgetStatus(widget, status)
      widget.checkedAt = clock.now().toISOString()
      if (withNotice) stores.notifications.showNotice('悬浮球状态已刷新。')
    } catch (err) {
      widget.message = `读取悬浮球状态失败：${errorMessage(err)}`
      if (withNotice) stores.notifications.showNotice(widget.message)
    } finally {
      widget.refreshing = false
    }
  }

  /** The widget's part of the desktop settings: its enabled flag, when the answer has one. */
  function applyDesktopSettings(settings) {
    if (Object.prototype.hasOwnProperty.call(settings, 'floatingWidgetEnabled')) {
      state.floatingWidget.enabled = Boolean(settings.floatingWidgetEnabled)
    }
  }

  return reactive({ state, refreshFloatingWidgetStatus, applyDesktopSettings })
}
