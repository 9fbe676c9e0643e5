// The desktop program's bound methods and the records they carry, as the page sees them in JSON.
// Written by larkspindle-apigen from the desktop program itself; do not edit.
// After a change there, write it again with:
//   scripts/build larkspindle-apigen && build/bin/larkspindle-apigen --write

export namespace adb {
  export interface Device {
    serial: string
    state: string
    product?: string
    model?: string
    device?: string
    transportId?: string
    isEmulator: boolean
    hostAlias?: string
    isWatch: boolean
    displayName: string
  }

  export interface Status {
    available: boolean
    path?: string
    version?: string
    message: string
    toolsVersion?: string
    wirelessPairing: boolean
  }
}

export namespace backend {
  export interface BuildInfo {
    version?: string
    commit?: string
    builtAt?: string
  }

  export interface CodexInfo {
    homeDetected: boolean
    authDetected: boolean
    sessionsDetected: boolean
  }

  export interface DesktopStatus {
    state: string
    message: string
    resolvedBinary: string
    binarySource: string
    friendlyError?: string
    running: boolean
    startedAt?: string
    recentLogCount: number
    healthProbePath: string
    configPathLabel?: string
    configuredListen?: string
    configuredPublicBaseUrl?: string
    configuredPairingSlot?: string
    configuredWidgetListen?: string
    widgetEndpoint?: string
    lastHealth?: backend.HealthStatus
    stoppedByUser?: boolean
  }

  export interface HealthStatus {
    ok: boolean
    message: string
    httpCode?: number
    endpoint?: string
    build: backend.BuildInfo
    config: backend.RuntimeInfo
    codex: backend.CodexInfo
    rawBody?: string
  }

  export interface LogLine {
    at: string
    message: string
  }

  export interface RuntimeInfo {
    listen?: string
    publicBaseUrl?: string
    pairingSlot?: string
    paired: boolean
    noAuth: boolean
  }
}

export namespace codex {
  export interface HookStatus {
    codexHome: string
    hooksPath: string
    hooksPathLabel: string
    reviewLocation: string
    installed: boolean
    changed: boolean
    backupPath?: string
    command?: string
    message: string
  }

  export interface Status {
    homeLabel: string
    homeDetected: boolean
    authDetected: boolean
    sessionsDetected: boolean
    readable: boolean
    message: string
  }
}

export namespace devenv {
  export interface Config {
    enabled: boolean
    mode: string
    repoPath?: string
    baseUrl?: string
    deviceName?: string
    managedTunnelEnabled: boolean
    hostAlias?: string
  }

  export interface Health {
    ok: boolean
    message: string
    endpoint?: string
    listen?: string
    publicBaseUrl?: string
    checkedAt?: string
  }

  export interface LogLine {
    at: string
    message: string
    source?: string
  }

  export interface Repository {
    path: string
    label: string
    autoDetected: boolean
    valid: boolean
    message?: string
  }

  export interface Status {
    enabled: boolean
    mode: string
    repoPath?: string
    resolvedRepoPath?: string
    resolvedScriptPath?: string
    resolvedEnvFilePath?: string
    listen?: string
    baseUrl?: string
    hostAlias?: string
    running: boolean
    managedByDesktop: boolean
    externallyManaged: boolean
    managedTunnelEnabled: boolean
    state: string
    message: string
    startedAt?: string
    recentLogCount: number
    logFileLabel?: string
    startCommand?: string
    envFilePresent: boolean
    lastHealth?: devenv.Health
    lastError?: string
    lastCheckedAt?: string
    config: devenv.Config
  }
}

export namespace installer {
  export interface APKInfo {
    path?: string
    label?: string
    versionName?: string
    versionCode?: number
    packageName?: string
    sha256?: string
    debug: boolean
    available: boolean
    message?: string
    devFallback: boolean
    installed: boolean
    installedVersionName?: string
    installedVersionCode?: number
  }

  export interface LogLine {
    at: string
    source: string
    message: string
    output?: boolean
  }

