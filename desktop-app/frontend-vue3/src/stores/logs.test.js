import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { logSourceToken, sampleRawLogs } from './views.js'
import { createTestStore, healthyAnswer, notices, sampleInstaller, sampleSnapshot, watchDevice } from './testing/fakes.js'

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2025-01-06T09:30:00Z'))
})

afterEach(() => {
  vi.useRealTimers()
})

const installerLines = [
  { at: '2025-01-06T09:20:01+08:00', source: 'adb', message: 'adb connect 10.1.1.40:5555' },
  { at: '2025-01-06T09:20:02+08:00', source: 'watch', message: 'Install FAILED: INSTALL_FAILED_OLDER_SDK' },
  { at: '09:20:03', source: '', message: '手表连接异常' },
  { at: '', source: 'adb', message: 'adb devices' },
]
const developerLines = [{ at: '2025-01-06T09:21:00+08:00', message: '开发环境健康检查通过：HTTP 200' }]
const serviceLines = [{ at: '2025-01-06T09:22:00+08:00', message: 'listening on 127.0.0.1:8787' }]

function logsStore({ installer = [], developer = [], service = [] } = {}) {
  const made = createTestStore()
  const { store } = made
  store.installer.state.installerState = sampleInstaller({ logs: installer })
  store.developer.keepDeveloperSnapshot({ repositories: [], status: {}, tunnel: {}, logs: developer })
  store.service.state.backendLogs = service
  return made
}

describe('the logs page\'s own switches', () => {
  const withOutput = [
    { at: '2025-01-06T09:20:01+08:00', source: 'adb', message: '/opt/adb connect 10.1.1.40:5555' },
    { at: '2025-01-06T09:20:01+08:00', source: 'adb', message: 'connected to 10.1.1.40:5555', output: true },
    { at: '2025-01-06T09:20:02+08:00', source: 'adb', message: 'ADB 连接已完成' },
  ]

  it('"显示原始命令输出" shows what adb printed; off (the default), only the commands and the program\'s own lines', async () => {
    const { store } = logsStore({ installer: withOutput, service: serviceLines })
    const installerTexts = () => store.logs.rawLogEntries.filter((e) => e.text.includes('[adb]')).map((e) => e.text)
    expect(store.settings.state.settingsPreferences.showRawCommandOutput).toBe(false)
    expect(installerTexts()).toEqual([
      '[2025-01-06T09:20:01+08:00] [adb] /opt/adb connect 10.1.1.40:5555',
      '[2025-01-06T09:20:02+08:00] [adb] ADB 连接已完成',
    ])
    expect(store.logs.eventTimeline.map((row) => row.event)).toEqual(['/opt/adb connect 10.1.1.40:5555', 'ADB 连接已完成'])
    await store.settings.togglePreference('showRawCommandOutput')
    expect(installerTexts()).toHaveLength(3)
    expect(store.logs.eventTimeline.map((row) => row.event)).toContain('connected to 10.1.1.40:5555')
  })

  it('"启用开发者日志" off leaves the developer lines out of the merged log and what is copied', async () => {
    const { store, fake } = logsStore({ installer: installerLines.slice(0, 1), developer: developerLines, service: serviceLines })
    await store.settings.togglePreference('developerLogs')
    expect(store.logs.rawLogEntries.map((entry) => entry.text)).toEqual([
      '[2025-01-06T09:20:01+08:00] [adb] adb connect 10.1.1.40:5555',
      '[2025-01-06T09:22:00+08:00] [backend] listening on 127.0.0.1:8787',
    ])
    await store.logs.copyCurrentLogsAction()
    expect(fake.copied.at(-1)).not.toContain('[developer]')
  })
})

