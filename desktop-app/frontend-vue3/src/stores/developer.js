// The developer store: the developer form, the developer snapshot and the
// developer tab's own actions. Starting and stopping the copy are in
// developerRun.js; what goes to the watch (the tunnel code, the bootstrap, the
// pairing) in developerWatch.js. The values derived from the form and the
// snapshot are in developerAddress.js and developerStatus.js.

import { reactive } from 'vue'
import { keepIfSame } from './constants.js'
import {
  accessModeOfBaseURL,
  developerEnvironmentRequest,
  developerHostAlias,
  normalizeAccessMode,
  suggestedDeveloperBaseURLForMode,
} from './developerAddress.js'
import { createDeveloperRun } from './developerRun.js'
import { developerRunning, developerStatus } from './developerStatus.js'
import { createDeveloperWatchActions } from './developerWatch.js'
import { suggestedDeveloperBaseURL } from './selectors.js'
import { readDeveloperForm, writeDeveloperForm } from './storage.js'
import { errorMessage, trimTrailingSlash, trimmed } from '../utils/text.js'

export * from './developerAddress.js'
export * from './developerStatus.js'
export { DEVELOPER_POLL_MS, DEVELOPER_RESTART_PAUSE_MS, DEVELOPER_STARTUP_WAIT_MS } from './developerRun.js'

export function createInitialDeveloperForm() {
  return {
    enabled: false,
    mode: 'workspace',
    repoPath: '',
    hostAlias: '',
    devBaseUrl: '',
    deviceName: 'watch',
    managedTunnelEnabled: false,
    tunnelCode: '',
    accessMode: 'emulator',
  }
}


function preferredRepository(repositories) {
  const list = Array.isArray(repositories) ? repositories : []
  return list.find((repo) => repo?.autoDetected && repo?.valid) ?? list.find((repo) => repo?.valid) ?? list[0] ?? null
}

export function createInitialDeveloperState() {
  return {
    developerRepositories: [],
    developerSnapshot: null,
    developerAction: { busy: false, targetEnabled: false },
    developerConfirmModalOpen: false,
    developerForm: createInitialDeveloperForm(),
  }
}

/**
 * The developer store: load the developer snapshot, keep the form in line with
 * the desktop's snapshot and settings, save the form.
 *
 * @param {{ api: import('../services/api').Api, clock: any, storage: any, notifications: any, ui: any,
 *   service: any, installer: any }} deps
 */