  export interface Status {
    adb: adb.Status
    devices: adb.Device[]
    selectedSerial?: string
    selectedLabel?: string
    selectedPort?: number
    apk: installer.APKInfo
    runtime: unknown
    phase: string
    message?: string
    logs: installer.LogLine[] | null
  }
}

export namespace main {
  export interface ActionCard {
    id: string
    title: string
    description: string
    primary: boolean
  }

  export interface BackendRequest {
    mode: string
    selectedIP: string
    bindAll: boolean
    port: string
    customURL: string
    tunnelCode: string
    deviceName: string
    publicBaseURL: string
    endpoints?: main.BootstrapEndpointRequest[]
    automatic?: boolean
  }

  export interface BootstrapApplyResult {
    installer: installer.Status
    payload: main.BootstrapPayload
  }

  export interface BootstrapEndpointRequest {
    id: string
    label: string
    url: string
    priority: number
  }

  export interface BootstrapPayload {
    apiBase: string
    pairUrl: string
    bootstrapUri: string
    adbCommand: string
    deviceName: string
    tokenFingerprint: string
    createdAt: string
  }

  export interface DesktopSettingsState {
    autoStartBackend: boolean
    floatingWidgetEnabled: boolean
    developerEnvironment: settings.DeveloperEnvironmentSettings
    launchAtLogin: boolean
    minimizeToTray: boolean
    allowUpdateChecks: boolean
    useSystemAdb: boolean
  }

  export interface DevBootstrapRequest {
    baseURL: string
    deviceName: string
    mode?: string
    repoPath?: string
    hostAlias?: string
    managedTunnelEnabled?: boolean
  }

  export interface DeveloperEnvironmentRequest {
    enabled: boolean
    mode: string
    repoPath: string
    baseURL: string
    deviceName: string
    hostAlias: string
    managedTunnelEnabled: boolean
  }

  export interface DeveloperEnvironmentSnapshot {
    repositories: devenv.Repository[] | null
    status: devenv.Status
    tunnel: tunnel.Status
    logs: devenv.LogLine[] | null
  }

  export interface InstallerRequest {
    pairIP: string
    pairPort: string
    pairingCode: string
    connectIP: string
    connectPort: string
    selectedSerial: string
  }

  export interface RemoteWatchBootstrapRequest {
    bootstrapCode: string
    environment: string
    apiBase: string
    tunnelCode: string
  }

  export interface RemoteWatchBootstrapResult {
    bootstrapCode: string
    environment: string
    apiBase: string
    tunnelRedeemed: boolean
    health: backend.HealthStatus
    submittedAt: string
    message: string
  }

  export interface Snapshot {
    productVersion: string
    system: main.SystemSnapshot
    codex: codex.Status
    backend: backend.DesktopStatus
    tunnel: tunnel.Status
    accessMode: string
    networkContext: network.Context
    actions: main.ActionCard[]
    generatedAt: string
  }

  export interface SystemSnapshot {
    platform: string
    architecture: string
    gccVersion: string
    desktopConfigDir: string
    diagnosticsDir: string
  }
}

export namespace network {
  export interface Context {
    interfaces: network.InterfaceOption[]
    recommendedIp: string
    recommendedTag: string
  }

  export interface InterfaceOption {
    name: string
    label: string
    ip: string
    recommended: boolean
  }
}

export namespace runtime {
  export interface ChangelogNoteItem {
    component: string
    text: string
  }

  export interface DesktopUpdateInstallResult {
    phase: string
    message: string
    version?: string
    artifact?: string
  }

  export interface DesktopUpdateStatus {
    phase: string
    message: string
    version?: string
    artifact?: string
    backupPath?: string
    updatedAt?: string
  }

