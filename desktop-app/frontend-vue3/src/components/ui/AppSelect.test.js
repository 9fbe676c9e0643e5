import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import AppSelect from './AppSelect.vue'

const OPTIONS = [
  { label: '局域网', value: 'lan' },
  { label: '公网地址', value: 'public' },
  { label: '托管隧道', value: 'tunnel', disabled: true },
]

const mounted = []

function mountSelect(props = {}) {
  const wrapper = mount(AppSelect, {
    props: { modelValue: 'lan', options: OPTIONS, ...props },
    attachTo: document.body,
  })
  mounted.push(wrapper)
  return wrapper
}

async function openList(wrapper) {
  await wrapper.get('.ls-select-trigger').trigger('click')
  expect(wrapper.find('[role="listbox"]').exists()).toBe(true)
}

function optionTexts(wrapper) {
  return wrapper.findAll('[role="option"]').map((option) => option.text())
}

afterEach(() => {
  while (mounted.length) mounted.pop().unmount()
})

describe('AppSelect', () => {
  it('shows the selected label, a check at the selected option, the placeholder when nothing matches', async () => {
    const wrapper = mountSelect({ modelValue: 'public', placeholder: '请选择' })
    expect(wrapper.get('.ls-select-value').text()).toBe('公网地址')
    expect(wrapper.get('.ls-select-trigger').attributes('aria-label')).toBe('选择')

    await openList(wrapper)
    const selected = wrapper.findAll('[role="option"]').filter((option) => option.attributes('aria-selected') === 'true')
    expect(selected.map((option) => option.text())).toEqual(['公网地址'])
    expect(selected[0].find('svg').exists()).toBe(true)

    await wrapper.setProps({ modelValue: 'nothing' })
    expect(wrapper.get('.ls-select-value').text()).toBe('请选择')
  })

  it('takes options as lists of label, value and disabled', async () => {
    const wrapper = mountSelect({
      modelValue: 2,
      options: [
        ['一', 1],
        ['二', 2],
        ['三', 3, true],
      ],
    })
    expect(wrapper.get('.ls-select-value').text()).toBe('二')
    await openList(wrapper)
    expect(optionTexts(wrapper)).toEqual(['一', '二', '三'])
    await wrapper.findAll('[role="option"]')[2].trigger('click')
    expect(wrapper.emitted('update:modelValue')).toBeUndefined()
    await wrapper.findAll('[role="option"]')[0].trigger('click')
    expect(wrapper.emitted('update:modelValue')).toEqual([[1]])
  })

  it('emits an enabled option and closes', async () => {
    const wrapper = mountSelect()
    await openList(wrapper)
    await wrapper.findAll('[role="option"]')[1].trigger('click')
    expect(wrapper.emitted('update:modelValue')).toEqual([['public']])
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false)
  })

  it('does nothing when a disabled option is chosen, by pointer or by key', async () => {
    const wrapper = mountSelect()
    await openList(wrapper)
    const disabled = wrapper.findAll('[role="option"]')[2]
    expect(disabled.attributes('aria-disabled')).toBe('true')
    await disabled.trigger('click')
    await disabled.trigger('keydown', { key: 'Enter' })
    expect(wrapper.emitted('update:modelValue')).toBeUndefined()
    expect(wrapper.find('[role="listbox"]').exists()).toBe(true)
  })

  it.each([
    ['the Escape key', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))],
    ['a pointer press outside', () => document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }))],
    ['becoming disabled', (wrapper) => wrapper.setProps({ disabled: true })],
  ])('closes on %s', async (_, act) => {
    const wrapper = mountSelect()
    await openList(wrapper)
    await act(wrapper)
    await wrapper.vm.$nextTick()
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false)
    expect(wrapper.emitted('update:modelValue')).toBeUndefined()
  })

  it('stays open on other keys and on a press inside its list', async () => {
    const wrapper = mountSelect()
    await openList(wrapper)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }))
    wrapper.get('[role="listbox"]').element.dispatchEvent(new Event('pointerdown', { bubbles: true }))
    await wrapper.vm.$nextTick()
    expect(wrapper.find('[role="listbox"]').exists()).toBe(true)
  })

  it.each([
    ['choosing by key', (option) => option.trigger('keydown', { key: 'Enter' })],
    ['the Escape key', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))],
  ])('gives the focus back to its button after %s in the list', async (_, act) => {
    const wrapper = mountSelect()
    await openList(wrapper)
    const option = wrapper.findAll('[role="option"]')[1]
    option.element.focus()
    expect(document.activeElement).toBe(option.element)
    await act(option)
    await wrapper.vm.$nextTick()
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false)
    expect(document.activeElement).toBe(wrapper.get('.ls-select-trigger').element)
  })

  it('does not open while disabled', async () => {
    const wrapper = mountSelect({ disabled: true })
    await wrapper.get('.ls-select-trigger').trigger('click')
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false)
  })

  it('leaves no listener on the document after closing or unmounting', async () => {
    const added = vi.spyOn(document, 'addEventListener')
    const removed = vi.spyOn(document, 'removeEventListener')
    try {
      const wrapper = mountSelect()
      await openList(wrapper)
      await wrapper.findAll('[role="option"]')[0].trigger('click')
      await openList(wrapper)
      wrapper.unmount()
      mounted.pop()
      const own = (calls) => calls.filter(([type]) => type === 'keydown' || type === 'pointerdown')
      expect(own(added.mock.calls).length).toBe(4)
      // Every listener added was removed again, the same function for the same event, as often.
      const pairs = (calls) => own(calls).map(([type, fn]) => [type, fn])
      expect(pairs(removed.mock.calls)).toEqual(pairs(added.mock.calls))
    } finally {
      added.mockRestore()
      removed.mockRestore()
    }
  })

  it('shows option labels as text, never as markup', async () => {
    const wrapper = mountSelect({ options: [{ label: '<img src=x onerror=alert(1)>', value: 'lan' }] })
    expect(wrapper.get('.ls-select-value').text()).toBe('<img src=x onerror=alert(1)>')
    await openList(wrapper)
    expect(wrapper.find('img').exists()).toBe(false)
  })
})
