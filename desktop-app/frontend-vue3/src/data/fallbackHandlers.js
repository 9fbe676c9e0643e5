// Sample answers for a page opened in a plain browser during development: a
// healthy local service on the LAN, one connected watch with the app installed,
// a stopped developer environment and an available desktop update. The desktop
// program never uses them. The tunnel and remote-configuration calls
// (RedeemManagedTunnelCode, RedeemDeveloperTunnelCode, SubmitRemoteWatchBootstrap)
// have no sample on purpose: they only make sense against the real services.
//
// Records carry the keys the program sends, so pages see the same shapes.

import { DEFAULT_HOST_ALIAS, DEVELOPER_BASE_URL, DEVELOPER_PORT } from '../services/shared.generated.js'

const SAMPLE_IP = '192.168.1.20'
const SAMPLE_PORT = '18787'
const SAMPLE_BASE_URL = `http://${SAMPLE_IP}:${SAMPLE_PORT}`
const WATCH_SERIAL = '192.168.1.31:5555'
const DEFAULT_REPO = '~/src/larkspindle'

function sampleTime(offsetSeconds = 0) {
  return new Date(Date.UTC(2025, 0, 6, 1, 30, 0) + offsetSeconds * 1000)
    .toISOString()
    .replace(/\.\d{3}Z$/, 'Z')
}

function healthyStatus() {
  return {
    ok: true,
    message: 'HTTP 200',
    httpCode: 200,
    endpoint: `${SAMPLE_BASE_URL}/healthz`,
    build: { version: '0.9.4', commit: 'a1b2c3d', builtAt: sampleTime(-86400) },
    config: { listen: `0.0.0.0:${SAMPLE_PORT}`, publicBaseUrl: SAMPLE_BASE_URL, pairingSlot: 'beta', paired: true, noAuth: false },
    codex: { homeDetected: true, authDetected: true, sessionsDetected: true },
  }
}

function backendStatus() {
  return {
    state: 'running',
    message: '本机服务正在运行',
    resolvedBinary: 'bundled/larkspindle/linux-amd64/larkspindle',
    binarySource: 'bundled sidecar',
    running: true,
    startedAt: sampleTime(-600),
    recentLogCount: 3,
    healthProbePath: `http://127.0.0.1:${SAMPLE_PORT}/healthz`,
    configPathLabel: '~/.larkspindle/config.json',
    configuredListen: `0.0.0.0:${SAMPLE_PORT}`,
    configuredPublicBaseUrl: SAMPLE_BASE_URL,
    configuredPairingSlot: 'beta',
    lastHealth: healthyStatus(),
  }
}

function unconfiguredTunnel() {
  return {
    state: 'unconfigured',
    message: '尚未配置托管隧道',
    configured: false,
    running: false,
    tokenExpired: false,
    recentLogCount: 0,
  }
}

function networkContext() {
  return {
    interfaces: [
      { name: 'en0', label: `Wi-Fi (en0) · ${SAMPLE_IP}`, ip: SAMPLE_IP, recommended: true },
      { name: 'en5', label: 'Ethernet (en5) · 10.0.0.8', ip: '10.0.0.8', recommended: false },
    ],
    recommendedIp: SAMPLE_IP,
    recommendedTag: `Wi-Fi (en0) · ${SAMPLE_IP}`,
  }
}

function snapshot() {
  return {
    productVersion: 'v0.2.0',
    system: {
      platform: 'linux',
      architecture: 'amd64',
      compilerVersion: 'sample',
      desktopConfigDir: '~/.config/larkspindle',
      diagnosticsDir: '~/.local/state/larkspindle/diagnostics',
    },
    codex: {
      homeLabel: '~/.codex',
      homeDetected: true,
      authDetected: true,
      sessionsDetected: true,
      readable: true,
      message: '已找到 Codex 目录',
    },
    backend: backendStatus(),
    tunnel: unconfiguredTunnel(),
    accessMode: 'unconfigured',
    networkContext: networkContext(),
    actions: [
      { id: 'install-watch', title: '开始安装手表 App', description: '进入安装向导，后续接入无线 ADB 配对、安装与 bootstrap。', primary: true },
      { id: 'start-backend', title: '启动本机服务', description: '尝试定位 bundled sidecar 或开发模式二进制，并启动本机服务。', primary: false },
      { id: 'access-mode', title: '配置访问方式', description: '支持局域网模式、自定义公网 URL 与 LarkSpindle 托管隧道。', primary: false },
      { id: 'logs', title: '打开日志', description: '查看脱敏后的 Desktop 与 sidecar 日志摘要。', primary: false },
    ],
    generatedAt: sampleTime(),
  }
}