  export interface UpdateCheckResult {
    channel: string
    checkedAt: string
    releaseTag?: string
    releaseSummary?: string
    releaseUrl?: string
    notesUrl?: string
    currentDesktopVersion: string
    latestDesktopVersion?: string
    desktopUpdateAvailable: boolean
    desktopDownloadUrl?: string
    desktopArtifact?: string
    desktopSha256?: string
    desktopSizeBytes?: number
    desktopArchiveKind?: string
    desktopInstallable: boolean
    desktopInstallMessage?: string
    currentWatchVersion?: string
    latestWatchVersion?: string
    watchUpdateAvailable: boolean
    watchDownloadUrl?: string
    releaseNotes?: runtime.ChangelogNoteItem[]
  }
}

export namespace settings {
  export interface DeveloperEnvironmentSettings {
    enabled: boolean
    mode?: string
    repoPath?: string
    baseUrl?: string
    deviceName?: string
    hostAlias?: string
    managedTunnelEnabled?: boolean
  }
}

export namespace tunnel {
  export interface HealthCheck {
    ok: boolean
    message: string
    endpoint?: string
    checkedAt?: string
  }

  export interface Status {
    state: string
    message: string
    configured: boolean
    running: boolean
    tokenExpired: boolean
    publicBaseUrl?: string
    tunnelId?: string
    tokenVersion?: number
    redeemedAt?: string
    tokenFingerprint?: string
    resolvedBinary?: string
    binarySource?: string
    startedAt?: string
    lastRedeemErrorCode?: string
    sharedProcessNotice?: string
    healthProbePath?: string
    recentLogCount: number
    lastHealth?: tunnel.HealthCheck
  }
}

export namespace widget {
  export interface Status {
    enabled: boolean
    running: boolean
    endpoint?: string
    restartAttempts: number
    message?: string
  }
}

/** A record as a bound method accepts it: a key left out or null reads as the record's default. */
export type Input<T> = T extends readonly (infer E)[]
  ? Input<E>[]
  : T extends object
    ? { [K in keyof T]?: Input<T[K]> | null }
    : T

