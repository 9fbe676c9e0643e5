import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import PageTabs from './PageTabs.vue'

const TABS = [
  { id: 'general', label: '常规' },
  { id: 'backend', label: '本机服务' },
  { id: 'danger', label: '危险操作', danger: true },
]

describe('PageTabs', () => {
  it('marks the current tab, draws danger tabs red and emits the clicked id', async () => {
    const wrapper = mount(PageTabs, { props: { tabs: TABS, modelValue: 'backend' } })
    const buttons = wrapper.findAll('button')
    expect(buttons.map((button) => button.text())).toEqual(['常规', '本机服务', '危险操作'])
    expect(buttons.map((button) => button.classes().includes('is-active'))).toEqual([false, true, false])
    expect(buttons.map((button) => button.attributes('aria-selected'))).toEqual(['false', 'true', 'false'])
    expect(buttons.map((button) => button.classes().includes('is-danger'))).toEqual([false, false, true])

    await buttons[2].trigger('click')
    await buttons[0].trigger('click')
    expect(wrapper.emitted('update:modelValue')).toEqual([['danger'], ['general']])
  })
})
