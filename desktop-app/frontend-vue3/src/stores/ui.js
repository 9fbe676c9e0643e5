// The frame's store: the page shown, the theme, the copy tip and the window's
// maximise toggle.

import { markRaw, reactive } from 'vue'
import { COPY_TIP_MS, navItems } from './constants.js'
import { normalizeTheme, readTheme, writeTheme } from './storage.js'
import { formatTimeAgo as formatAgo } from '../utils/text.js'

export function createInitialUiState() {
  return {
    currentPage: 'install',
    theme: 'dark',
    copiedText: '',
    copyFeedbackKey: '',
  }
}

/**
 * `shell` holds the page's own calls that are no bound methods: `copy(text)`,
 * `toggleWindowMaximise()` and `setWindowTheme(theme)`.
 */
export function createUiStore({ shell, storage, clock, notifications }) {
  const state = reactive(createInitialUiState())
  // The stored theme from the first render on: the document already has it
  // (public/theme.js), and the page must not draw a frame in the other one.
  state.theme = readTheme(storage)
  let copyTimer = null

  function setPage(page) {
    state.currentPage = page
  }

  // The program keeps the theme too: its window opens in it, not white.
  function tellWindow() {
    Promise.resolve(shell.setWindowTheme?.(state.theme)).catch(() => {})
  }

  function setTheme(theme) {
    state.theme = normalizeTheme(theme)
    writeTheme(storage, state.theme)
    tellWindow()
  }

  function toggleTheme() {
    setTheme(state.theme === 'light' ? 'dark' : 'light')
  }

  /** The theme stored by an earlier visit (start-up). */
  function loadTheme() {
    state.theme = readTheme(storage)
    tellWindow()
  }

  /**
   * Writes `text` to the clipboard and shows the copy tip on the button
   * `feedbackKey`; with `remember: false` the page keeps no copy of the text.
   */
  async function copyText(text, feedbackKey = '', { remember = true } = {}) {
    try {
      await shell.copy(text)
    } catch {
      notifications.showNotice('复制失败，请手动复制。')
      return false
    }
    state.copiedText = remember ? text : ''
    state.copyFeedbackKey = feedbackKey
    if (copyTimer !== null) clock.clearTimeout(copyTimer)
    copyTimer = clock.setTimeout(() => {
      copyTimer = null
      state.copyFeedbackKey = ''
    }, COPY_TIP_MS)
    return true
  }

  function copyFeedbackActive(key) {
    return Boolean(key) && state.copyFeedbackKey === key
  }

  function toggleWindowMaximise() {
    return shell.toggleWindowMaximise()
  }

  return reactive({
    state,
    navItems: markRaw(navItems),
    setPage,
    setTheme,
    toggleTheme,
    loadTheme,
    copyText,
    copyFeedbackActive,
    formatTimeAgo: (value) => formatAgo(value, clock.now()),
    toggleWindowMaximise,
  })
}
