import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import SideNav from './SideNav.vue'
import { appStoreKey } from '../../stores/app.js'
import { createFakeStore } from '../testing/fakeStore.js'

describe('SideNav', () => {
  it('shows the four pages in order with their icons, marks the current one and sets the page on click', async () => {
    const store = createFakeStore({ currentPage: 'watch' })
    const wrapper = mount(SideNav, { global: { provide: { [appStoreKey]: store } } })
    const items = wrapper.findAll('.ls-nav-item')
    expect(items.map((item) => item.text())).toEqual(['安装向导', '手表设备', '日志与诊断', '设置'])
    expect(items.map((item) => item.get('svg').classes().find((name) => /^lucide-.*-icon$/.test(name)))).toEqual([
      'lucide-wand-sparkles-icon',
      'lucide-watch-icon',
      'lucide-file-text-icon',
      'lucide-settings-icon',
    ])
    expect(items.map((item) => item.attributes('aria-current') ?? '')).toEqual(['', 'page', '', ''])

    await items[2].trigger('click')
    expect(store.ui.setPage).toHaveBeenCalledWith('logs')
    expect(items.map((item) => item.classes().includes('is-active'))).toEqual([false, false, true, false])
  })
})
