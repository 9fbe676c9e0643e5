// Fixed tables and fallback values of the UI state.

import { DEFAULT_LISTEN } from '../services/shared.generated.js'

// The program's defaults, as it writes them for the page.
export {
  DEFAULT_HOST_ALIAS,
  DEFAULT_LISTEN,
  DEFAULT_PORT,
  DEVELOPER_BASE_URL,
  DEVELOPER_PORT,
} from '../services/shared.generated.js'

export const PAGES = ['install', 'watch', 'logs', 'settings']

export const navItems = [
  { id: 'install', label: '安装向导', icon: 'Wand2' },
  { id: 'watch', label: '手表设备', icon: 'Watch' },
  { id: 'logs', label: '日志与诊断', icon: 'FileText' },
  { id: 'settings', label: '设置', icon: 'Settings' },
]

export const settingsTabs = [
  { id: 'general', label: '常规' },
  { id: 'backend', label: '本机服务' },
  { id: 'codex', label: 'Codex 环境' },
  { id: 'resources', label: '手表安装资源' },
  { id: 'privacy', label: '隐私与安全' },
  { id: 'updates', label: '更新' },
  { id: 'developer', label: '开发者' },
  { id: 'advanced', label: '高级' },
  { id: 'danger', label: '危险操作', danger: true },
]

export const installWizardStages = [
  { id: 'prepare', title: '环境准备', summary: '确认安装资源已就绪，并在手表上打开调试功能。', primary: '已确认', secondary: '刷新检查' },
  { id: 'connect', title: '连接手表', summary: '填写手表信息并完成连接。', primary: '去安装应用', secondary: '上一步' },
  { id: 'install', title: '安装应用', summary: '把 LarkSpindle 安装到手表并自动启动。', primary: '去配置', secondary: '上一步' },
  { id: 'config', title: '写入配置', summary: '启用可用地址并发送到手表确认。', primary: '完成', secondary: '上一步' },
]

export const installConfigMeta = {
  lan: { label: '局域网', icon: 'Globe2', inputLabel: '局域网地址', checkLabel: '重新检测', hint: '启用后会一起发送到手表确认。' },
  public: { label: '公网', icon: 'Link2', inputLabel: '公网地址', checkLabel: '重新校验', hint: '启用后会一起发送到手表确认。' },
  tunnel: { label: '托管隧道', icon: 'Cloud', inputLabel: '配置码', checkLabel: '兑换配置码', hint: '先兑换，再决定是否一起写入。' },
}

export const CONFIG_ENTRY_NAMES = ['lan', 'public', 'tunnel']

export const prepareManualChecks = [
  { id: 'wifi', label: '手表已连接 Wi-Fi，且与电脑同一局域网' },
  { id: 'developer', label: '已启用开发者模式' },
  { id: 'wireless', label: '已开启无线调试' },
  { id: 'pairPage', label: '已打开“使用配对码配对设备”页面' },
]

// Browser storage keys.
export const STORAGE_KEYS = {
  developerEnvironment: 'larkspindle-dev-environment',
  installNetwork: 'larkspindle-install-network',
  theme: 'larkspindle-theme',
  settingsPreferences: 'larkspindle-settings-preferences',
}

/**
 * The preference switches and their values before the program has answered.
 * The program keeps `launchAtLogin` (its login entry on disk, off until the
 * user switches it on), `autoStartBackend`, `minimizeToTray`,
 * `allowUpdateChecks` and `useSystemAdb`; diagnostics are always redacted.
 * Only the page's own switches are kept in browser storage.
 * @type {Readonly<Record<string, boolean>>}
 */
export const DEFAULT_PREFERENCES = Object.freeze({
  launchAtLogin: false,
  autoStartBackend: true,
  minimizeToTray: true,
  redactDiagnostics: true,
  allowUpdateChecks: true,
  useSystemAdb: true,
  developerLogs: true,
  showRawCommandOutput: false,
  experimentalManagedTunnel: true,
})