describe('merged lines', () => {
  it('while nothing was logged: the sample lines once, labelled', () => {
    const { store } = logsStore()
    const entries = store.logs.rawLogEntries
    expect(entries.map((entry) => entry.text)).toEqual(sampleRawLogs)
    expect(entries.every((entry) => entry.sample)).toBe(true)
  })

  it('real lines merge in time order, each naming its source; no sample then', () => {
    const { store } = logsStore({
      installer: [
        { at: '2025-01-06T09:20:01+08:00', source: 'adb', message: 'adb connect 10.1.1.40:5555' },
        { at: '2025-01-06T09:23:00+08:00', source: 'watch', message: '已确认安装' },
      ],
      developer: [
        { at: '2025-01-06T09:21:00+08:00', message: '开发环境健康检查通过：HTTP 200' },
        { at: '2025-01-06T09:22:30+08:00', message: 'tunnel connected', source: 'tunnel' },
      ],
      // Another zone's clock of the same moments: ordered by the moment.
      service: [
        { at: '2025-01-06T01:22:00Z', message: 'listening on 127.0.0.1:8787' },
        { at: '', message: 'a line without a time stays after its predecessor' },
      ],
    })
    expect(store.logs.rawLogEntries.map((entry) => entry.text)).toEqual([
      '[2025-01-06T09:20:01+08:00] [adb] adb connect 10.1.1.40:5555',
      '[2025-01-06T09:21:00+08:00] [developer] 开发环境健康检查通过：HTTP 200',
      '[2025-01-06T01:22:00Z] [backend] listening on 127.0.0.1:8787',
      '[--:--:--] [backend] a line without a time stays after its predecessor',
      '[2025-01-06T09:22:30+08:00] [tunnel] tunnel connected',
      '[2025-01-06T09:23:00+08:00] [watch] 已确认安装',
    ])
    expect(store.logs.rawLogEntries.some((entry) => entry.sample)).toBe(false)
  })

  it.each([
    ['all', 7],
    // A line without a source counts as adb.
    ['ADB 安装', 3],
    ['手表 App', 1],
    ['开发环境', 1],
    ['本机服务', 2],
    // No line names these sources: none is shown (the page says so).
    ['安全', 0],
    ['托管隧道', 0],
  ])('the filter %j shows %i of 7 lines, only its own', (source, count) => {
    const { store } = logsStore({ installer: installerLines, developer: developerLines, service: [...serviceLines, ...serviceLines] })
    store.logs.setLogSource(source)
    const shown = store.logs.rawLogEntries.map((entry) => entry.text)
    expect(shown).toHaveLength(count)
    if (source !== 'all') expect(shown.every((text) => text.toLowerCase().includes(logSourceToken(source)))).toBe(true)
  })

  it('the filter "本机服务" finds the sample service lines while nothing was logged', () => {
    const { store } = logsStore()
    store.logs.setLogSource('本机服务')
    expect(store.logs.rawLogEntries.map((entry) => entry.text)).toEqual([sampleRawLogs[4], sampleRawLogs[7]])
    expect(store.logs.rawLogEntries.every((entry) => entry.sample)).toBe(true)
  })
})

