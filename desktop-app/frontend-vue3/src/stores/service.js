// The local service's store: the desktop snapshot, the service's log lines and
// the network choice that backend requests carry. Starting, stopping and
// checking the service touch other stores too: they are in flows/service.js.

import { computed, reactive } from 'vue'
import {
  DEFAULT_PORT,
  FALLBACK_INTERFACE_LABEL,
  FALLBACK_IP,
  PLACEHOLDER_PUBLIC_URL,
  clone,
  fallbackSnapshot,
  keepIfSame,
} from './constants.js'
import { computeLive, currentApi } from './selectors.js'
import { errorMessage } from '../utils/text.js'

export function createInitialServiceState() {
  return {
    snapshot: clone(fallbackSnapshot),
    backendLogs: [],
    networkMode: 'lan',
    networkForm: {
      interfaceLabel: FALLBACK_INTERFACE_LABEL,
      selectedIP: FALLBACK_IP,
      port: DEFAULT_PORT,
      customUrl: PLACEHOLDER_PUBLIC_URL,
      tunnelCode: '',
    },
    tunnelExpiryNoticeKey: '',
    backendAutoStartAttempted: false,
    backendHealthCheckRunning: false,
    healthCheckResult: null,
    pairingAction: { busy: false, scope: '' },
  }
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

/** The service status as a health answer changes it. */
export function adjustServiceStatusByHealth(status, answer) {
  const next = { ...(status ?? {}), lastHealth: answer }
  if (answer?.ok !== true) {
    const message = answer?.message || '本机服务未通过 /healthz'
    next.message = message
    next.friendlyError = message
    next.state = 'error'
  } else if (next.running === true && next.state === 'error') {
    next.state = 'running'
    next.message = 'LarkSpindle 本机服务已启动。'
    next.friendlyError = ''
  }
  return next
}

/**
 * @param {{ api: import('../services/api').Api, notifications: any }} deps
 */
export function createServiceStore({ api, notifications }) {
  const state = reactive(createInitialServiceState())
  const notice = (text) => notifications.showNotice(text)

  // ---- the snapshot ----

  /** Brings the network address in line with the snapshot. */
  function hydrateNetworkAddress() {
    const context = state.snapshot?.networkContext ?? {}
    const interfaces = Array.isArray(context.interfaces) ? context.interfaces : []
    const current = state.networkForm.selectedIP
    if (current !== FALLBACK_IP && interfaces.some((item) => item?.ip === current)) return
    const chosen = interfaces.find((item) => item?.recommended) ?? interfaces[0]
    if (chosen?.ip) {
      state.networkForm.selectedIP = chosen.ip
      state.networkForm.interfaceLabel = chosen.label || chosen.ip
    }
  }

  // Snapshot loads overlap (the health pass, a refresh after a program event, an
  // action's fresh snapshot) and their answers may come back in any order. Each
  // load and each snapshot an action answered with takes the next number; a
  // load's answer is dropped once a snapshot with a higher number was taken.
  // `afterTake` (the caller's) runs at once after a snapshot was taken, or
  // after a load found a newer one standing.
  let snapshotTurn = 0
  let takenTurn = 0

  function takeSnapshot(snapshot, turn, afterTake) {
    takenTurn = turn
    state.snapshot = keepIfSame(state.snapshot, isObject(snapshot) ? snapshot : clone(fallbackSnapshot))
    if (afterTake) afterTake()
  }

  function setSnapshot(snapshot, { afterTake = null } = {}) {
    snapshotTurn += 1
    takeSnapshot(snapshot, snapshotTurn, afterTake)
  }

  /** GetSnapshot; on failure the fallback snapshot carrying the error. */
  async function loadSnapshot({ afterTake = null } = {}) {
    snapshotTurn += 1
    const turn = snapshotTurn
    /** @type {import('../services/api').main.Snapshot} */
    let snapshot
    try {
      snapshot = await api.GetSnapshot()
      if (!isObject(snapshot)) throw new Error('empty snapshot')
    } catch (err) {
      snapshot = clone(fallbackSnapshot)
      const text = `读取桌面状态失败：${errorMessage(err)}`
      snapshot.backend.message = text
      snapshot.backend.friendlyError = text
    }
    if (turn < takenTurn) {
      // A newer snapshot stands; the caller goes on with it.
      if (afterTake) afterTake()
      return state.snapshot
    }
    takeSnapshot(snapshot, turn, afterTake)
    return snapshot
  }

  async function loadBackendLogs() {
    try {
      const logs = await api.GetBackendLogs()
      state.backendLogs = keepIfSame(state.backendLogs, Array.isArray(logs) ? logs : [])
    } catch {
      state.backendLogs = []
    }
  }

  function showTunnelExpiryNotice() {
    const tunnel = state.snapshot?.tunnel
    if (tunnel?.tokenExpired === true) {
      const key = [tunnel.tunnelId ?? '', tunnel.tokenVersion ?? '', tunnel.message ?? ''].join(':')
      if (key !== state.tunnelExpiryNoticeKey) {
        state.tunnelExpiryNoticeKey = key
        notice('远程访问隧道已失效，请联系管理员重新绑定设备。')
      }
    } else {
      state.tunnelExpiryNoticeKey = ''
    }
  }

  /** The network choice as at the first start ("重置 Desktop 配置"), the address from the snapshot. */
  function resetNetworkChoice() {
    const initial = createInitialServiceState()
    state.networkMode = initial.networkMode
    state.networkForm = initial.networkForm
    hydrateNetworkAddress()
  }

  /** The saved part of the network choice (start-up): the mode, custom URL and port that are set. */
  function applySavedNetwork({ networkMode, customUrl, port }) {
    if (networkMode) state.networkMode = networkMode
    if (customUrl) state.networkForm.customUrl = customUrl
    if (port) state.networkForm.port = port
  }

  return reactive({
    state,
    live: computed(() => computeLive(state.snapshot)),
    currentApi: computed(() => currentApi(state)),
    hydrateNetworkAddress,
    setSnapshot,
    loadSnapshot,
    loadBackendLogs,
    showTunnelExpiryNotice,
    applySavedNetwork,
    resetNetworkChoice,
  })
}
