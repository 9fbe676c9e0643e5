// The watch page's remote initialisation: a watch on another network fetches
// its settings from the tunnel service by a temporary code. Its API base is
// the local service's or, for the dev environment, the developer copy's.

import { computed } from 'vue'
import { normalizeBootstrapCode, remoteDefaultApiBase } from '../stores/watchActions.js'
import { errorMessage, trimmed } from '../utils/text.js'

/**
 * @param {{ api: import('../services/api').Api, notifications: any, service: any, installer: any,
 *   developer: any, serviceFlows: any }} deps
 */
export function createWatchFlows({ api, notifications, service, installer, developer, serviceFlows }) {
  const { state } = installer
  const notice = (text) => notifications.showNotice(text)
  const defaultApiBase = () => remoteDefaultApiBase({ service, installer, developer })

  /** "填入当前建议地址". */
  function fillRemoteApiBase() {
    state.remoteBootstrapForm.apiBase = defaultApiBase()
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
    const apiBase = trimmed(form.apiBase) || defaultApiBase()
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
      if (environment === 'dev') await developer.loadDeveloperEnvironmentSnapshot()
      else await serviceFlows.loadSnapshot()
    }
    notice(answer?.message || '已提交临时配置，等待手表获取。')
    return true
  }

  return {
    remoteDefaultApiBase: computed(defaultApiBase),
    fillRemoteApiBase,
    submitRemoteWatchBootstrapAction,
  }
}
