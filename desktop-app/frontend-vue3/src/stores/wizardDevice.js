// The install wizard's connect and install stages: the wireless connection to
// the watch, then installing and launching the watch app. They belong to the
// installer store (through wizardSteps.js), which hands in its inside and the
// wizard's step helpers.

import { selectedDevice, selectionRequired, skipEmulator } from './selectors.js'
import { errorMessage, trimmed } from '../utils/text.js'

/**
 * `installer` is the installer store's inside; `steps` the wizard's
 * { exclusive, setStageError, clearError, openStage }.
 * @param {{ api: import('../services/api').Api, notifications: any, installer: any, steps: any }} deps
 */
export function createDeviceSteps({ api, notifications, installer, steps }) {
  const { state, selectedSerial } = installer
  const { exclusive, setStageError, clearError, openStage } = steps
  const wizard = () => state.wizard
  const notice = (text, options) => notifications.showNotice(text, options)

  // ---- connect ----

  /** Typing the watch address also fills the connect address unless a separate one is used. */
  function setPairIp(value) {
    state.installForm.pairIp = value
    if (!state.installForm.useSeparateConnectIP) state.installForm.connectIp = value
  }

  /** The separate connect address: in use while it holds text, else the watch address stands. */
  function setSeparateConnectIp(value) {
    const form = state.installForm
    form.useSeparateConnectIP = trimmed(value) !== ''
    form.connectIp = form.useSeparateConnectIP ? value : form.pairIp
  }

  /** "开始连接". */
  function runConnectStageAction() {
    return exclusive('connect', async () => {
      const form = state.installForm
      const installerNow = state.installerState
      if (!skipEmulator(installerNow)) {
        const fields = { pairIp: form.pairIp, pairPort: form.pairPort, connectPort: form.connectPort, pairingCode: form.pairingCode }
        const missing = Object.keys(fields).filter((name) => trimmed(fields[name]) === '')
        if (missing.length > 0) {
          setStageError('connect', '请先填写手表 IP、配对端口、连接端口和配对码。', {
            tip: '请补全标出的字段后再点击开始连接。',
            missing,
          })
          notice('请先补全手表连接信息。')
          return false
        }
      }
      clearError()
      /** @type {import('../services/api').Input<import('../services/api').main.InstallerRequest>} */
      const request = {
        pairIP: trimmed(form.pairIp),
        pairPort: trimmed(form.pairPort),
        pairingCode: trimmed(form.pairingCode),
        connectIP: trimmed(form.useSeparateConnectIP ? form.connectIp : form.pairIp),
        connectPort: trimmed(form.connectPort),
        selectedSerial: selectedSerial(),
      }
      /** @type {import('../services/api').installer.Status} */
      let status
      try {
        status = await api.RunADBPairing(request)
      } catch (err) {
        const text = errorMessage(err)
        setStageError('connect', text)
        notice(`连接手表失败：${text}`)
        return false
      }
      installer.takeInstallerStatus(status)
      const now = state.installerState
      if (now.phase === 'troubleshooting') {
        const text = now.message || '无法连接到手表。'
        setStageError('connect', text)
        notice(text)
        return false
      }
      if (selectionRequired(now)) {
        wizard().stageNotes.connect = '检测到多个设备，请先确认这次要安装的目标手表。'
        notice('请先选择目标设备。')
        return false
      }
      if (!selectedDevice(now)) {
        setStageError('connect', '当前还没有确认目标设备。')
        notice('当前还没有确认目标设备。')
        return false
      }
      const text = now.message || '手表已连接。'
      installer.markCompleted('connect', text)
      notice(text)
      return true
    })
  }

  /** "去安装应用". */
  function continueToInstall() {
    if (!selectedDevice(state.installerState) || selectionRequired(state.installerState)) {
      setStageError('connect', '请先点击开始连接，并确认目标设备。', {
        tip: selectionRequired(state.installerState) ? '请在右侧点选这次要安装的目标手表。' : '填写手表上的信息后点击“开始连接”。',
      })
      notice('请先点击开始连接，并确认目标设备。')
      return false
    }
    installer.markCompleted('connect')
    openStage('install', '确认安装包后继续。')
    return true
  }

  // ---- install ----

  /** "开始安装" / "打开应用". */
  function runInstallStageAction() {
    return exclusive('install', async () => {
      const serial = selectedSerial()
      if (!serial) {
        setStageError('install', '请先回到上一页确认目标设备。')
        notice('请先确认目标设备。')
        return false
      }
      clearError()
      try {
        if (state.installerState?.apk?.installed !== true) {
          installer.takeInstallerStatus(await api.InstallWatchApp(serial))
          if (state.installerState.phase === 'troubleshooting') {
            const text = state.installerState.message || '安装失败。'
            setStageError('install', text)
            notice(text)
            return false
          }
        }
        installer.takeInstallerStatus(await api.LaunchWatchApp(serial))
      } catch (err) {
        const text = errorMessage(err)
        setStageError('install', text)
        notice(`安装应用失败：${text}`)
        return false
      }
      const message = state.installerState.message
      if (state.installerState.phase === 'troubleshooting') {
        const text = message || '应用启动失败。'
        setStageError('install', text)
        notice(text)
        return false
      }
      installer.markCompleted('install', message || '应用安装并启动完成。')
      wizard().stageNotes.install = message || '应用已安装并启动完成。'
      notice(message || '应用已安装并启动。')
      return true
    })
  }

  /** "去配置". */
  function continueToConfig() {
    const done = wizard().completedStages.includes('install') || state.installerState?.apk?.installed === true
    if (!done) {
      notice('请先安装应用或打开已安装应用。')
      return false
    }
    openStage('config', '开始准备写入配置。')
    return true
  }

  return {
    setPairIp,
    setSeparateConnectIp,
    runConnectStageAction,
    continueToInstall,
    runInstallStageAction,
    continueToConfig,
  }
}