function backendLogs() {
  return [
    { at: sampleTime(-600), message: `listening on 0.0.0.0:${SAMPLE_PORT}` },
    { at: sampleTime(-590), message: 'codex home detected' },
    { at: sampleTime(-30), message: 'GET /healthz 200' },
  ]
}

function installerStatus(state) {
  return {
    adb: { available: true, path: '~/.local/share/larkspindle/runtime/platform-tools/linux-amd64/adb', version: '35.0.2', message: 'adb 可用' },
    devices: [
      {
        serial: WATCH_SERIAL,
        state: 'device',
        product: 'sample_watch',
        model: 'Sample Watch',
        device: 'sample',
        transportId: '1',
        isEmulator: false,
        isWatch: true,
        displayName: 'Sample Watch',
      },
    ],
    selectedSerial: state.selectedSerial,
    selectedLabel: 'Sample Watch',
    selectedPort: 5555,
    apk: {
      path: 'bundled/watch/larkspindle-watch.apk',
      label: 'bundled watch package',
      versionName: '0.9.4',
      versionCode: 94,
      packageName: 'app.larkspindle.watch',
      sha256: 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855',
      debug: false,
      available: true,
      devFallback: false,
      installed: true,
      installedVersionName: '0.9.4',
      installedVersionCode: 94,
    },
    runtime: { platform: 'linux-amd64', resources: {} },
    phase: state.installerPhase,
    message: state.installerMessage,
    logs: state.installerLogs.map((line) => ({ ...line })),
  }
}

function desktopSettings(state) {
  return {
    autoStartBackend: state.autoStartBackend,
    floatingWidgetEnabled: state.floatingWidgetEnabled,
    developerEnvironment: {
      enabled: false,
      mode: 'workspace',
      repoPath: DEFAULT_REPO,
      baseUrl: DEVELOPER_BASE_URL,
      deviceName: 'watch',
      hostAlias: DEFAULT_HOST_ALIAS,
    },
    launchAtLogin: state.launchAtLogin,
    minimizeToTray: state.minimizeToTray,
    allowUpdateChecks: state.allowUpdateChecks,
    useSystemAdb: state.useSystemAdb,
  }
}

function widgetStatus(state) {
  return {
    enabled: state.floatingWidgetEnabled,
    running: state.floatingWidgetEnabled,
    endpoint: state.floatingWidgetEnabled ? 'http://127.0.0.1:18790' : undefined,
    restartAttempts: 0,
  }
}

function hookStatus(state) {
  return {
    codexHome: '/Users/sample/.codex',
    hooksPath: '/Users/sample/.codex/hooks.json',
    hooksPathLabel: '~/.codex/hooks.json',
    reviewLocation: 'Codex 设置 › Hooks',
    installed: state.hooksInstalled,
    changed: false,
    command: state.hooksInstalled ? 'larkspindle hook' : undefined,
    message: state.hooksInstalled ? '已安装 Codex hooks' : '尚未安装 Codex hooks',
  }
}

function developerStatus(state) {
  return {
    enabled: false,
    mode: 'workspace',
    repoPath: state.developerRepoPath,
    resolvedRepoPath: '/Users/sample/src/larkspindle',
    resolvedScriptPath: '/Users/sample/src/larkspindle/scripts/dev-workspace.sh',
    resolvedEnvFilePath: '/Users/sample/src/larkspindle/.env.local',
    listen: `127.0.0.1:${DEVELOPER_PORT}`,
    baseUrl: DEVELOPER_BASE_URL,
    hostAlias: DEFAULT_HOST_ALIAS,
    running: false,
    managedByDesktop: false,
    externallyManaged: false,
    managedTunnelEnabled: false,
    state: 'stopped',
    message: '开发环境未运行',
    recentLogCount: state.developerLogs.length,
    logFileLabel: '~/.local/state/larkspindle/logs/developer.log',
    startCommand: 'scripts/dev-workspace.sh',
    envFilePresent: true,
    config: {
      enabled: false,
      mode: 'workspace',
      repoPath: state.developerRepoPath,
      baseUrl: DEVELOPER_BASE_URL,
      deviceName: 'watch',
      managedTunnelEnabled: false,
      hostAlias: DEFAULT_HOST_ALIAS,
    },
  }
}

