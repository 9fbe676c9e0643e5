// The logs store: the logs page's tab and source filter, and the merged log
// views it shows (read from the installer, developer and service stores).

import { computed, reactive } from 'vue'
import { allRawLogLines, eventTimeline, logsSummaryCards, rawLogLines, rawLogSamples } from './views.js'

export function createInitialLogsState() {
  return { logsTab: 'events', selectedLogSource: 'all' }
}

export function createLogsStore({ stores }) {
  const state = reactive(createInitialLogsState())

  function setLogsTab(tab) {
    state.logsTab = tab
  }

  return reactive({
    state,
    rawLogLines: computed(() => rawLogLines(stores)),
    allRawLogLines: computed(() => allRawLogLines(stores)),
    eventTimeline: computed(() => eventTimeline(stores)),
    logsSummaryCards: computed(() => logsSummaryCards(stores)),
    rawLogSamples: () => rawLogSamples(stores),
    setLogsTab,
  })
}
