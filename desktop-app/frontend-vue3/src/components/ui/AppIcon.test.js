import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import AppIcon from './AppIcon.vue'
import { iconNames } from './icons.js'

const ALL_NAMES = [
  'Anchor', 'Bell', 'Check', 'Circle', 'ChevronDown', 'Cloud', 'Copy', 'Cpu', 'Download', 'FileText',
  'FolderOpen', 'Globe2', 'Link2', 'Monitor', 'Moon', 'PackageCheck', 'Play', 'RefreshCw', 'Server',
  'Settings', 'ShieldCheck', 'Sun', 'Terminal', 'Trash2', 'Wand2', 'Watch', 'X',
]

// The drawing itself, without the size and class attributes.
function drawing(name) {
  return mount(AppIcon, { props: { name } }).find('svg').element.innerHTML
}

describe('AppIcon', () => {
  it('carries exactly the 27 names, each with a drawing of its own', () => {
    expect([...iconNames].sort()).toEqual([...ALL_NAMES].sort())
    const drawings = new Map(ALL_NAMES.map((name) => [name, drawing(name)]))
    expect(new Set(drawings.values()).size).toBe(27)
  })

  it.each(['Unknown', '', 'circle', 'AlertTriangle', 'constructor', 'toString'])(
    'draws a circle for the name %j',
    (name) => {
      expect(drawing(name)).toBe(drawing('Circle'))
    },
  )

  it('is 17 pixels with stroke width 2 unless told, and hidden from assistive technology', () => {
    const plain = mount(AppIcon, { props: { name: 'Bell' } }).find('svg')
    expect(plain.attributes()).toMatchObject({ width: '17', height: '17', 'stroke-width': '2', 'aria-hidden': 'true' })

    const sized = mount(AppIcon, { props: { name: 'Bell', size: 24 } }).find('svg')
    expect(sized.attributes()).toMatchObject({ width: '24', height: '24', 'stroke-width': '2' })
  })
})
