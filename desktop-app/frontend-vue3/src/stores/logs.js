// The logs store: the logs page's tab and source filter, the merged log views
// it shows (read from the installer, developer and service stores), and the
// diagnostics it copies and exports.

import { computed, markRaw, reactive } from 'vue'
import { eventTimeline, logsSummaryCards, rawLogEntries, rawLogSamples, realRawLogLines } from './views.js'
import { errorMessage } from '../utils/text.js'

export const logTabs = [
  { id: 'events', label: '事件' },
  { id: 'raw', label: '原始日志' },
  { id: 'diagnosis', label: '诊断建议' },
  { id: 'export', label: '导出' },
]

export const logSourceOptions = [
  { value: 'all', label: '全部' },
  ...['Desktop', '本机服务', '开发环境', 'ADB 安装', '手表 App', '网络访问', '托管隧道', '更新', '安全'].map((name) => ({
    value: name,
    label: name,
  })),
]

export function createInitialLogsState() {
  // lastExport: the last export's outcome, shown in the export card
  // ({ path } or { error }), none before the first.
  return { logsTab: 'events', selectedLogSource: 'all', exporting: false, lastExport: null }
}

/**
 * @param {{ api: import('../services/api').Api, notifications: any, ui: any, settings: any, service: any,
 *   installer: any, developer: any }} deps
 */
export function createLogsStore({ api, notifications, ui, settings, service, installer, developer }) {
  const state = reactive(createInitialLogsState())
  const notice = (text, options) => notifications.showNotice(text, options)
  // The merged views read the sources' stores and this one's filter by name.
  const sources = { settings, service, installer, developer, logs: { state } }

  function setLogsTab(tab) {
    state.logsTab = tab
  }

  function setLogSource(source) {
    state.selectedLogSource = source
  }

  /** "复制诊断信息": the program's redacted diagnostics text to the clipboard. */
  async function copyDiagnosticsAction() {
    /** @type {string} */
    let text
    try {
      text = await api.CopyDiagnostics()
    } catch (err) {
      notice(`复制诊断信息失败：${errorMessage(err)}`)
      return
    }
    await ui.copyText(typeof text === 'string' ? text : '', 'diagnostics')
  }

  /** "导出脱敏诊断包": the card then says where the file went (or why it did not). */
  async function exportDiagnosticsAction() {
    if (state.exporting) return
    state.exporting = true
    try {
      const path = await api.ExportDiagnosticsBundle()
      state.lastExport = { path: String(path ?? '') }
      notice(`诊断包已导出到 ${path}`)
    } catch (err) {
      const text = errorMessage(err)
      state.lastExport = { error: text }
      notice(`导出诊断包失败：${text}`, { level: 'error' })
    } finally {
      state.exporting = false
    }
  }

  /** "打开所在文件夹": the folder of the exported file. */
  async function openDiagnosticsDirAction() {
    try {
      const answer = await api.OpenDiagnosticsDir()
      const text = typeof answer === 'string' ? answer.trim() : ''
      notice(text || '已打开诊断包所在文件夹。')
    } catch (err) {
      notice(`打开失败：${errorMessage(err)}`)
    }
  }

  /** "复制当前日志": the real merged lines only; the sample lines are never copied as if they happened. */
  async function copyCurrentLogsAction() {
    const lines = realRawLogLines(sources)
    if (lines.length === 0) {
      notice('暂无可复制的日志。')
      return
    }
    await ui.copyText(lines.join('\n'), 'current-logs')
  }

  return reactive({
    state,
    logTabs: markRaw(logTabs),
    logSourceOptions: markRaw(logSourceOptions),
    rawLogEntries: computed(() => rawLogEntries(sources)),
    eventTimeline: computed(() => eventTimeline(sources)),
    logsSummaryCards: computed(() => logsSummaryCards(sources)),
    rawLogSamples: () => rawLogSamples(sources),
    setLogsTab,
    setLogSource,
    copyDiagnosticsAction,
    exportDiagnosticsAction,
    openDiagnosticsDirAction,
    copyCurrentLogsAction,
  })
}
