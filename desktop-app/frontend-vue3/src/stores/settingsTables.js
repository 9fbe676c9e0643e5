// The settings page's tables: its preference switches, how the program keeps
// each of its own switches, and the danger zone's cards and confirmations.

/**
 * The preference switches of the settings page, per tab, in order. A row
 * with `locked` is shown on and cannot be switched; `hint` explains it.
 * @type {Readonly<Record<string, Array<{ key: string, label: string, locked?: boolean, hint?: string }>>>}
 */
export const preferenceSwitches = Object.freeze({
  general: [
    { key: 'launchAtLogin', label: '开机启动 LarkSpindle' },
    { key: 'autoStartBackend', label: '启动后自动启动本机服务' },
    { key: 'minimizeToTray', label: '关闭窗口后最小化到托盘' },
  ],
  privacy: [
    { key: 'redactDiagnostics', label: '诊断包默认脱敏', locked: true, hint: '诊断信息始终脱敏，不能关闭。' },
    { key: 'allowUpdateChecks', label: '允许检查更新', hint: '启动时与每天自动检查一次；“检查更新”按钮不受影响。' },
  ],
  advanced: [
    { key: 'useSystemAdb', label: '使用系统 PATH 中的 adb' },
    { key: 'developerLogs', label: '启用开发者日志' },
    { key: 'showRawCommandOutput', label: '显示原始命令输出' },
    { key: 'experimentalManagedTunnel', label: '实验性托管隧道' },
  ],
})

/** How each switch the program keeps is saved there (but the automatic start, which has an action of its own). */
export const desktopSetters = Object.freeze({
  launchAtLogin: (api, on) => api.SetLaunchAtLogin(on),
  minimizeToTray: (api, on) => api.SetMinimizeToTray(on),
  allowUpdateChecks: (api, on) => api.SetAllowUpdateChecks(on),
  useSystemAdb: (api, on) => api.SetUseSystemAdb(on),
})

export const SWITCH_LABELS = Object.fromEntries(
  Object.values(preferenceSwitches)
    .flat()
    .map((row) => [row.key, row.label]),
)

/** The danger zone's cards; each but "clearBeta" asks first (dangerConfirmations). */
export const dangerCards = Object.freeze([
  { title: '重置 Desktop 配置', text: '恢复默认状态，保留日志与诊断数据。', button: '重置', action: 'resetDesktop' },
  { title: '重置本机服务配置', text: '清除本机服务配置文件，恢复默认配置。', button: '重置', action: 'resetBackend' },
  { title: '清空 beta 配对', text: '只清除本机服务 beta 槽位中的配对信息。', button: '清空', action: 'clearBeta' },
  { title: '撤销托管隧道', text: '撤销所有托管隧道与相关凭证。', button: '撤销', action: 'revokeTunnel' },
])

/** What each danger action's confirmation says will be lost, and its button. */
export const dangerConfirmations = Object.freeze({
  resetDesktop: {
    title: '重置 Desktop 配置？',
    lines: [
      '以下设置恢复默认：开机启动（关闭）、启动后自动启动本机服务、关闭窗口后最小化到托盘、允许检查更新、使用系统 PATH 中的 adb、桌面悬浮球。',
      '开发环境保存的仓库目录、服务地址、设备名和开发隧道开关会被清除。',
      '本页面保存的主题、日志偏好、安装向导的访问地址与开发者表单会被清除。',
      '日志与诊断数据会保留；正在运行的本机服务和开发环境不会被停止。',
    ],
    confirm: '重置 Desktop 配置',
  },
  resetBackend: {
    title: '重置本机服务配置？',
    lines: [
      '本机服务的 config.json 恢复默认：监听地址、公网地址、各目录设置，以及 beta 与 dev 槽位中的全部手表配对都会被清除，已配对的手表需要重新配对。',
      '重置前会把当前文件备份为同目录下的 config.json.bak-日期-时间。',
      '本机服务正在运行时会自动重启。',
    ],
    confirm: '备份并重置',
  },
  revokeTunnel: {
    title: '撤销托管隧道？',
    lines: [
      '托管隧道和开发隧道都会停止。',
      '已兑换的隧道绑定、隧道凭据（token）和本机安装标识会被删除；之后需要重新输入配置码兑换。',
      '经托管隧道访问的手表在重新兑换前无法连接。',
    ],
    confirm: '撤销托管隧道',
  },
})