function developerSnapshot(state) {
  return {
    repositories: [
      { path: '/Users/sample/src/larkspindle', label: 'larkspindle', autoDetected: true, valid: true },
    ],
    status: developerStatus(state),
    tunnel: unconfiguredTunnel(),
    logs: state.developerLogs.map((line) => ({ ...line })),
  }
}

function bootstrapPayload(request = {}, deviceName = 'watch') {
  const apiBase = String(request.publicBaseURL || request.baseURL || SAMPLE_BASE_URL).replace(/\/$/, '')
  const name = String(request.deviceName || deviceName)
  return {
    apiBase,
    pairUrl: `${apiBase}/pair?device=${encodeURIComponent(name)}`,
    bootstrapUri: `larkspindle://bootstrap?api=${encodeURIComponent(apiBase)}&device=${encodeURIComponent(name)}`,
    adbCommand: `adb -s ${WATCH_SERIAL} shell am start -a android.intent.action.VIEW -d 'larkspindle://bootstrap'`,
    deviceName: name,
    tokenFingerprint: '3f9a2c71',
    createdAt: sampleTime(),
  }
}

function updateCheck(watchVersion) {
  return {
    channel: 'beta',
    checkedAt: sampleTime(),
    releaseTag: 'v0.3.0',
    releaseSummary: '示例更新说明',
    currentDesktopVersion: '0.2.0',
    latestDesktopVersion: '0.3.0',
    desktopUpdateAvailable: true,
    desktopArtifact: 'LarkSpindle-0.3.0-linux-amd64.zip',
    desktopSizeBytes: 48234496,
    desktopArchiveKind: 'zip',
    desktopInstallable: true,
    currentWatchVersion: watchVersion || undefined,
    latestWatchVersion: '0.9.4',
    watchUpdateAvailable: false,
  }
}

// The desktop settings' switches as a fresh program has them.
/** @type {Readonly<Omit<import('../services/api').main.DesktopSettingsState, 'developerEnvironment'>>} */
const SETTINGS_DEFAULTS = Object.freeze({
  autoStartBackend: true,
  floatingWidgetEnabled: true,
  launchAtLogin: false,
  minimizeToTray: true,
  allowUpdateChecks: true,
  useSystemAdb: true,
})

