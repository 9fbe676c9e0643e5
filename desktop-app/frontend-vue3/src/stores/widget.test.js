import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  createInitialFloatingWidget,
  floatingWidgetAlertIsError,
  floatingWidgetDetail,
  floatingWidgetLabel,
  floatingWidgetRecoveryLabel,
  floatingWidgetTone,
} from './widget.js'
import { createTestStore, heldCalls, notices } from './testing/fakes.js'

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2025-01-06T09:30:00Z'))
})

afterEach(() => {
  vi.useRealTimers()
})

const widget = (fields) => ({ ...createInitialFloatingWidget(), message: '', ...fields })

describe('widget card', () => {
  it.each([
    // fields → label, tone, detail, error alert
    [{ enabled: false }, '已关闭', 'neutral', '开启后会在桌面显示本机服务的状态，单击可展开本机服务与手表的详情。', false],
    [{ enabled: true, running: true }, '运行中', 'ok', '悬浮球正在桌面显示，单击即可展开本机服务与手表的详情。', false],
    [{ enabled: true, restartAttempts: 2 }, '等待显示', 'amber', '正在等待本机服务和悬浮球辅助程序就绪。', false],
    [{ enabled: true, restartAttempts: 3 }, '已暂停重试', 'amber', '正在等待本机服务和悬浮球辅助程序就绪。', false],
    [{ enabled: true, message: '本机服务未运行，悬浮球将在服务启动后显示' }, '等待显示', 'amber', '本机服务未运行，悬浮球将在服务启动后显示', true],
    // A message while not running is amber before "not enabled" is neutral.
    [{ enabled: false, message: '悬浮球凭据无效' }, '已关闭', 'amber', '悬浮球凭据无效', false],
    [{ enabled: true, running: true, message: '已恢复' }, '运行中', 'ok', '已恢复', false],
  ])('%j reads %j (%s)', (fields, label, tone, detail, errorAlert) => {
    const state = widget(fields)
    expect([floatingWidgetLabel(state), floatingWidgetTone(state), floatingWidgetDetail(state)]).toEqual([label, tone, detail])
    expect(floatingWidgetAlertIsError(state)).toBe(errorAlert)
  })

  it.each([
    [0, '辅助程序异常退出后自动重试'],
    [2, '近 5 分钟已自动重试 2 次'],
  ])('%i restart attempts read %j', (restartAttempts, text) => {
    expect(floatingWidgetRecoveryLabel(widget({ restartAttempts }))).toBe(text)
  })
})

