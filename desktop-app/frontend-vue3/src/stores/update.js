// The update store: the desktop update's status and progress, the last update
// check and the busy flags of checking and installing.

import { reactive } from 'vue'

export function createInitialUpdateState() {
  return {
    updateCheckRunning: false,
    desktopUpdateRunning: false,
    desktopUpdateProgress: null,
    desktopUpdateStatus: null,
    updateCheckResult: null,
  }
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

export function createUpdateStore({ api, clock }) {
  const state = reactive(createInitialUpdateState())

  /** The program's update status, kept only when it names a phase. */
  async function loadDesktopUpdateStatus() {
    try {
      const status = await api.GetDesktopUpdateStatus()
      if (isObject(status) && status.phase) state.desktopUpdateStatus = status
    } catch {
      // Nothing known about an update yet.
    }
  }

  /** A "desktop-update-progress" event: the progress, and its message as the update status. */
  function applyUpdateProgress(payload) {
    state.desktopUpdateProgress = payload ?? null
    if (isObject(payload) && payload.message) {
      state.desktopUpdateStatus = {
        phase: payload.phase || 'downloading',
        message: payload.message,
        at: clock.now().toISOString(),
      }
    }
  }

  return reactive({ state, loadDesktopUpdateStatus, applyUpdateProgress })
}
