import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import AppButton from './AppButton.vue'

describe('AppButton', () => {
  it('is a secondary button unless told, passing clicks and attributes through', async () => {
    const wrapper = mount(AppButton, { slots: { default: '保存' }, attrs: { title: '保存设置' } })
    const button = wrapper.get('button')
    expect(button.classes()).toEqual(expect.arrayContaining(['ls-button', 'tone-secondary']))
    expect(button.attributes('type')).toBe('button')
    expect(button.attributes('title')).toBe('保存设置')
    await button.trigger('click')
    expect(wrapper.emitted('click')).toHaveLength(1)
  })

  it.each([
    [{ tone: 'primary', block: true }, ['tone-primary', 'is-block']],
    [{ tone: 'danger', small: true, iconOnly: true }, ['tone-danger', 'is-small', 'is-icon-only']],
  ])('marks its tone and flags %o', (props, classes) => {
    expect(mount(AppButton, { props }).get('button').classes()).toEqual(expect.arrayContaining(classes))
  })

  it.each([
    [{ icon: 'Copy' }, '16'],
    [{ icon: 'Copy', small: true }, '14'],
  ])('draws its icon at the size for %o', (props, size) => {
    expect(mount(AppButton, { props }).get('svg').attributes('width')).toBe(size)
  })

  it('spins its icon and is marked busy while loading, and only then', async () => {
    const wrapper = mount(AppButton, { props: { icon: 'RefreshCw', loading: true } })
    expect(wrapper.get('button').attributes('aria-busy')).toBe('true')
    expect(wrapper.get('svg').classes()).toContain('is-spinning')

    await wrapper.setProps({ loading: false })
    expect(wrapper.get('button').attributes('aria-busy')).toBeUndefined()
    expect(wrapper.get('svg').classes()).not.toContain('is-spinning')
  })

  it('shows the tip "已复制" while copied', async () => {
    const wrapper = mount(AppButton, { props: { icon: 'Copy' }, slots: { default: '复制' } })
    expect(wrapper.text()).toBe('复制')
    await wrapper.setProps({ copied: true })
    expect(wrapper.get('.ls-button-tip').text()).toBe('已复制')
  })
})
