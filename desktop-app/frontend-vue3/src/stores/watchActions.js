// The watch page's actions: install and launch from the app tab, the copy-only
// bootstrap link, and the remote initialisation of a watch on another network.
// They belong to the installer store, which hands in its inside.

import { PLACEHOLDER_PUBLIC_URL } from './constants.js'
import { currentBackendRequest } from './install.js'
import { suggestedDeveloperBaseURL, watchApi } from './selectors.js'
import { errorMessage, trimmed } from '../utils/text.js'

export const BOOTSTRAP_COPY_KEY = 'watch-bootstrap-uri'

/** The temporary code as the tunnel service knows it: upper case, no white space, no "-". */
export function normalizeBootstrapCode(code) {
  return String(code ?? '')
    .trim()
    .toUpperCase()
    .replace(/[\s-]+/g, '')
}

/**
 * The watch API base for remote initialisation, or empty while the access
 * address is only a placeholder: a placeholder would be probed and stored at
 * the tunnel service as the watch's address.
 */
export function remoteWatchApiBase(stores) {
  const network = stores.service.state
  if (network.networkMode === 'public') {
    const custom = trimmed(network.networkForm?.customUrl)
    if (custom === '' || custom === PLACEHOLDER_PUBLIC_URL) return ''
  }
  if (network.networkMode === 'tunnel' && trimmed(network.snapshot?.tunnel?.publicBaseUrl) === '') return ''
  return watchApi(stores)
}

/** The default API base of the remote form for its environment. */
export function remoteDefaultApiBase(stores) {
  const form = stores.installer.state.remoteBootstrapForm
  if (form.environment === 'dev') {
    return trimmed(stores.developer.state.developerForm.devBaseUrl) || suggestedDeveloperBaseURL(stores)
  }
  return remoteWatchApiBase(stores)
}

/** `installer` is the installer store's inside (state, takeInstallerStatus, loadInstallerState, ...). *
 * @param {{ api: import('../services/api').Api, stores: any, installer: any, exclusive: any }} deps
 */
export function createWatchActions({ api, stores, installer, exclusive }) {
  const { state } = installer
  const notice = (text) => stores.notifications.showNotice(text)
  const { selectedSerial } = installer

  // An installer call of the app tab with the selected serial (or empty).
  function appAction(key, call, doneText, failPrefix) {
    return exclusive(key, async () => {
      try {
        installer.takeInstallerStatus(await call(selectedSerial()))
        notice(state.installerState.message || doneText)
        return true
      } catch (err) {
        notice(`${failPrefix}${errorMessage(err)}`)
        return false
      }
    })
  }

  /** "安装或覆盖安装". */
  const installWatchAppAction = () => appAction('appInstall', api.InstallWatchApp, '安装动作已执行。', '安装失败：')

  /** "启动手表 App". */
  const launchWatchAppAction = () => appAction('appLaunch', api.LaunchWatchApp, '应用已启动。', '启动失败：')

  /** "重新写入配置": the write with the current request, no failure stage. */
  function rewriteConfigAction() {
    return exclusive('write', () => installer.applyWatchBootstrapAction({ request: currentBackendRequest(stores) }))
  }

  /**
   * "仅生成 bootstrap URI": the link goes to the clipboard only; the page keeps
   * the payload's summary, never the link.
   */
  function generateBootstrapURIAction() {
    return exclusive('generate', async () => {
      /** @type {import('../services/api').main.BootstrapPayload} */
      let payload
      try {
        payload = await api.PrepareWatchBootstrap(currentBackendRequest(stores))
      } catch (err) {
        notice(`生成手表配置失败：${errorMessage(err)}`)
        return false
      }
      installer.keepBootstrap(payload)
      // A failed copy has told the user already; it must not read as copied.
      const copied = await stores.ui.copyText(String(payload?.bootstrapUri ?? ''), BOOTSTRAP_COPY_KEY, { remember: false })
      await installer.loadInstallerState()
      installer.syncWizardWithInstallerState()
      if (!copied) return false
      notice(`已复制 bootstrap URI，token 指纹 ${state.generatedBootstrap?.tokenFingerprint ?? ''}。`)
      return true
    })
  }

  /** "填入当前建议地址". */
  function fillRemoteApiBase() {
    state.remoteBootstrapForm.apiBase = remoteDefaultApiBase(stores)
  }

  /** "发送到手表临时配置". */
  async function submitRemoteWatchBootstrapAction() {
    const form = state.remoteBootstrapForm
    if (form.submitting) return false
    const bootstrapCode = normalizeBootstrapCode(form.bootstrapCode)
    if (bootstrapCode === '') {
      notice('请先填写手表上的临时配置码。')
      return false
    }
    const apiBase = trimmed(form.apiBase) || remoteDefaultApiBase(stores)
    const tunnelCode = trimmed(form.tunnelCode)
    if (apiBase === '' && tunnelCode === '') {
      notice('请填写 API 基址，或填写隧道配置码。')
      return false
    }
    const environment = form.environment === 'dev' ? 'dev' : 'beta'
    form.submitting = true
    form.result = null
    /** @type {import('../services/api').main.RemoteWatchBootstrapResult} */
    let answer
    try {
      answer = await api.SubmitRemoteWatchBootstrap({ bootstrapCode, environment, apiBase, tunnelCode })
    } catch (err) {
      form.submitting = false
      notice(`发送临时配置失败：${errorMessage(err)}`)
      return false
    }
    form.result = answer ?? null
    form.bootstrapCode = ''
    form.tunnelCode = ''
    form.apiBase = trimmed(answer?.apiBase) || apiBase
    const answered = trimmed(answer?.environment)
    form.environment = answered === 'dev' || answered === 'beta' ? answered : environment
    form.submitting = false
    if (answer?.tunnelRedeemed === true) {
      if (environment === 'dev') await stores.developer.loadDeveloperEnvironmentSnapshot()
      else await stores.service.loadSnapshot()
    }
    notice(answer?.message || '已提交临时配置，等待手表获取。')
    return true
  }

  return {
    installWatchAppAction,
    launchWatchAppAction,
    rewriteConfigAction,
    generateBootstrapURIAction,
    fillRemoteApiBase,
    submitRemoteWatchBootstrapAction,
  }
}
