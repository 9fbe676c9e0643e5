import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { progressLabel, progressPercent } from './update.js'
import { createTestStore, notices, sampleInstaller } from './testing/fakes.js'

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2025-01-06T09:30:00Z'))
})

afterEach(() => {
  vi.useRealTimers()
})

const offer = {
  channel: 'beta',
  checkedAt: '2025-01-06T09:30:00Z',
  currentDesktopVersion: '0.2.0',
  latestDesktopVersion: '0.3.0',
  desktopUpdateAvailable: true,
  desktopInstallable: true,
  desktopArtifact: 'LarkSpindle-0.3.0.zip',
  desktopSizeBytes: 5242880,
  watchUpdateAvailable: false,
}

describe('update check', () => {
  it.each([
    ['未检测', {}, '', '已检查更新，当前已是最新版本。'],
    ['1.0.0', { installed: true, installedVersionName: '1.0.0' }, '1.0.0', '发现可用更新：Desktop 0.3.0，手表 1.1.0。'],
  ])('sends the installed watch version (%s) and reports the offers', async (_label, apk, sent, notice) => {
    const answer = sent ? { ...offer, watchUpdateAvailable: true, latestWatchVersion: '1.1.0' } : { channel: 'beta' }
    const { store, fake } = createTestStore({ handlers: { CheckForUpdates: () => answer } })
    store.installer.state.installerState = sampleInstaller({ apk: { available: true, ...apk } })
    await store.update.checkForUpdatesAction()
    expect(fake.calls).toEqual([{ method: 'CheckForUpdates', args: [sent] }])
    expect(store.update.state.updateCheckResult).toEqual(answer)
    expect(notices(store)).toEqual([notice])
  })

  it.each([
    ['both offers', { ...offer, watchUpdateAvailable: true, latestWatchVersion: '1.1.0' }, '发现可用更新：Desktop 0.3.0，手表 1.1.0。'],
    ['the watch alone', { watchUpdateAvailable: true, latestWatchVersion: ' 1.1.0 ' }, '发现可用更新：手表 1.1.0。'],
    ['an offer without its version', { desktopUpdateAvailable: true, latestDesktopVersion: ' ' }, '发现可用更新：请查看更新页详情。。'],
    ['a version without an offer', { latestDesktopVersion: '0.3.0', desktopUpdateAvailable: false }, '已检查更新，当前已是最新版本。'],
  ])('the check notice names the offers: %s', async (_name, answer, notice) => {
    const { store } = createTestStore({ handlers: { CheckForUpdates: () => answer } })
    await store.update.checkForUpdatesAction()
    expect(notices(store)).toEqual([notice])
  })

  it('keeps a failed check with its time and error; one check at a time', async () => {
    let fail
    const { store, fake } = createTestStore({
      handlers: {
        CheckForUpdates: () =>
          new Promise((_resolve, reject) => {
            fail = reject
          }),
      },
    })
    const first = store.update.checkForUpdatesAction()
    await store.update.checkForUpdatesAction()
    expect(fake.count('CheckForUpdates')).toBe(1)
    fail(new Error('读取 channel manifest 失败'))
    await first
    expect(store.update.state.updateCheckResult).toEqual({ checkedAt: '2025-01-06T09:30:00.000Z', error: '读取 channel manifest 失败' })
    expect(notices(store)).toEqual(['检查更新失败：读取 channel manifest 失败', '正在检查更新，请稍候。'])
  })
})

