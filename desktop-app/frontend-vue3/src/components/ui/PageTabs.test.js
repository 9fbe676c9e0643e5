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

describe('PageTabs with the keyboard', () => {
  function mountTabs(modelValue = 'backend') {
    const wrapper = mount(PageTabs, {
      attachTo: document.body,
      props: {
        tabs: TABS,
        modelValue,
        idPrefix: 'settings',
        label: '设置分类',
        'onUpdate:modelValue': (id) => wrapper.setProps({ modelValue: id }),
      },
    })
    return wrapper
  }

  it('is one Tab stop, the current tab, and names the panel it controls', () => {
    const wrapper = mountTabs()
    const buttons = wrapper.findAll('[role="tab"]')
    expect(buttons.map((b) => b.attributes('tabindex'))).toEqual(['-1', '0', '-1'])
    expect(buttons.map((b) => b.attributes('id'))).toEqual(['settings-tab-general', 'settings-tab-backend', 'settings-tab-danger'])
    expect(buttons.every((b) => b.attributes('aria-controls') === 'settings-panel')).toBe(true)
    expect(wrapper.get('[role="tablist"]').attributes('aria-label')).toBe('设置分类')
    wrapper.unmount()
  })

  it.each([
    ['ArrowRight', 'backend', 'danger'],
    ['ArrowRight', 'danger', 'general'],
    ['ArrowLeft', 'general', 'danger'],
    ['ArrowDown', 'general', 'backend'],
    ['Home', 'danger', 'general'],
    ['End', 'general', 'danger'],
  ])('%s from %s opens and focuses %s', async (key, from, to) => {
    const wrapper = mountTabs(from)
    const index = TABS.findIndex((t) => t.id === from)
    await wrapper.findAll('[role="tab"]')[index].trigger('keydown', { key })
    await wrapper.vm.$nextTick()
    expect(wrapper.emitted('update:modelValue')).toEqual([[to]])
    const target = wrapper.get(`#settings-tab-${to}`)
    expect(document.activeElement).toBe(target.element)
    expect(target.attributes('tabindex')).toBe('0')
    wrapper.unmount()
  })

  it('leaves other keys alone', async () => {
    const wrapper = mountTabs()
    await wrapper.findAll('[role="tab"]')[1].trigger('keydown', { key: 'Enter' })
    expect(wrapper.emitted('update:modelValue')).toBeUndefined()
    wrapper.unmount()
  })
})
