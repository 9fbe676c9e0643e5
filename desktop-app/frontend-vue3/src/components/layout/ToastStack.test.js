import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ToastStack from './ToastStack.vue'
import { appStoreKey } from '../../stores/app.js'
import { createTestStore } from '../../stores/testing/fakes.js'

describe('ToastStack', () => {
  it('is a live region that shows each notice, marks errors as alerts and dismisses from its button', async () => {
    const { store } = createTestStore()
    const wrapper = mount(ToastStack, { global: { provide: { [appStoreKey]: store } } })
    expect(wrapper.get('[data-test="toasts"]').attributes('aria-live')).toBe('polite')
    store.notifications.showNotice('请先补全手表连接信息。')
    store.notifications.showNotice('导出诊断包失败：disk full', { level: 'error' })
    await flushPromises()
    const toasts = wrapper.findAll('[data-test="toast"]')
    expect(toasts.map((t) => t.get('[data-test="toast-text"]').text())).toEqual([
      '请先补全手表连接信息。',
      '导出诊断包失败：disk full',
    ])
    expect(toasts.map((t) => t.attributes('role') ?? null)).toEqual([null, 'alert'])
    expect(toasts[0].get('[data-test="toast-close"]').attributes('aria-label')).toBe('关闭提示')
    await toasts[0].get('[data-test="toast-close"]').trigger('click')
    expect(wrapper.findAll('[data-test="toast-text"]').map((t) => t.text())).toEqual(['导出诊断包失败：disk full'])
    // The bell keeps both.
    expect(store.notifications.state.notifications).toHaveLength(2)
    wrapper.unmount()
  })
})
