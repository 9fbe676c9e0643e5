// What the developer tab sends out: the developer tunnel's code, the developer
// environment's bootstrap to the selected watch (or copied as a link), and the
// reset of the developer pairing. They belong to the developer store, which
// hands in its inside.

import { developerHostAlias, developerTunnelBaseURL, normalizeAccessMode } from './developerAddress.js'
import { developerHealthy, developerRunning } from './developerStatus.js'
import { selectedDevice, suggestedDeveloperBaseURL } from './selectors.js'
import { errorMessage, trimTrailingSlash, trimmed } from '../utils/text.js'

/** @typedef {import('../services/api').main.DevBootstrapRequest} DevBootstrapRequest */

/**
 * `developer` is the developer store's inside (state, named, notice, keepDeveloperSnapshot, ...).
 * @param {{ api: import('../services/api').Api, ui: any, service: any, installer: any, developer: any }} deps
 */
export function createDeveloperWatchActions({ api, ui, service, installer, developer }) {
  const {
    state,
    named,
    notice,
    keepDeveloperSnapshot,
    hydrateDeveloperFromSnapshot,
    loadDeveloperEnvironmentSnapshot,
    saveDeveloperForm,
    recomputeBaseURL,
    pushDeveloperNotification,
  } = developer


  // Redeeming a code and writing to the watch run once at a time: a second
  // click while the first waits would redeem the spent code again, or mint a
  // token that invalidates the link the watch is showing.
  const running = new Set()
  async function alone(key, fn) {
    if (running.has(key)) return
    running.add(key)
    try {
      await fn()
    } finally {
      running.delete(key)
    }
  }

  function redeemDeveloperTunnelAction() {
    return alone('redeem', redeemDeveloperTunnel)
  }

  async function redeemDeveloperTunnel() {
    const form = state.developerForm
    const code = trimmed(form.tunnelCode)
    if (code === '') {
      notice('请先输入开发隧道配置码。')
      return
    }
    // The access mode the user chose: hydrating derives it from the old base
    // URL, which is not yet the tunnel's new address.
    const tunnelMode = normalizeAccessMode(form.accessMode) === 'tunnel'
    try {
      keepDeveloperSnapshot(await api.RedeemDeveloperTunnelCode(code))
      form.tunnelCode = ''
      saveDeveloperForm()
      hydrateDeveloperFromSnapshot()
      if (developerRunning(state) && form.managedTunnelEnabled) await loadDeveloperEnvironmentSnapshot(true)
      if (tunnelMode) {
        form.accessMode = 'tunnel'
        recomputeBaseURL()
        saveDeveloperForm()
      }
      pushDeveloperNotification('开发隧道已激活', developerTunnelBaseURL(state) || '后续可切换到开发隧道访问方式。', 'success', '开发隧道')
    } catch (err) {
      await loadDeveloperEnvironmentSnapshot(developerRunning(state))
      pushDeveloperNotification('开发隧道激活失败', errorMessage(err), 'error', '开发隧道')
    }
  }

  // The base URL a bootstrap carries: the form's, else the suggested one, written back and saved.
  function bootstrapBaseURL() {
    const form = state.developerForm
    const baseURL = trimTrailingSlash(trimmed(form.devBaseUrl)) || suggestedDeveloperBaseURL(named)
    form.devBaseUrl = baseURL
    saveDeveloperForm()
    return baseURL
  }

  /** @returns {import('../services/api').Input<DevBootstrapRequest>} */
  function developerBootstrapRequest(baseURL) {
    const form = state.developerForm
    return {
      baseURL,
      deviceName: trimmed(form.deviceName),
      repoPath: trimmed(form.repoPath),
      hostAlias: developerHostAlias(named),
      // The program takes the tunnel flag as sent; leaving it out would switch the developer tunnel off.
      managedTunnelEnabled: Boolean(form.managedTunnelEnabled),
    }
  }

  /** "发送开发环境到手表": writes the developer environment's bootstrap to the selected watch. */
  function sendDeveloperEnvironmentToWatchAction() {
    return alone('send', sendDeveloperEnvironmentToWatch)
  }

  async function sendDeveloperEnvironmentToWatch() {
    const baseURL = bootstrapBaseURL()
    if (!developerHealthy(state)) {
      notice('请先启动开发环境。')
      return
    }
    const device = selectedDevice(installer.state.installerState)
    if (!device) {
      notice('未检测到目标设备。')
      return
    }
    try {
      const answer =
        (await api.BootstrapDevWatchOnDevice(developerBootstrapRequest(baseURL), device.serial)) ??
        /** @type {Partial<import('../services/api').main.BootstrapApplyResult>} */ ({})
      if (answer.installer && typeof answer.installer === 'object') installer.takeInstallerStatus(answer.installer)
      if (answer.payload) installer.keepBootstrap(answer.payload)
      installer.syncWizardWithInstallerState()
      notice(trimmed(answer.installer?.message) || '已发送开发环境到手表，请在手表确认。')
    } catch (err) {
      notice(`发送开发环境失败：${errorMessage(err)}`)
    }
  }

  /** "生成并复制 Bootstrap URI": the link only, copied; it is never shown. */
  async function copyDeveloperBootstrapAction() {
    const baseURL = bootstrapBaseURL()
    try {
      const payload = await api.PrepareDevWatchBootstrap(developerBootstrapRequest(baseURL))
      installer.keepBootstrap(payload)
      // A failed copy has told the user already; it must not read as copied.
      if (!(await ui.copyText(payload?.bootstrapUri ?? '', 'dev-bootstrap', { remember: false }))) return
      notice(`已复制 dev bootstrap URI，token 指纹 ${payload?.tokenFingerprint ?? ''}。`)
    } catch (err) {
      notice(`生成开发环境配置失败：${errorMessage(err)}`)
    }
  }

  /** "重置开发配对": clears the developer pairing slot. */
  async function clearDeveloperPairingAction() {
    const pairing = service.state.pairingAction
    if (pairing.busy) return
    pairing.busy = true
    pairing.scope = 'dev'
    try {
      keepDeveloperSnapshot(await api.ClearDeveloperPairing())
      hydrateDeveloperFromSnapshot()
      installer.state.generatedBootstrap = null
      notice('已重置开发环境 dev 配对。')
    } catch (err) {
      notice(`重置开发环境配对失败：${errorMessage(err)}`)
    } finally {
      pairing.busy = false
      pairing.scope = ''
    }
  }

  /** "清空日志"; a failure leaves the snapshot and the lines shown as they were. */

  return {
    redeemDeveloperTunnelAction,
    sendDeveloperEnvironmentToWatchAction,
    copyDeveloperBootstrapAction,
    clearDeveloperPairingAction,
  }
}
