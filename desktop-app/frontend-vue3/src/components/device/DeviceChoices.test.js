import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import DeviceChoices from './DeviceChoices.vue'

const choices = (n) =>
  Array.from({ length: n }, (_, i) => ({
    serial: `10.0.0.${i}:5555`,
    name: `Watch ${i + 1}`,
    meta: '手表 · device',
    selected: i === 3,
  }))

let wrapper
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
})

function mountList(n) {
  wrapper = mount(DeviceChoices, { props: { choices: choices(n) }, attachTo: document.body })
  return wrapper
}

const focusedPlace = () => document.activeElement?.closest('[role="listitem"]')?.getAttribute('aria-posinset')

describe('device choices', () => {
  it('draws every device of a short list, each telling its place', () => {
    const list = mountList(100)
    const items = list.findAll('[role="listitem"]')
    expect(items).toHaveLength(100)
    expect(items[0].attributes()).toMatchObject({ 'aria-setsize': '100', 'aria-posinset': '1' })
    expect(list.findAll('[data-test="device-choice"]')[3].attributes('aria-pressed')).toBe('true')
    expect(list.classes()).not.toContain('is-windowed')
  })

  it('draws only the rows in view of a thousand devices', () => {
    const list = mountList(1000)
    expect(list.classes()).toContain('is-windowed')
    const nodes = list.element.querySelectorAll('*').length
    expect(nodes).toBeLessThan(200)
    const items = list.findAll('[role="listitem"]')
    expect(items.length).toBeGreaterThan(4)
    expect(items[0].attributes()).toMatchObject({ 'aria-setsize': '1000', 'aria-posinset': '1' })
    // A scrolled list draws the rows it shows, in order.
    list.element.scrollTop = 92 * 500
    list.element.dispatchEvent(new Event('scroll'))
    return nextTick().then(() => {
      const places = list.findAll('[role="listitem"]').map((item) => Number(item.attributes('aria-posinset')))
      expect(places[0]).toBeGreaterThan(480)
      expect(places[0]).toBeLessThanOrEqual(501)
      expect(places).toEqual([...places].sort((a, b) => a - b))
      expect(list.element.querySelectorAll('*').length).toBeLessThan(200)
    })
  })

  it('walks a long list by keyboard in its own order, past what is drawn', async () => {
    const list = mountList(1000)
    const last = list.findAll('[data-test="device-choice"]').at(-1)
    const lastPlace = Number(last.element.closest('[role="listitem"]').getAttribute('aria-posinset'))
    last.element.focus()
    await last.trigger('keydown', { key: 'ArrowDown' })
    await nextTick()
    expect(focusedPlace()).toBe(String(lastPlace + 1))
    await list.find(':focus').trigger('keydown', { key: 'Tab' })
    await nextTick()
    expect(focusedPlace()).toBe(String(lastPlace + 2))
    await list.find(':focus').trigger('keydown', { key: 'End' })
    await nextTick()
    expect(focusedPlace()).toBe('1000')
    expect(document.activeElement.textContent).toContain('Watch 1000')
    await list.find(':focus').trigger('keydown', { key: 'Tab', shiftKey: true })
    await nextTick()
    expect(focusedPlace()).toBe('999')
    await list.find(':focus').trigger('keydown', { key: 'Home' })
    await nextTick()
    expect(focusedPlace()).toBe('1')
  })

  it('asks for the device clicked', async () => {
    const list = mountList(1000)
    await list.findAll('[data-test="device-choice"]')[2].trigger('click')
    expect(list.emitted('select')).toEqual([['10.0.0.2:5555']])
  })
})
