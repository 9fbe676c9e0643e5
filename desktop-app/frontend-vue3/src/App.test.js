import { describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import App from './App.vue'
import { createRuntime, runtimeKey } from './services/runtime.js'

function mountWith(getSnapshot) {
  const runtime = createRuntime({
    document: document.implementation.createHTMLDocument('LarkSpindle'),
    fallbackHandlers: { GetSnapshot: getSnapshot },
  })
  return mount(App, { global: { provide: { [runtimeKey]: runtime } } })
}

describe('App frame', () => {
  it('shows the product version from the snapshot', async () => {
    const wrapper = mountWith(() => ({ productVersion: 'v0.2.0' }))
    await flushPromises()
    expect(wrapper.get('[data-test="version"]').text()).toBe('v0.2.0')
  })

  it('shows "dev" when the snapshot carries no version', async () => {
    const wrapper = mountWith(() => ({ productVersion: '' }))
    await flushPromises()
    expect(wrapper.get('[data-test="version"]').text()).toBe('dev')
  })

  it('shows a failed snapshot as plain text, never as markup', async () => {
    const text = '<img src="x" onerror="alert(1)"> 连接被拒绝'
    const wrapper = mountWith(() => {
      throw new Error(text)
    })
    await flushPromises()
    expect(wrapper.get('[data-test="failure"]').text()).toBe(`读取桌面状态失败：${text}`)
    expect(wrapper.find('img').exists()).toBe(false)
  })
})