/** The switches the program keeps (desktop-settings.json, the login entry). */
export const DESKTOP_SWITCH_KEYS = Object.freeze([
  'launchAtLogin',
  'autoStartBackend',
  'minimizeToTray',
  'allowUpdateChecks',
  'useSystemAdb',
])

/** The page's own switches: they decide what the page shows and are kept in browser storage. */
export const PAGE_PREFERENCE_KEYS = Object.freeze(['developerLogs', 'showRawCommandOutput', 'experimentalManagedTunnel'])

/** Switches an earlier version kept only in browser storage; their stored values move to the program once. */
export const MIGRATED_PREFERENCE_KEYS = Object.freeze(['minimizeToTray', 'allowUpdateChecks', 'useSystemAdb'])

export const FALLBACK_IP = '192.168.31.12'
export const FALLBACK_INTERFACE_LABEL = `Wi-Fi (en0) - ${FALLBACK_IP}`
// Shown in an empty public-address field; never a working address.
export const PLACEHOLDER_PUBLIC_URL = 'https://your-domain.example.com'
export const PLACEHOLDER_TUNNEL_API = '兑换托管隧道配置码后显示地址'

// Where the program exports diagnostics by default (the snapshot names the
// folder it really uses).
export const DIAGNOSTICS_DIR = '~/.local/state/larkspindle/diagnostics'

export const HEALTH_INTERVAL_MS = 15000
export const INSTALLER_PROGRESS_INTERVAL_MS = 1000
export const COPY_TIP_MS = 1200
export const NOTIFICATION_LIMIT = 60
// Toasts: at most three at once, each shown 6 s, longer for a long text
// (about five characters a second), at most 20 s; a toast under the pointer
// or the focus stays.
export const TOAST_LIMIT = 3
export const TOAST_MIN_MS = 6000
export const TOAST_MAX_MS = 20000
export const TOAST_MS_PER_CHAR = 200

export const fallbackSnapshot = Object.freeze({
  productVersion: 'dev',
  system: { platform: 'linux' },
  codex: {
    homeLabel: '~/.codex',
    homeDetected: true,
    authDetected: false,
    sessionsDetected: false,
    readable: false,
    message: '已发现 ~/.codex',
  },
  backend: {
    state: 'missing',
    message: '未找到 LarkSpindle 本机服务组件。请把二进制放到 bundled/larkspindle/，或在仓库根目录生成 bin/larkspindle。',
    friendlyError: '未找到 LarkSpindle 本机服务组件。',
    running: false,
    healthProbePath: `http://${DEFAULT_LISTEN}/healthz`,
    configPathLabel: '~/.larkspindle/config.json',
    configuredListen: DEFAULT_LISTEN,
  },
  tunnel: {
    state: 'unconfigured',
    message: '尚未兑换 LarkSpindle 托管隧道配置码。',
    configured: false,
    running: false,
    tokenExpired: false,
  },
  accessMode: '本机模式',
  networkContext: {
    interfaces: [{ name: 'en0', label: FALLBACK_INTERFACE_LABEL, ip: FALLBACK_IP, recommended: true }],
    recommendedIp: FALLBACK_IP,
  },
})

export const fallbackInstallerState = Object.freeze({
  adb: { available: false, message: '未检测到 ADB' },
  devices: [],
  selectedSerial: '',
  apk: { available: false, message: '未检测到可安装 APK' },
  runtime: { resources: {} },
  phase: 'idle',
  message: '',
  logs: [],
})

export function clone(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value))
}

/**
 * The value to keep when an answer comes in: the current one when the answer
 * holds the same data. A poll that brings nothing new then changes nothing the
 * page depends on, and nothing is drawn again.
 */
export function keepIfSame(current, next) {
  if (current === next) return current
  if (current === null || next === null || typeof current !== 'object' || typeof next !== 'object') return next
  return JSON.stringify(current) === JSON.stringify(next) ? current : next
}