describe('desktop update install', () => {
  it.each([
    ['no check yet', null, '当前没有可安装的 Desktop 更新。'],
    ['no offer', { desktopUpdateAvailable: false }, '当前没有可安装的 Desktop 更新。'],
    ['a .dmg', { ...offer, desktopInstallable: false, desktopInstallMessage: '当前通道未提供可自动安装的 Desktop zip 包' }, '当前通道未提供可自动安装的 Desktop zip 包'],
    ['no reason', { ...offer, desktopInstallable: false }, '当前更新包不能自动安装。'],
  ])('refuses with %s', async (_name, result, notice) => {
    const { store, fake } = createTestStore({ handlers: { InstallDesktopUpdate: () => ({}) } })
    store.update.state.updateCheckResult = result
    await store.update.installDesktopUpdateAction()
    expect(fake.calls).toEqual([])
    expect(store.update.state.desktopUpdateProgress).toBeNull()
    expect(notices(store)).toEqual([notice])
  })

  it('refuses a second install while one runs, before any other rule', async () => {
    const { store, fake } = createTestStore({ handlers: { InstallDesktopUpdate: () => new Promise(() => {}) } })
    store.update.state.updateCheckResult = offer
    store.update.installDesktopUpdateAction()
    store.update.state.updateCheckResult = null
    await store.update.installDesktopUpdateAction()
    expect(fake.count('InstallDesktopUpdate')).toBe(1)
    expect(notices(store)).toEqual(['正在下载 Desktop 更新，请稍候。'])
  })

  it('starts the bar at "starting", follows the progress events and records the hand-over', async () => {
    let finish
    const { store, fake } = createTestStore({
      handlers: {
        InstallDesktopUpdate: () =>
          new Promise((resolve) => {
            finish = resolve
          }),
      },
    })
    await store.bootstrap()
    store.update.state.updateCheckResult = offer
    const running = store.update.installDesktopUpdateAction()
    expect(store.update.state.desktopUpdateRunning).toBe(true)
    expect(store.update.state.desktopUpdateProgress).toEqual({
      phase: 'starting',
      message: '正在准备 Desktop 更新',
      percent: 0,
      totalBytes: 5242880,
    })
    expect(progressPercent(store.update.state.desktopUpdateProgress)).toBe(0)

    fake.emit('desktop-update-progress', { phase: 'downloading', message: '正在下载 Desktop 更新包', percent: 40, downloadedBytes: 2097152, totalBytes: 5242880 })
    expect(progressLabel(store.update.state.desktopUpdateProgress)).toBe('正在下载 Desktop 更新包 · 2.0 MB / 5.0 MB')
    expect(store.update.state.desktopUpdateStatus).toMatchObject({ phase: 'downloading', message: '正在下载 Desktop 更新包' })

    finish({ phase: 'restarting', message: '', artifact: '' })
    await running
    expect(store.update.state.desktopUpdateStatus).toEqual({
      phase: 'restarting',
      message: '更新程序已启动，Desktop 将自动重启',
      version: '0.3.0',
      artifact: 'LarkSpindle-0.3.0.zip',
      at: '2025-01-06T09:30:00.000Z',
    })
    expect(store.update.state.desktopUpdateRunning).toBe(false)
    expect(notices(store)).toContain('更新程序已启动，Desktop 将自动重启。')
  })

  it('records a failed hand-over as "failed"', async () => {
    const { store } = createTestStore({ handlers: { InstallDesktopUpdate: new Error('Desktop 更新包校验失败：LarkSpindle-0.3.0.zip') } })
    store.update.state.updateCheckResult = offer
    await store.update.installDesktopUpdateAction()
    expect(store.update.state.desktopUpdateStatus).toMatchObject({ phase: 'failed', message: 'Desktop 更新包校验失败：LarkSpindle-0.3.0.zip' })
    expect(notices(store)).toEqual(['安装 Desktop 更新失败：Desktop 更新包校验失败：LarkSpindle-0.3.0.zip'])
  })

  it.each([
    [{ percent: 140 }, 100],
    [{ percent: -3 }, 0],
    [{ percent: 'x' }, 0],
  ])('keeps the bar of %j within 0 to 100', (progress, width) => {
    expect(progressPercent(progress)).toBe(width)
  })
})

describe('the program\'s own update check', () => {
  const automatic = {
    checkedAt: '2025-01-06T01:00:00Z',
    currentDesktopVersion: '0.2.0',
    latestDesktopVersion: '0.3.0',
    desktopUpdateAvailable: true,
  }

  it('is shown and announced once; a check of the user\'s that is newer stays', async () => {
    let answer = {}
    const { store } = createTestStore({ handlers: { GetLastUpdateCheck: () => answer } })
    await store.update.loadLastUpdateCheck()
    expect(store.update.state.updateCheckResult).toBe(null)
    answer = automatic
    await store.update.loadLastUpdateCheck()
    await store.update.loadLastUpdateCheck()
    expect(store.update.state.updateCheckResult).toMatchObject({ latestDesktopVersion: '0.3.0' })
    expect(notices(store)).toEqual(['发现可用更新：Desktop 0.3.0。可在“设置 → 更新”中安装。'])

    store.update.state.updateCheckResult = { checkedAt: '2025-01-06T02:00:00Z', latestDesktopVersion: '0.3.1' }
    answer = { ...automatic, checkedAt: '2025-01-06T01:30:00Z' }
    await store.update.loadLastUpdateCheck()
    expect(store.update.state.updateCheckResult.latestDesktopVersion).toBe('0.3.1')
  })
})
