// The health pass over everything the desktop supervises, the status chips and
// the local service's start, restart and health-check actions.

import { HEALTH_INTERVAL_MS } from './constants.js'
import {
  developerRunning,
  developerStatus,
  developerTunnelHealthy,
  developerTunnelVisible,
  developerVisible,
} from './developer.js'
import { buildBackendRequestForEntry, currentBackendRequest, publicEntryURL } from './install.js'
import { computeLive } from './selectors.js'
import { errorMessage, trimmed } from '../utils/text.js'

export const TARGET_NAMES = ['codex', 'backend', 'resources', 'developer', 'developerTunnel', 'publicEntry', 'tunnelEntry']

export function emptyTargets() {
  return Object.fromEntries(TARGET_NAMES.map((name) => [name, null]))
}

export function createInitialHealthSummary() {
  return { checking: false, lastCheckedAt: '', targets: emptyTargets() }
}

function publicEntryChecked(state) {
  const entry = state.wizard.configEntries.public
  return entry?.enabled === true && publicEntryURL(entry) !== ''
}

function tunnelEntryChecked(state) {
  const entry = state.wizard.configEntries.tunnel
  return entry?.enabled === true && trimmed(entry.redeemedDomain) !== ''
}

/** The health targets of the current state; `probes` holds the entry checks of this pass. */
export function buildHealthTargets(state, probes = {}) {
  const live = computeLive(state.snapshot)
  const installer = state.installerState
  const targets = emptyTargets()
  targets.codex = { ok: live.codexHealthy, detail: live.codexStatusNote || 'Codex 未就绪', source: 'Codex' }
  targets.backend = { ok: live.backendHealthy, detail: live.backendStatusNote || '本机服务未就绪', source: '本机服务' }
  const resourcesOk = installer?.adb?.available === true && installer?.apk?.available === true
  targets.resources = {
    ok: resourcesOk,
    detail: resourcesOk ? '运行时依赖齐全' : '存在缺失的运行时依赖',
    source: '安装资源',
  }
  const status = developerStatus(state)
  if (developerVisible(state) && status) {
    targets.developer = {
      ok: status.running === true && status.lastHealth?.ok === true,
      detail: status.message || '开发环境未就绪',
      source: '开发环境',
    }
  }
  if (developerTunnelVisible(state) && state.developerForm.managedTunnelEnabled === true) {
    const tunnel = state.developerSnapshot?.tunnel
    targets.developerTunnel = {
      ok: tunnel?.running === true && tunnel?.lastHealth?.ok === true,
      detail: tunnel?.message || '开发隧道未就绪',
      source: '开发隧道',
    }
  }
  if (publicEntryChecked(state) && probes.publicEntry) {
    targets.publicEntry = {
      ok: probes.publicEntry.ok === true,
      detail: probes.publicEntry.message || '公网入口未通过检查',
      source: '公网入口',
    }
  }
  if (tunnelEntryChecked(state) && probes.tunnelEntry) {
    targets.tunnelEntry = {
      ok: probes.tunnelEntry.ok === true,
      detail: probes.tunnelEntry.message || '托管隧道未通过检查',
      source: '托管隧道',
    }
  }
  return targets
}

/** The notifications that a change from `previous` to `next` targets raises. */
export function healthNotificationChanges(previous, next) {
  const out = []
  for (const name of TARGET_NAMES) {
    const now = next?.[name]
    if (!now) continue
    const before = previous?.[name] ?? null
    let kind = ''
    if (!before && !now.ok) kind = 'initial'
    else if (before?.ok && !now.ok) kind = 'down'
    else if (before && !before.ok && now.ok) kind = 'recovered'
    else if (before && !before.ok && !now.ok && before.detail !== now.detail) kind = 'changed'
    if (!kind) continue
    out.push({
      title: `${now.source}${kind === 'recovered' ? '已恢复' : '状态异常'}`,
      detail: now.detail,
      level: kind === 'recovered' ? 'success' : 'warning',
      source: now.source,
      key: `health:${name}:${kind}:${now.detail}`,
    })
  }
  return out
}