describe('event timeline', () => {
  it('maps time, level and source of the newest eight installer lines', () => {
    const many = Array.from({ length: 6 }, (_, index) => ({ at: '2025-01-06T09:10:00+08:00', source: 'adb', message: `old ${index}` }))
    const { store } = logsStore({ installer: [...many, ...installerLines] })
    const rows = store.logs.eventTimeline
    expect(rows).toHaveLength(8)
    expect(rows.slice(4)).toEqual([
      { time: '09:20:01', event: 'adb connect 10.1.1.40:5555', level: 'INFO', source: 'ADB 安装', count: 1, sample: false },
      { time: '09:20:02', event: 'Install FAILED: INSTALL_FAILED_OLDER_SDK', level: 'ERROR', source: '手表 App', count: 1, sample: false },
      { time: '09:20:03', event: '手表连接异常', level: 'ERROR', source: 'Desktop', count: 1, sample: false },
      { time: '--:--:--', event: 'adb devices', level: 'INFO', source: 'ADB 安装', count: 1, sample: false },
    ])
  })

  it('collapses repeats in a row into one row with their count, and keeps room for the rest', () => {
    const refresh = (second) => ({ at: `2025-01-06T09:20:${String(second).padStart(2, '0')}+08:00`, source: 'adb', message: '已刷新设备列表' })
    const { store } = logsStore({
      installer: [
        { at: '2025-01-06T09:19:00+08:00', source: 'adb', message: 'adb connect 10.1.1.40:5555' },
        ...Array.from({ length: 8 }, (_, i) => refresh(i)),
        { at: '2025-01-06T09:21:00+08:00', source: 'watch', message: '已确认安装' },
        refresh(59),
      ],
    })
    expect(store.logs.eventTimeline.map((row) => [row.time, row.event, row.count])).toEqual([
      ['09:19:00', 'adb connect 10.1.1.40:5555', 1],
      ['09:20:07', '已刷新设备列表', 8],
      ['09:21:00', '已确认安装', 1],
      ['09:20:59', '已刷新设备列表', 1],
    ])
  })

  it.each([
    ['ADB 安装', ['adb connect 10.1.1.40:5555', 'adb devices']],
    ['手表 App', ['Install FAILED: INSTALL_FAILED_OLDER_SDK']],
    ['托管隧道', []],
  ])('the filter %j keeps only its rows', (source, events) => {
    const { store } = logsStore({ installer: installerLines })
    store.logs.setLogSource(source)
    expect(store.logs.eventTimeline.map((row) => row.event)).toEqual(events)
  })

  it('shows the marked sample rows while the installer has no lines', () => {
    const { store } = logsStore()
    expect(store.logs.eventTimeline).toHaveLength(7)
    expect(store.logs.eventTimeline.every((row) => row.sample)).toBe(true)
  })
})

describe('copies and exports', () => {
  it('copies the real merged lines only, unfiltered', async () => {
    const { store, fake } = logsStore({ developer: developerLines })
    store.logs.setLogSource('ADB 安装')
    await store.logs.copyCurrentLogsAction()
    expect(fake.copied).toEqual(['[2025-01-06T09:21:00+08:00] [developer] 开发环境健康检查通过：HTTP 200'])
    expect(store.ui.copyFeedbackActive('current-logs')).toBe(true)
  })

  it('copies nothing when only samples are shown', async () => {
    const { store, fake } = logsStore()
    await store.logs.copyCurrentLogsAction()
    expect(fake.copied).toEqual([])
    expect(notices(store)).toEqual(['暂无可复制的日志。'])
  })

  it('puts the program\'s diagnostics on the clipboard with the copy tip, or says why not', async () => {
    const { store, fake } = createTestStore({ handlers: { CopyDiagnostics: () => '{\n  "snapshot": {}\n}' } })
    await store.logs.copyDiagnosticsAction()
    expect(fake.copied).toEqual(['{\n  "snapshot": {}\n}'])
    expect(store.ui.copyFeedbackActive('diagnostics')).toBe(true)

    const failing = createTestStore({ handlers: { CopyDiagnostics: new Error('bridge gone') } })
    await failing.store.logs.copyDiagnosticsAction()
    expect(failing.fake.copied).toEqual([])
    expect(notices(failing.store)).toEqual(['复制诊断信息失败：bridge gone'])
  })

  const exported = '/h/.local/state/larkspindle/diagnostics/larkspindle-desktop-diagnostics-20250106-093000.txt'
  it.each([
    [() => exported, `诊断包已导出到 ${exported}`, { path: exported }],
    [new Error('mkdir diagnostics: not a directory'), '导出诊断包失败：mkdir diagnostics: not a directory', { error: 'mkdir diagnostics: not a directory' }],
  ])('export answers %#: a notice, and the card keeps where the file went', async (handler, notice, kept) => {
    const { store } = createTestStore({ handlers: { ExportDiagnosticsBundle: handler } })
    await store.logs.exportDiagnosticsAction()
    expect(notices(store)).toEqual([notice])
    expect(store.logs.state.lastExport).toEqual(kept)
    expect(store.logs.state.exporting).toBe(false)
  })

  it.each([
    [() => '', '已打开诊断包所在文件夹。'],
    [() => '打开目录失败', '打开目录失败'],
    [new Error('bridge gone'), '打开失败：bridge gone'],
  ])('opening the folder of the export answers %#', async (handler, notice) => {
    const { store, fake } = createTestStore({ handlers: { OpenDiagnosticsDir: handler } })
    await store.logs.openDiagnosticsDirAction()
    expect(fake.count('OpenDiagnosticsDir')).toBe(1)
    expect(notices(store)).toEqual([notice])
  })
})

