// The floating widget's status as the store keeps it.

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

export function createWidgetSlice({ state, bridge, now, showNotice }) {
  async function refreshFloatingWidgetStatus(withNotice = false) {
    const widget = state.floatingWidget
    widget.refreshing = true
    try {
      const status = await bridge.invoke('GetFloatingWidgetStatus')
      applyFloatingWidgetStatus(widget, status)
      widget.checkedAt = now().toISOString()
      if (withNotice) showNotice('悬浮球状态已刷新。')
    } catch (err) {
      widget.message = `读取悬浮球状态失败：${errorMessage(err)}`
      if (withNotice) showNotice(widget.message)
    } finally {
      widget.refreshing = false
    }
  }

  return { refreshFloatingWidgetStatus }
}