/** The program's bound methods: each resolves with its result; one that fails rejects with its error text. */
export interface Api {
  BootstrapDevWatchOnDevice(devBootstrapRequest: Input<main.DevBootstrapRequest>, arg2: string): Promise<main.BootstrapApplyResult>
  BootstrapWatchOnDevice(backendRequest: Input<main.BackendRequest>, arg2: string): Promise<main.BootstrapApplyResult>
  CheckForUpdates(arg1: string): Promise<runtime.UpdateCheckResult>
  CheckHealth(): Promise<backend.HealthStatus>
  CheckHealthWithRequest(backendRequest: Input<main.BackendRequest>): Promise<backend.HealthStatus>
  ChooseDeveloperRepositoryDir(arg1: string): Promise<string>
  ChooseWatchPackageFile(): Promise<string>
  ClearBackendPairing(): Promise<backend.DesktopStatus>
  ClearDeveloperEnvironmentLogs(): Promise<main.DeveloperEnvironmentSnapshot>
  ClearDeveloperPairing(): Promise<main.DeveloperEnvironmentSnapshot>
  CopyDiagnostics(): Promise<string>
  EnsureDeveloperEnvironment(developerEnvironmentRequest: Input<main.DeveloperEnvironmentRequest>): Promise<main.DeveloperEnvironmentSnapshot>
  EnsureRuntimeDependencies(): Promise<main.Snapshot>
  ExportDiagnosticsBundle(): Promise<string>
  GetBackendLogs(): Promise<backend.LogLine[] | null>
  GetCodexHookStatus(): Promise<codex.HookStatus>
  GetDesktopSettings(): Promise<main.DesktopSettingsState>
  GetDesktopUpdateStatus(): Promise<runtime.DesktopUpdateStatus>
  GetDeveloperEnvironmentSnapshot(developerEnvironmentRequest: Input<main.DeveloperEnvironmentRequest>): Promise<main.DeveloperEnvironmentSnapshot>
  GetFloatingWidgetStatus(): Promise<widget.Status>
  GetInstallerStatus(): Promise<installer.Status>
  GetLastUpdateCheck(): Promise<runtime.UpdateCheckResult>
  GetSnapshot(): Promise<main.Snapshot>
  InstallCodexHooks(): Promise<codex.HookStatus>
  InstallDesktopUpdate(): Promise<runtime.DesktopUpdateInstallResult>
  InstallWatchApp(arg1: string): Promise<installer.Status>
  LaunchWatchApp(arg1: string): Promise<installer.Status>
  ListDeveloperRepositories(): Promise<devenv.Repository[] | null>
  OpenBackendConfigDir(): Promise<string>
  OpenCodexHome(): Promise<string>
  OpenCodexHooksFile(): Promise<string>
  OpenDesktopConfigDir(): Promise<string>
  OpenDeveloperEnvFile(arg1: string): Promise<string>
  OpenDeveloperLogFile(): Promise<string>
  OpenDiagnosticsDir(): Promise<string>
  PrepareDevWatchBootstrap(devBootstrapRequest: Input<main.DevBootstrapRequest>): Promise<main.BootstrapPayload>
  PrepareWatchBootstrap(backendRequest: Input<main.BackendRequest>): Promise<main.BootstrapPayload>
  RedeemDeveloperTunnelCode(arg1: string): Promise<main.DeveloperEnvironmentSnapshot>
  RedeemManagedTunnelCode(arg1: string): Promise<main.Snapshot>
  RepairFloatingWidgetCredential(): Promise<widget.Status>
  ResetBackendConfig(): Promise<string>
  ResetDesktopSettings(): Promise<main.DesktopSettingsState>
  RestartBackend(): Promise<backend.DesktopStatus>
  RestartBackendWithRequest(backendRequest: Input<main.BackendRequest>): Promise<backend.DesktopStatus>
  RevokeManagedTunnel(): Promise<main.Snapshot>
  RunADBConnect(installerRequest: Input<main.InstallerRequest>): Promise<installer.Status>
  RunADBPair(installerRequest: Input<main.InstallerRequest>): Promise<installer.Status>
  RunADBPairing(installerRequest: Input<main.InstallerRequest>): Promise<installer.Status>
  SelectInstallerDevice(arg1: string): Promise<installer.Status>
  SetAllowUpdateChecks(arg1: boolean): Promise<main.DesktopSettingsState>
  SetAutoStartBackend(arg1: boolean): Promise<main.DesktopSettingsState>
  SetFloatingWidgetEnabled(arg1: boolean): Promise<main.DesktopSettingsState>
  SetLaunchAtLogin(arg1: boolean): Promise<main.DesktopSettingsState>
  SetMinimizeToTray(arg1: boolean): Promise<main.DesktopSettingsState>
  SetUseSystemAdb(arg1: boolean): Promise<main.DesktopSettingsState>
  StartBackend(): Promise<backend.DesktopStatus>
  StartBackendWithRequest(backendRequest: Input<main.BackendRequest>): Promise<backend.DesktopStatus>
  StopBackend(): Promise<backend.DesktopStatus>
  StopDeveloperEnvironment(): Promise<main.DeveloperEnvironmentSnapshot>
  SubmitRemoteWatchBootstrap(remoteWatchBootstrapRequest: Input<main.RemoteWatchBootstrapRequest>): Promise<main.RemoteWatchBootstrapResult>
  UseWatchPackageFile(arg1: string): Promise<installer.Status>
  VerifyWatchStatus(arg1: string): Promise<installer.Status>
}

/** One row of the table of bound methods (desktop-app/bound_methods.json). */
export interface BoundMethod {
  readonly name: string
  readonly args: readonly string[]
  readonly result: string
  readonly fails: boolean
  readonly built: boolean
}

/** The page's call into the program: a method's name and its arguments. */
export type Call = (method: string, ...args: unknown[]) => Promise<unknown>

// What services/api.js exports: these declarations are its types.
export const boundMethods: readonly BoundMethod[]
export const pendingMethods: readonly string[]
export function isBoundMethod(name: string): boolean
export function createApi(call?: Call): Api
export const api: Api
