// The widget store: the floating widget's status as the program reports it,
// with the UI's own busy flags, and its refresh and repair. Its switch saves
// the desktop settings: it is in flows/settings.js.

import { reactive } from 'vue'
import { dateTimeLabel, errorMessage } from '../utils/text.js'

export function createInitialFloatingWidget() {
  return {
    enabled: false,
    running: false,
    restartAttempts: 0,
    message: '尚未读取悬浮球状态。',
    busy: false,
    repairing: false,
    refreshing: false,
    checkedAt: null,
  }
}

export function applyFloatingWidgetStatus(widget, status) {
  if (!status || typeof status !== 'object') return
  if (typeof status.enabled === 'boolean') widget.enabled = status.enabled
  widget.running = status.running === true
  const attempts = Number(status.restartAttempts)
  widget.restartAttempts = Number.isFinite(attempts) && attempts > 0 ? Math.floor(attempts) : 0
  widget.message = typeof status.message === 'string' ? status.message.trim() : ''
}

/** Whether one of the widget's own actions runs; the switch and the buttons wait for it. */
export function floatingWidgetBusy(widget) {
  return widget.busy || widget.repairing || widget.refreshing
}

export function floatingWidgetLabel(widget) {
  if (!widget.enabled) return '已关闭'
  if (widget.running) return '运行中'
  if (widget.restartAttempts >= 3) return '已暂停重试'
  return '等待显示'
}

export function floatingWidgetTone(widget) {
  if (widget.message && !widget.running) return 'amber'
  if (!widget.enabled) return 'neutral'
  if (widget.running) return 'ok'
  return 'amber'
}

export function floatingWidgetDetail(widget) {
  if (widget.message) return widget.message
  if (!widget.enabled) return '开启后会在桌面显示本机服务的状态，单击可展开本机服务与手表的详情。'
  if (widget.running) return '悬浮球正在桌面显示，单击即可展开本机服务与手表的详情。'
  return '正在等待本机服务和悬浮球辅助程序就绪。'
}

/** The alert is drawn as an error when the widget should show and cannot. */
export function floatingWidgetAlertIsError(widget) {
  return widget.enabled && !widget.running && Boolean(widget.message)
}

export function floatingWidgetRecoveryLabel(widget) {
  return widget.restartAttempts > 0 ? `近 5 分钟已自动重试 ${widget.restartAttempts} 次` : '辅助程序异常退出后自动重试'
}

/**
 * Why the keyring may ask for a password: shown beside the switch, before the
 * user switches the widget on or repairs its credential.
 */
export const FLOATING_WIDGET_KEYRING_NOTE =
  '悬浮球凭据保存在系统密钥环（Secret Service）中。若密钥环尚未创建或已锁定，开启悬浮球或点击“重新授权”时，系统会弹出密钥环窗口，请按提示设置或输入密码。'

export function floatingWidgetCheckedLabel(widget) {
  return (widget.checkedAt && dateTimeLabel(widget.checkedAt)) || '尚未刷新'
}

export function createInitialWidgetState() {
  return { floatingWidget: createInitialFloatingWidget() }
}

/**
 * @param {{ api: import('../services/api').Api, clock: any, notifications: any }} deps
 */
export function createWidgetStore({ api, clock, notifications }) {
  const state = reactive(createInitialWidgetState())
  const notice = (text) => notifications.showNotice(text)

  // The health pass, the service actions and the switch refresh the status at
  // the same time; their answers may come back in any order. Each refresh and
  // each status an action answered with takes the next number; a refresh's
  // answer is dropped once a status with a higher number was applied. The card
  // shows refreshing until the last running refresh has ended.
  let statusTurn = 0
  let appliedTurn = 0
  let refreshesRunning = 0

  function applyStatusAt(status, turn) {
    appliedTurn = turn
    applyFloatingWidgetStatus(state.floatingWidget, status)
    state.floatingWidget.checkedAt = clock.now().toISOString()
  }

  async function refreshFloatingWidgetStatus(withNotice = false) {
    const widget = state.floatingWidget
    statusTurn += 1
    const turn = statusTurn
    refreshesRunning += 1
    widget.refreshing = true
    try {
      const status = await api.GetFloatingWidgetStatus()
      if (turn > appliedTurn) applyStatusAt(status, turn)
      if (withNotice) notice('悬浮球状态已刷新。')
    } catch (err) {
      const text = `读取悬浮球状态失败：${errorMessage(err)}`
      if (turn > appliedTurn) {
        appliedTurn = turn
        widget.message = text
      }
      if (withNotice) notice(text)
    } finally {
      refreshesRunning -= 1
      widget.refreshing = refreshesRunning > 0
    }
  }

  /** The widget's part of the desktop settings: its enabled flag, when the answer has one. */
  function applyDesktopSettings(settings) {
    if (settings && Object.prototype.hasOwnProperty.call(settings, 'floatingWidgetEnabled')) {
      state.floatingWidget.enabled = Boolean(settings.floatingWidgetEnabled)
    }
  }

  /** "刷新状态": ignored while another widget action runs. */
  async function refreshFloatingWidgetAction() {
    if (floatingWidgetBusy(state.floatingWidget)) return
    await refreshFloatingWidgetStatus(true)
  }

  async function repairFloatingWidgetCredentialAction() {
    const widget = state.floatingWidget
    if (floatingWidgetBusy(widget)) return
    widget.repairing = true
    try {
      const status = await api.RepairFloatingWidgetCredential()
      statusTurn += 1
      applyStatusAt(status, statusTurn)
      notice('悬浮球凭据已重新生成，本机服务会使用新凭据重新连接。')
    } catch (err) {
      await refreshFloatingWidgetStatus()
      notice(`重新授权悬浮球失败：${errorMessage(err)}`)
    } finally {
      widget.repairing = false
    }
  }

  return reactive({
    state,
    refreshFloatingWidgetStatus,
    applyDesktopSettings,
    refreshFloatingWidgetAction,
    repairFloatingWidgetCredentialAction,
  })
}
