// The watch page's actions within the installer: install and launch from the
// app tab and the copy-only bootstrap link. They belong to the installer store,
// which hands in its inside. The remote initialisation of a watch on another
// network reaches the developer copy too: it is in flows/watch.js.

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
export function remoteWatchApiBase({ service, installer }) {
  const network = service.state
  if (network.networkMode === 'public') {
    const custom = trimmed(network.networkForm?.customUrl)
    if (custom === '' || custom === PLACEHOLDER_PUBLIC_URL) return ''
  }
  if (network.networkMode === 'tunnel' && trimmed(network.snapshot?.tunnel?.publicBaseUrl) === '') return ''
  return watchApi({ service, installer })
}

/** The default API base of the remote form for its environment. */
export function remoteDefaultApiBase({ service, installer, developer }) {
  const form = installer.state.remoteBootstrapForm
  if (form.environment === 'dev') {
    return trimmed(developer.state.developerForm.devBaseUrl) || suggestedDeveloperBaseURL({ service, installer })
  }
  return remoteWatchApiBase({ service, installer })
}

/**
 * `installer` is the installer store's inside (state, takeInstallerStatus, loadInstallerState, ...).
 * @param {{ api: import('../services/api').Api, notifications: any, ui: any, service: any, installer: any,
 *   exclusive: any }} deps
 */
export function createWatchActions({ api, notifications, ui, service, installer, exclusive }) {
  const { state } = installer
  const notice = (text) => notifications.showNotice(text)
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

  /**
   * "仅生成 bootstrap URI": the link goes to the clipboard only; the page keeps
   * the payload's summary, never the link.
   */
  function generateBootstrapURIAction() {
    return exclusive('generate', async () => {
      /** @type {import('../services/api').main.BootstrapPayload} */
      let payload
      try {
        payload = await api.PrepareWatchBootstrap(currentBackendRequest({ service, installer }))
      } catch (err) {
        notice(`生成手表配置失败：${errorMessage(err)}`)
        return false
      }
      installer.keepBootstrap(payload)
      // A failed copy has told the user already; it must not read as copied.
      const copied = await ui.copyText(String(payload?.bootstrapUri ?? ''), BOOTSTRAP_COPY_KEY, { remember: false })
      await installer.loadInstallerState()
      installer.syncWizardWithInstallerState()
      if (!copied) return false
      notice(`已复制 bootstrap URI，token 指纹 ${state.generatedBootstrap?.tokenFingerprint ?? ''}。`)
      return true
    })
  }

  return {
    installWatchAppAction,
    launchWatchAppAction,
    generateBootstrapURIAction,
  }
}