/** A fresh set of sample handlers with their own small state (settings, selection). */
export function createFallbackHandlers() {
  const state = {
    ...SETTINGS_DEFAULTS,
    hooksInstalled: false,
    selectedSerial: WATCH_SERIAL,
    installerPhase: 'done',
    installerMessage: '手表 App 已安装',
    installerLogs: [{ at: sampleTime(-120), source: 'adb', message: `connected to ${WATCH_SERIAL}` }],
    developerRepoPath: DEFAULT_REPO,
    developerLogs: [],
  }

  const saveSwitch = (key, enabled) => {
    state[key] = Boolean(enabled)
    return desktopSettings(state)
  }

  const installerStep = (phase, message) => (serial) => {
    if (typeof serial === 'string' && serial.trim() !== '') state.selectedSerial = serial.trim()
    state.installerPhase = phase
    state.installerMessage = message
    state.installerLogs.push({ at: sampleTime(), source: 'adb', message })
    return installerStatus(state)
  }

  return {
    GetSnapshot: () => snapshot(),
    GetBackendLogs: () => backendLogs(),
    GetInstallerStatus: () => installerStatus(state),
    ChooseWatchPackageFile: () => '',
    UseWatchPackageFile: () => installerStatus(state),
    GetCodexHookStatus: () => hookStatus(state),
    GetDesktopSettings: () => desktopSettings(state),
    SetAutoStartBackend: (enabled) => {
      state.autoStartBackend = Boolean(enabled)
      return desktopSettings(state)
    },
    SetLaunchAtLogin: (enabled) => saveSwitch('launchAtLogin', enabled),
    SetMinimizeToTray: (enabled) => saveSwitch('minimizeToTray', enabled),
    SetAllowUpdateChecks: (enabled) => saveSwitch('allowUpdateChecks', enabled),
    SetUseSystemAdb: (enabled) => saveSwitch('useSystemAdb', enabled),
    ResetDesktopSettings: () => {
      Object.assign(state, SETTINGS_DEFAULTS)
      return desktopSettings(state)
    },
    ResetBackendConfig: () => '~/.larkspindle/config.json.bak-20250106-093000',
    RevokeManagedTunnel: () => snapshot(),
    GetLastUpdateCheck: () => ({}),
    GetFloatingWidgetStatus: () => widgetStatus(state),
    SetFloatingWidgetEnabled: (enabled) => {
      state.floatingWidgetEnabled = Boolean(enabled)
      return desktopSettings(state)
    },
    RepairFloatingWidgetCredential: () => widgetStatus(state),
    GetDesktopUpdateStatus: () => ({ phase: '', message: '' }),
    CheckForUpdates: (watchVersion) => updateCheck(watchVersion),
    InstallDesktopUpdate: () => ({
      phase: 'restarting',
      message: '示例模式不会安装更新',
      version: '0.3.0',
      artifact: 'LarkSpindle-0.3.0-linux-amd64.zip',
    }),
    EnsureRuntimeDependencies: () => snapshot(),
    StartBackend: () => backendStatus(),
    StopBackend: () => ({ ...backendStatus(), state: 'missing', running: false, stoppedByUser: true, startedAt: undefined }),
    StartBackendWithRequest: () => backendStatus(),
    RestartBackendWithRequest: () => backendStatus(),
    CheckHealth: () => healthyStatus(),
    CheckHealthWithRequest: () => healthyStatus(),
    SelectInstallerDevice: (serial) => {
      if (typeof serial === 'string') state.selectedSerial = serial.trim()
      return installerStatus(state)
    },
    RunADBPairing: () => installerStep('done', `已连接 ${WATCH_SERIAL}`)(WATCH_SERIAL),
    InstallWatchApp: installerStep('done', '手表 App 已安装'),
    LaunchWatchApp: installerStep('done', '手表 App 已启动'),
    PrepareWatchBootstrap: (request) => bootstrapPayload(request),
    BootstrapWatchOnDevice: (request, serial) => ({
      installer: installerStep('done', '已在手表上打开配置链接')(serial),
      payload: bootstrapPayload(request),
    }),
    ClearBackendPairing: () => null,
    ClearDeveloperPairing: () => developerSnapshot(state),
    GetDeveloperEnvironmentSnapshot: (request) => {
      if (request && typeof request.repoPath === 'string' && request.repoPath !== '') {
        state.developerRepoPath = request.repoPath
      }
      return developerSnapshot(state)
    },
    EnsureDeveloperEnvironment: () => developerSnapshot(state),
    StopDeveloperEnvironment: () => developerSnapshot(state),
    ClearDeveloperEnvironmentLogs: () => {
      state.developerLogs = []
      return developerSnapshot(state)
    },
    PrepareDevWatchBootstrap: (request) => bootstrapPayload(request, 'watch'),
    BootstrapDevWatchOnDevice: (request, serial) => ({
      installer: installerStep('done', '已在手表上打开开发配置链接')(serial),
      payload: bootstrapPayload(request, 'watch'),
    }),
    ChooseDeveloperRepositoryDir: () => '',
    CopyDiagnostics: () => `LarkSpindle 诊断信息（示例）\n生成时间：${sampleTime()}\n本机服务：运行中\n`,
    ExportDiagnosticsBundle: () => '~/Desktop/larkspindle-diagnostics-sample.zip',
    InstallCodexHooks: () => {
      state.hooksInstalled = true
      return { ...hookStatus(state), changed: true }
    },
    OpenDesktopConfigDir: () => '',
    OpenDiagnosticsDir: () => '',
    OpenBackendConfigDir: () => '',
    OpenCodexHome: () => '',
    OpenCodexHooksFile: () => '',
    OpenDeveloperLogFile: () => '',
    OpenDeveloperEnvFile: () => '',
  }
}

export const fallbackHandlers = createFallbackHandlers()