export function createDeveloperStore({ api, clock, storage, notifications, ui, service, installer }) {
  const state = reactive(createInitialDeveloperState())
  const notice = (text) => notifications.showNotice(text)
  // The shared helpers read this store, the device and the network choice by name.
  const named = { service, installer, developer: { state } }

  function deriveAccessModeAndBaseURL() {
    const form = state.developerForm
    const mode = accessModeOfBaseURL(named, form.devBaseUrl)
    form.accessMode = mode
    if (mode !== 'custom') form.devBaseUrl = suggestedDeveloperBaseURLForMode(named, mode)
  }

  /** After every new desktop snapshot. */
  function hydrateDeveloperFromDesktop() {
    const form = state.developerForm
    if (trimmed(form.devBaseUrl) === '') form.devBaseUrl = suggestedDeveloperBaseURL(named)
    form.hostAlias = developerHostAlias(named)
    deriveAccessModeAndBaseURL()
    if (trimmed(form.deviceName) === '') form.deviceName = installer.state.watchForm.deviceName
  }

  /** After every new developer snapshot. */
  function hydrateDeveloperFromSnapshot() {
    const form = state.developerForm
    const status = developerStatus(state)
    const resolved = trimmed(status?.resolvedRepoPath)
    if (resolved) {
      form.repoPath = resolved
    } else if (trimmed(form.repoPath) === '') {
      const repo = preferredRepository(state.developerRepositories)
      if (repo?.path) form.repoPath = repo.path
    }
    form.hostAlias = developerHostAlias(named)
    if (trimmed(form.devBaseUrl) === '') {
      form.devBaseUrl = suggestedDeveloperBaseURLForMode(named, normalizeAccessMode(form.accessMode))
    }
    deriveAccessModeAndBaseURL()
    form.enabled = developerRunning(state)
  }

  // The health pass and the refresh load the snapshot while the tab's actions
  // run; their answers may come back in any order. Each load and each snapshot
  // an action answered with takes the next number; a load's answer is dropped
  // once a snapshot with a higher number was kept. A stale "running" answer
  // kept after a stop would make the next pass ensure the stopped copy again.
  let snapshotTurn = 0
  let keptTurn = 0

  function keepSnapshotAt(snapshot, turn) {
    keptTurn = turn
    state.developerSnapshot = keepIfSame(state.developerSnapshot, snapshot ?? null)
    state.developerRepositories = keepIfSame(
      state.developerRepositories,
      Array.isArray(snapshot?.repositories) ? snapshot.repositories : [],
    )
  }

  function keepDeveloperSnapshot(snapshot) {
    snapshotTurn += 1
    keepSnapshotAt(snapshot, snapshotTurn)
  }

  /**
   * Loads the developer snapshot: with EnsureDeveloperEnvironment when `ensure`
   * (the environment runs and is kept alive), else GetDeveloperEnvironmentSnapshot.
   */
  async function loadDeveloperEnvironmentSnapshot(ensure = false) {
    snapshotTurn += 1
    const turn = snapshotTurn
    try {
      const request = developerEnvironmentRequest(named)
      const snapshot = ensure
        ? await api.EnsureDeveloperEnvironment(request)
        : await api.GetDeveloperEnvironmentSnapshot(request)
      if (turn < keptTurn) return state.developerSnapshot
      keepSnapshotAt(snapshot, turn)
      hydrateDeveloperFromSnapshot()
      return snapshot
    } catch (err) {
      notifications.pushNotification({
        title: '开发环境状态读取失败',
        detail: errorMessage(err),
        level: 'error',
        source: '开发环境',
      })
      return null
    }
  }

  /** The developer part of the desktop settings, merged into the form. */
  function applyDeveloperDesktopSettings(settings) {
    const form = state.developerForm
    if (settings && typeof settings === 'object') {
      form.enabled = settings.enabled === true
      form.managedTunnelEnabled = settings.managedTunnelEnabled === true
      const take = (key, value) => {
        const text = trimmed(value)
        if (text !== '') form[key] = text
      }
      take('mode', settings.mode)
      take('repoPath', settings.repoPath)
      take('hostAlias', settings.hostAlias)
      take('deviceName', settings.deviceName)
      const baseURL = trimmed(settings.baseUrl) || trimmed(settings.baseURL)
      if (baseURL !== '') form.devBaseUrl = trimTrailingSlash(baseURL)
    }
    form.accessMode = accessModeOfBaseURL(named, form.devBaseUrl)
  }

  /** The saved form over the default one (start-up). */
  function mergeSavedDeveloperForm() {
    const saved = readDeveloperForm(storage)
    const form = createInitialDeveloperForm()
    if (saved) {
      Object.assign(form, saved)
      if (saved.deviceName === '') form.deviceName = 'watch'
      if (saved.accessMode === '') form.accessMode = 'emulator'
    }
    // The tunnel code typed in this page stays; it never comes from storage.
    form.tunnelCode = state.developerForm.tunnelCode
    state.developerForm = form
  }

  function saveDeveloperForm() {
    writeDeveloperForm(storage, state.developerForm)
  }

  /** The default form with the program's (reset) developer settings over it; nothing is stored. */
  function resetDeveloperForm(settings) {
    state.developerForm = { ...createInitialDeveloperForm(), tunnelCode: state.developerForm.tunnelCode }
    applyDeveloperDesktopSettings(settings)
  }

  function recomputeBaseURL() {
    const form = state.developerForm
    const mode = normalizeAccessMode(form.accessMode)
    if (mode !== 'custom') form.devBaseUrl = suggestedDeveloperBaseURLForMode(named, mode)
  }

  function setDeveloperAccessMode(mode) {
    state.developerForm.accessMode = normalizeAccessMode(mode)
    recomputeBaseURL()
    saveDeveloperForm()
  }

  async function chooseDeveloperRepositoryAction() {
    const form = state.developerForm
    /** @type {string} */
    let chosen
    try {
      chosen = await api.ChooseDeveloperRepositoryDir(trimmed(form.repoPath))
    } catch (err) {
      notice(`选择仓库目录失败：${errorMessage(err)}`)
      return
    }
    // A cancelled chooser answers "": nothing changes.
    if (trimmed(chosen) === '') return
    form.repoPath = trimmed(chosen)
    recomputeBaseURL()
    saveDeveloperForm()
    await loadDeveloperEnvironmentSnapshot(false)
  }

  function toggleDeveloperTunnel() {
    const form = state.developerForm
    form.managedTunnelEnabled = !form.managedTunnelEnabled
    saveDeveloperForm()
    loadDeveloperEnvironmentSnapshot(developerRunning(state))
    notice(form.managedTunnelEnabled ? '已启用开发隧道保活与自动恢复。' : '已关闭开发隧道保活与自动恢复。')
  }

  /** "激活": redeems the developer tunnel's code; the code lives only in this page's memory. */
  async function clearDeveloperLogsAction() {
    try {
      keepDeveloperSnapshot(await api.ClearDeveloperEnvironmentLogs())
      notice('开发环境日志已清空。')
    } catch (err) {
      notice(`清空开发环境日志失败：${errorMessage(err)}`)
    }
  }

  function setDeveloperUsageDialogOpen(open) {
    state.developerConfirmModalOpen = Boolean(open)
  }

  const inside = {
    state,
    named,
    notice,
    keepDeveloperSnapshot,
    hydrateDeveloperFromSnapshot,
    loadDeveloperEnvironmentSnapshot,
    saveDeveloperForm,
    recomputeBaseURL,
    pushDeveloperNotification: (title, detail, level, source = '开发环境') =>
      notifications.pushNotification({ title, detail, level, source }),
  }
  const run = createDeveloperRun({ api, clock, developer: inside })
  const watchActions = createDeveloperWatchActions({ api, ui, service, installer, developer: inside })

  return reactive({
    state,
    ...run,
    setDeveloperAccessMode,
    chooseDeveloperRepositoryAction,
    toggleDeveloperTunnel,
    ...watchActions,
    clearDeveloperLogsAction,
    setDeveloperUsageDialogOpen,
    hydrateDeveloperFromDesktop,
    hydrateDeveloperFromSnapshot,
    keepDeveloperSnapshot,
    loadDeveloperEnvironmentSnapshot,
    applyDeveloperDesktopSettings,
    mergeSavedDeveloperForm,
    resetDeveloperForm,
    saveDeveloperForm,
  })
}