describe('summary cards of the watch and logs pages', () => {
  // [watch page's title, value, line, tone], then the logs page's; the icons are checked once below.
  const nothingYet = {
    watch: [
      ['手表连接', '未连接', '未检测到 ADB', 'amber'],
      ['当前设备', '未选择设备', '等待连接', 'amber'],
      ['Watch 版本', '未检测', 'release 缓存就绪', 'amber'],
      ['访问地址', 'http://192.168.31.12:8787', '按当前模式生成', 'cyan'],
    ],
    logs: [
      ['Desktop', '正常', 'dev', 'green'],
      ['本机服务', '异常', '127.0.0.1:8787', 'amber'],
      ['ADB', '未连接', '未检测到 ADB', 'amber'],
      ['手表 App', '未检测', '待下载', 'amber'],
      ['网络访问', '局域网模式', '192.168.31.12 可访问', 'blue'],
    ],
  }
  const watchAndPublic = {
    watch: [
      ['手表连接', '已连接', 'Watch One · 10.1.1.40:5555', 'green'],
      ['当前设备', 'Watch One', 'Wear / Watch 类设备', 'blue'],
      ['Watch 版本', '1.4.0', 'debug 本地验证', 'purple'],
      ['访问地址', 'https://pub.example.test', '按当前模式生成', 'cyan'],
    ],
    logs: [
      ['Desktop', '正常', 'v0.2.0', 'green'],
      ['本机服务', '正常', '0.0.0.0:9797', 'green'],
      ['ADB', '已连接', 'Watch One · 10.1.1.40:5555', 'green'],
      ['手表 App', '可安装', '1.4.0', 'blue'],
      ['网络访问', '自定义公网 URL', '10.1.1.5 可访问', 'blue'],
    ],
  }
  function withWatchAndPublicAddress(store) {
    store.service.state.snapshot = sampleSnapshot({ backend: { ...sampleSnapshot().backend, lastHealth: healthyAnswer('0.0.0.0:9797') } })
    store.service.state.networkForm.selectedIP = '10.1.1.5'
    store.service.state.networkMode = 'public'
    store.service.state.networkForm.customUrl = ' https://pub.example.test '
    const watch = watchDevice()
    store.installer.state.installerState = sampleInstaller({
      devices: [watch],
      selectedSerial: watch.serial,
      apk: { available: true, versionName: '1.4.0', debug: true },
    })
  }

  it.each([
    ['before the first answer', () => {}, nothingYet],
    ['with a selected watch, a debug package and a public address', withWatchAndPublicAddress, watchAndPublic],
  ])('%s', (_name, arrange, expected) => {
    const { store } = createTestStore()
    arrange(store)
    const rows = (list) => list.map((card) => [card.title, card.value, card.meta, card.tone])
    expect(rows(store.installer.watchSummaryCards)).toEqual(expected.watch)
    expect(rows(store.logs.logsSummaryCards)).toEqual(expected.logs)
    expect(store.installer.watchSummaryCards.map((card) => card.icon)).toEqual(['Watch', 'Cpu', 'PackageCheck', 'Globe2'])
    expect(store.logs.logsSummaryCards.map((card) => card.icon)).toEqual(['Monitor', 'Server', 'Watch', 'PackageCheck', 'Globe2'])
    for (const card of [...store.installer.watchSummaryCards, ...store.logs.logsSummaryCards]) {
      expect(Object.keys(card)).toEqual(['icon', 'title', 'value', 'meta', 'tone'])
    }
  })
})