describe('widget actions', () => {
  it('the switch saves the opposite, applies the settings, refreshes and tells', async () => {
    const { store, fake } = createTestStore({
      handlers: {
        SetFloatingWidgetEnabled: (on) => ({ autoStartBackend: true, floatingWidgetEnabled: on }),
        GetFloatingWidgetStatus: () => ({ enabled: false, running: false, restartAttempts: -2, message: '  ' }),
      },
    })
    store.widget.state.floatingWidget.enabled = true
    await store.widget.toggleFloatingWidgetAction()
    expect(fake.methods()).toEqual(['SetFloatingWidgetEnabled', 'GetFloatingWidgetStatus'])
    expect(fake.calls[0].args).toEqual([false])
    expect(store.widget.state.floatingWidget).toMatchObject({ enabled: false, restartAttempts: 0, message: '', busy: false })
    expect(store.widget.state.floatingWidget.checkedAt).toBe('2025-01-06T09:30:00.000Z')
    expect(notices(store)).toEqual(['桌面悬浮球已关闭。'])
  })

  it('a failed switch restores the flag, refreshes and tells why', async () => {
    const { store, fake } = createTestStore({
      handlers: {
        SetFloatingWidgetEnabled: new Error('悬浮球凭据无效'),
        GetFloatingWidgetStatus: () => ({ running: false, message: '悬浮球凭据无效' }),
      },
    })
    await store.widget.toggleFloatingWidgetAction()
    expect(fake.methods()).toEqual(['SetFloatingWidgetEnabled', 'GetFloatingWidgetStatus'])
    expect(store.widget.state.floatingWidget.enabled).toBe(false)
    expect(notices(store)).toEqual(['保存桌面悬浮球设置失败：悬浮球凭据无效'])
  })

  it('repair applies the new status; a failed repair refreshes', async () => {
    const { store } = createTestStore({
      handlers: { RepairFloatingWidgetCredential: () => ({ enabled: true, running: true, restartAttempts: 0, message: '' }) },
    })
    await store.widget.repairFloatingWidgetCredentialAction()
    expect(store.widget.state.floatingWidget).toMatchObject({ enabled: true, running: true, repairing: false })
    expect(notices(store)).toEqual(['悬浮球凭据已重新生成，本机服务会使用新凭据重新连接。'])

    const failing = createTestStore({ handlers: { RepairFloatingWidgetCredential: new Error('密钥环拒绝了访问') } })
    await failing.store.widget.repairFloatingWidgetCredentialAction()
    expect(failing.fake.methods()).toEqual(['RepairFloatingWidgetCredential', 'GetFloatingWidgetStatus'])
    expect(notices(failing.store)).toEqual(['重新授权悬浮球失败：密钥环拒绝了访问'])
  })

  it.each(['busy', 'repairing', 'refreshing'])('the switch and both buttons do nothing while %s', async (flag) => {
    const { store, fake } = createTestStore({ handlers: { SetFloatingWidgetEnabled: () => ({}), RepairFloatingWidgetCredential: () => ({}) } })
    store.widget.state.floatingWidget[flag] = true
    await store.widget.toggleFloatingWidgetAction()
    await store.widget.repairFloatingWidgetCredentialAction()
    await store.widget.refreshFloatingWidgetAction()
    expect(fake.calls).toEqual([])
    expect(notices(store)).toEqual([])
  })

  it('a refresh by hand tells it refreshed, or why not', async () => {
    const { store } = createTestStore()
    await store.widget.refreshFloatingWidgetAction()
    expect(notices(store)).toEqual(['悬浮球状态已刷新。'])
    const failing = createTestStore({ handlers: { GetFloatingWidgetStatus: new Error('gone') } })
    await failing.store.widget.refreshFloatingWidgetAction()
    expect(failing.store.widget.state.floatingWidget.message).toBe('读取悬浮球状态失败：gone')
    expect(notices(failing.store)).toEqual(['读取悬浮球状态失败：gone'])
  })
})

describe('widget status answered out of order', () => {
  const status = (message, running = true) => ({ enabled: true, running, restartAttempts: 0, message })

  // Every GetFloatingWidgetStatus and RepairFloatingWidgetCredential waits until
  // the test answers it; each step is [kind, index, value], an Error rejects.
  // After each step the card shows refreshing while a refresh still waits.
  it.each([
    ['the newer refresh answered first', ['refresh', 'refresh'],
      [[0, 1, status('newer')], [0, 0, status('older', false)]], [true, false], 'newer'],
    ['the older refresh answered first', ['refresh', 'refresh'],
      [[0, 0, status('older', false)], [0, 1, status('newer')]], [true, false], 'newer'],
    ['the older refresh failing last', ['refresh', 'refresh'],
      [[0, 1, status('newer')], [0, 0, new Error('timeout')]], [true, false], 'newer'],
    ['a repair answering while an older refresh waits', ['repair', 'refresh'],
      [[1, 0, status('repaired')], [0, 0, status('older', false)]], [true, false], 'repaired'],
  ])('%s leaves the newest status', async (_case, calls, steps, refreshing, expected) => {
    const { hold, answer } = heldCalls()
    const { store } = createTestStore({ handlers: { GetFloatingWidgetStatus: hold(0), RepairFloatingWidgetCredential: hold(1) } })
    const widget = store.widget
    const running = calls.map((call) =>
      call === 'refresh' ? widget.refreshFloatingWidgetStatus() : widget.repairFloatingWidgetCredentialAction(),
    )
    await vi.advanceTimersByTimeAsync(0)
    for (const [i, step] of steps.entries()) {
      await answer([step])
      expect(widget.state.floatingWidget.refreshing).toBe(refreshing[i])
    }
    await Promise.all(running)
    expect(widget.state.floatingWidget).toMatchObject({ message: expected, running: true, refreshing: false })
  })
})
