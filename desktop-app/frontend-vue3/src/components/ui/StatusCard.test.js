import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import StatusCard from './StatusCard.vue'
import InfoTable from './InfoTable.vue'

describe('StatusCard', () => {
  it.each([
    [{ icon: 'Server', title: '本机服务', value: '运行中', meta: '127.0.0.1:8787' }, 'tone-blue'],
    [{ icon: 'Watch', title: '手表', value: '已连接', meta: '', tone: 'green' }, 'tone-green'],
  ])('shows icon, title, value and line in its tone (%o)', (card, tone) => {
    const wrapper = mount(StatusCard, { props: { card } })
    expect(wrapper.classes()).toContain(tone)
    expect(wrapper.find('svg').exists()).toBe(true)
    expect(wrapper.get('.ls-status-card-title').text()).toBe(card.title)
    expect(wrapper.get('.ls-status-card-value').text()).toBe(card.value)
    expect(wrapper.find('.ls-status-card-meta').exists()).toBe(Boolean(card.meta))
  })
})

describe('InfoTable', () => {
  it('shows each label and value pair as text, in order', () => {
    const rows = [
      { label: '监听地址', value: '0.0.0.0:8787' },
      { label: '消息', value: '<b>not bold</b>' },
    ]
    const wrapper = mount(InfoTable, { props: { rows, compact: true } })
    expect(wrapper.classes()).toContain('is-compact')
    const pairs = wrapper.findAll('.ls-info-row').map((row) => [row.get('dt').text(), row.get('dd').text()])
    expect(pairs).toEqual(rows.map((row) => [row.label, row.value]))
    expect(wrapper.find('b').exists()).toBe(false)
  })
})
