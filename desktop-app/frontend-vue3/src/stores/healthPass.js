// The health store: the targets of the pass over everything the desktop
// supervises, their notifications, and the top bar's status chips. The pass
// itself (every 15 seconds and by hand) calls the actions of the other stores:
// it is in flows/health.js.

import { computed, reactive } from 'vue'
import { developerStatus, developerTunnelHealthy, developerTunnelVisible, developerVisible } from './developerStatus.js'
import { publicEntryURL } from './install.js'
import { computeLive, stoppedByUser } from './selectors.js'
import { trimmed } from '../utils/text.js'

export const TARGET_NAMES = ['codex', 'backend', 'resources', 'developer', 'developerTunnel', 'publicEntry', 'tunnelEntry']

export function emptyTargets() {
  return Object.fromEntries(TARGET_NAMES.map((name) => [name, null]))
}

export function createInitialHealthSummary() {
  return { checking: false, lastCheckedAt: '', targets: emptyTargets() }
}

// Whether the pass probes an address entry (installer state).
export function publicEntryChecked(installer) {
  const entry = installer.wizard.configEntries.public
  return entry?.enabled === true && publicEntryURL(entry) !== ''
}

export function tunnelEntryChecked(installer) {
  const entry = installer.wizard.configEntries.tunnel
  return entry?.enabled === true && trimmed(entry.redeemedDomain) !== ''
}

/**
 * The local service's target from a snapshot. A stop the user asked for is
 * no fault: its target is quiet (no notification).
 */
export function backendTarget(snapshot) {
  const live = computeLive(snapshot)
  const target = { ok: live.backendHealthy, detail: live.backendStatusNote || '本机服务未就绪', source: '本机服务' }
  if (stoppedByUser(snapshot)) target.quiet = true
  return target
}

/**
 * The health targets of the service, installer and developer stores; `probes`
 * holds the entry checks of this pass.
 */
export function buildHealthTargets({ service, installer: installerStore, developer: developerStore }, probes = {}) {
  const live = computeLive(service.state.snapshot)
  const installer = installerStore.state.installerState
  const developer = developerStore.state
  const targets = emptyTargets()
  targets.codex = { ok: live.codexHealthy, detail: live.codexStatusNote || 'Codex 未就绪', source: 'Codex' }
  targets.backend = backendTarget(service.state.snapshot)
  const resourcesOk = installer?.adb?.available === true && installer?.apk?.available === true
  targets.resources = {
    ok: resourcesOk,
    detail: resourcesOk ? '运行时依赖齐全' : '存在缺失的运行时依赖',
    source: '安装资源',
  }
  const status = developerStatus(developer)
  if (developerVisible(developer) && status) {
    targets.developer = {
      ok: status.running === true && status.lastHealth?.ok === true,
      detail: status.message || '开发环境未就绪',
      source: '开发环境',
    }
  }
  if (developerTunnelVisible(developer) && developer.developerForm.managedTunnelEnabled === true) {
    const tunnel = developer.developerSnapshot?.tunnel
    targets.developerTunnel = {
      ok: tunnel?.running === true && tunnel?.lastHealth?.ok === true,
      detail: tunnel?.message || '开发隧道未就绪',
      source: '开发隧道',
    }
  }
  if (publicEntryChecked(installerStore.state) && probes.publicEntry) {
    targets.publicEntry = {
      ok: probes.publicEntry.ok === true,
      detail: probes.publicEntry.message || '公网入口未通过检查',
      source: '公网入口',
    }
  }
  if (tunnelEntryChecked(installerStore.state) && probes.tunnelEntry) {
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
    if (!now || now.quiet) continue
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

/** The top bar's status chips, in order (health, service, installer and developer stores). */
export function topbarItems({ health, service, installer: installerStore, developer: developerStore }) {
  const targets = health.state.globalHealthSummary.targets ?? {}
  const live = computeLive(service.state.snapshot)
  const installer = installerStore.state.installerState
  const developer = developerStore.state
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
  if (developerVisible(developer)) {
    items.push({
      id: 'developer',
      icon: 'Wand2',
      label: '开发环境',
      ok: flag('developer', developerStatus(developer)?.lastHealth?.ok === true),
    })
  }
  if (developerTunnelVisible(developer)) {
    items.push({ id: 'developerTunnel', icon: 'Cloud', label: '开发隧道', ok: flag('developerTunnel', developerTunnelHealthy(developer)) })
  }
  if (targets.publicEntry) items.push({ id: 'public', icon: 'Globe2', label: '公网入口', ok: targets.publicEntry.ok === true })
  if (targets.tunnelEntry) items.push({ id: 'tunnel', icon: 'Cloud', label: '托管隧道', ok: targets.tunnelEntry.ok === true })
  return items
}

export function createInitialHealthState() {
  return {
    globalHealthTicker: null,
    globalHealthRunning: false,
    globalHealthSummary: createInitialHealthSummary(),
  }
}

/**
 * @param {{ notifications: any, service: any, installer: any, developer: any }} deps
 */
export function createHealthStore({ notifications, service, installer, developer }) {
  const state = reactive(createInitialHealthState())

  function applyHealthNotifications(previous, next) {
    for (const notice of healthNotificationChanges(previous, next)) notifications.pushNotification(notice)
  }

  /** Replaces one target of the last pass (an on-demand check of the local service). */
  function setTarget(name, target) {
    state.globalHealthSummary.targets = { ...state.globalHealthSummary.targets, [name]: target }
  }

  /** The local service's target from the current snapshot, at once (a start or stop from a menu). */
  function refreshBackendTarget() {
    setTarget('backend', backendTarget(service.state.snapshot))
  }

  return reactive({
    state,
    topbarItems: computed(() => topbarItems({ health: { state }, service, installer, developer })),
    applyHealthNotifications,
    setTarget,
    refreshBackendTarget,
  })
}