/** The top bar's status chips, in order. */
export function topbarItems(state) {
  const targets = state.globalHealthSummary.targets ?? {}
  const live = computeLive(state.snapshot)
  const installer = state.installerState
  const flag = (name, fallback) => (targets[name] ? targets[name].ok === true : fallback)
  const items = [
    { id: 'codex', icon: 'Terminal', label: 'Codex', ok: flag('codex', live.codexHealthy) },
    { id: 'backend', icon: 'Server', label: '本机服务', ok: flag('backend', live.backendHealthy) },
    {
      id: 'resources',
      icon: 'PackageCheck',
      label: '安装资源',
      ok: flag('resources', installer?.adb?.available === true && installer?.apk?.available === true),
    },
  ]
  if (developerVisible(state)) {
    items.push({
      id: 'developer',
      icon: 'Wand2',
      label: '开发环境',
      ok: flag('developer', developerStatus(state)?.lastHealth?.ok === true),
    })
  }
  if (developerTunnelVisible(state)) {
    items.push({ id: 'developerTunnel', icon: 'Cloud', label: '开发隧道', ok: flag('developerTunnel', developerTunnelHealthy(state)) })
  }
  if (targets.publicEntry) items.push({ id: 'public', icon: 'Globe2', label: '公网入口', ok: targets.publicEntry.ok === true })
  if (targets.tunnelEntry) items.push({ id: 'tunnel', icon: 'Cloud', label: '托管隧道', ok: targets.tunnelEntry.ok === true })
  return items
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
 * Health pass and local-service actions. `ctx` holds the state, the bridge, the
 * clock and the store's own loaders and helpers.
 */
export function createHealthSlice(ctx) {
  const { state, bridge, clock, now, showNotice, pushNotification } = ctx
  let healthTimer = null

  async function mergeIntoFreshSnapshot(serviceStatus) {
    await ctx.loadSnapshot({ hydrate: false })
    if (serviceStatus && typeof serviceStatus === 'object') {
      state.snapshot.backend = { ...(state.snapshot.backend ?? {}), ...serviceStatus }
    }
    ctx.hydrate()
  }

  async function startBackendAction({ notifySuccess = true, notifyFailure = true, request = null } = {}) {
    let status
    try {
      status = await bridge.invoke('StartBackendWithRequest', request ?? currentBackendRequest(state))
    } catch (err) {
      if (notifyFailure) showNotice(`启动本机服务失败：${errorMessage(err)}`)
      return undefined
    }
    if (status && typeof status === 'object') state.snapshot.backend = status
    await mergeIntoFreshSnapshot(status)
    ctx.syncInstallConfigEntries()
    await ctx.loadBackendLogs()
    await ctx.refreshFloatingWidgetStatus()
    ctx.showTunnelExpiryNotice()
    if (status?.running === true) {
      if (notifySuccess) showNotice('已触发本机服务启动。')
    } else if (notifyFailure) {
      showNotice(`启动本机服务失败：${status?.friendlyError || status?.message || '服务未启动'}`)
    }
    return status
  }

  async function restartBackendAction() {
    try {
      const status = await bridge.invoke('RestartBackendWithRequest', currentBackendRequest(state))
      await mergeIntoFreshSnapshot(status)
      ctx.syncInstallConfigEntries()
      await ctx.loadBackendLogs()
      await ctx.refreshFloatingWidgetStatus()
      ctx.showTunnelExpiryNotice()
      showNotice('本机服务已重启。')
    } catch (err) {
      showNotice(`重启本机服务失败：${errorMessage(err)}`)
    }
  }

  async function runHealthCheckAction() {
    if (state.backendHealthCheckRunning) {
      showNotice('正在执行健康检查，请稍候。')
      return
    }
    state.backendHealthCheckRunning = true
    try {
      let answer
      let notice
      try {
        answer = await bridge.invoke('CheckHealth')
        state.healthCheckResult = { ok: answer?.ok === true, message: answer?.message || '已完成' }
        notice = answer?.ok === true ? '健康检查通过。' : `健康检查完成：${answer?.message || '服务不可达'}`
      } catch (err) {
        answer = { ok: false, message: `健康检查失败：${errorMessage(err)}` }
        state.healthCheckResult = { ok: false, message: '检查失败' }
        notice = answer.message
      }
      await ctx.loadSnapshot({ hydrate: false })
      state.snapshot.backend = adjustServiceStatusByHealth(state.snapshot.backend, answer)
      ctx.hydrate()
      ctx.syncInstallConfigEntries()
      await ctx.loadBackendLogs()
      const live = computeLive(state.snapshot)
      state.globalHealthSummary.targets = {
        ...state.globalHealthSummary.targets,
        backend: { ok: answer?.ok === true, detail: answer?.message || live.backendStatusNote, source: '本机服务' },
      }
      ctx.showTunnelExpiryNotice()
      showNotice(notice)
    } finally {
      state.backendHealthCheckRunning = false
    }
  }

  function applyHealthNotifications(previous, next) {
    for (const notice of healthNotificationChanges(previous, next)) pushNotification(notice)
  }

  async function runGlobalHealthCheck(manual = false) {
    if (state.globalHealthRunning) {
      if (manual) showNotice('正在执行健康检查，请稍候。')
      return
    }
    state.globalHealthRunning = true
    state.globalHealthSummary.checking = true
    try {
      await ctx.loadSnapshot()
      await ctx.loadInstallerState()

      const installer = state.installerState
      const needsResources =
        manual ||
        installer?.adb?.available !== true ||
        installer?.apk?.available !== true ||
        trimmed(state.snapshot?.tunnel?.resolvedBinary) === ''
      if (needsResources) {
        const snapshot = await bridge.invoke('EnsureRuntimeDependencies')
        ctx.setSnapshot(snapshot)
        await ctx.loadInstallerState()
        ctx.syncWizardWithInstallerState()
      }

      await ctx.loadSnapshot()
      await ctx.loadInstallerState()

      if (state.snapshot?.backend?.running !== true) {
        await startBackendAction({ notifySuccess: false, notifyFailure: false })
        await ctx.loadSnapshot()
      } else if (!computeLive(state.snapshot).backendHealthy) {
        const status = await bridge.invoke('RestartBackendWithRequest', currentBackendRequest(state))
        await mergeIntoFreshSnapshot(status)
      }

      await ctx.loadDeveloperEnvironmentSnapshot(developerRunning(state))
      await ctx.refreshFloatingWidgetStatus()

      const probes = {}
      if (publicEntryChecked(state)) {
        probes.publicEntry = await bridge.invoke('CheckHealthWithRequest', buildBackendRequestForEntry(state, 'public'))
      }
      if (tunnelEntryChecked(state)) {
        probes.tunnelEntry = await bridge.invoke('CheckHealthWithRequest', buildBackendRequestForEntry(state, 'tunnel'))
      }

      const targets = buildHealthTargets(state, probes)
      applyHealthNotifications(state.globalHealthSummary.targets, targets)
      state.globalHealthSummary = { checking: false, lastCheckedAt: now().toISOString(), targets }
      if (manual) showNotice('已完成健康检查。')
    } catch (err) {
      const text = errorMessage(err)
      pushNotification({ title: '全局健康检查失败', detail: text, level: 'error', source: '系统' })
      if (manual) showNotice(`健康检查失败：${text}`)
    } finally {
      state.globalHealthRunning = false
      state.globalHealthSummary.checking = false
    }
  }

  /** The one automatic start at start-up, when the preference asks for it. */
  async function maybeAutoStartBackend() {
    if (!state.settingsPreferences.autoStartBackend || state.backendAutoStartAttempted) return
    state.backendAutoStartAttempted = true
    if (state.snapshot?.backend?.running === true) return
    try {
      const status = await bridge.invoke('StartBackend')
      await mergeIntoFreshSnapshot(status)
      ctx.syncInstallConfigEntries()
      await ctx.loadBackendLogs()
    } catch {
      // The health pass that follows tries again and reports.
    }
  }

  /** Starts the 15-second timer (once; it is never stopped). */
  function startHealthTimer() {
    if (healthTimer !== null) return
    healthTimer = clock.setInterval(() => {
      if (!state.globalHealthRunning) runGlobalHealthCheck(false)
    }, HEALTH_INTERVAL_MS)
    state.globalHealthTicker = true
  }

  return {
    runGlobalHealthCheck,
    startBackendAction,
    restartBackendAction,
    runHealthCheckAction,
    maybeAutoStartBackend,
    startHealthTimer,
    applyHealthNotifications,
  }
}
