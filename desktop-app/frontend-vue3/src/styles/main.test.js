import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'

// The style sheet in a document of its own, so that the computed values show
// what each theme and platform gives.
const root = document.documentElement
let style
let bar

beforeAll(() => {
  style = document.createElement('style')
  style.textContent = readFileSync(join(import.meta.dirname, 'main.css'), 'utf8')
  document.head.appendChild(style)
  bar = document.createElement('header')
  bar.className = 'ls-topbar'
  document.body.appendChild(bar)
})

afterAll(() => {
  style.remove()
  bar.remove()
  root.removeAttribute('data-theme')
  root.removeAttribute('data-platform')
})

function variables(...names) {
  const computed = getComputedStyle(root)
  return Object.fromEntries(names.map((name) => [name, computed.getPropertyValue(name).trim()]))
}

describe('style sheet', () => {
  it.each([
    [null, { '--bg': '#050c14', '--text': '#edf4ff', '--accent': '#1e90ff' }],
    ['dark', { '--bg': '#050c14', '--text': '#edf4ff', '--accent': '#1e90ff' }],
    ['light', { '--bg': '#f4f7fb', '--text': '#122033', '--accent': '#2563eb' }],
  ])('gives the theme %j its colours', (theme, expected) => {
    if (theme) root.setAttribute('data-theme', theme)
    else root.removeAttribute('data-theme')
    expect(variables('--bg', '--text', '--accent')).toEqual(expected)
    expect(variables('--sidebar-width', '--topbar-height')).toEqual({ '--sidebar-width': '172px', '--topbar-height': '52px' })
  })

  it.each([
    ['', '0px'],
    ['linux', '0px'],
    ['darwin', '74px'],
  ])('on the platform %j keeps %s clear for the window buttons', (platform, clearance) => {
    root.setAttribute('data-platform', platform)
    expect(variables('--traffic-lights-clearance')['--traffic-lights-clearance']).toBe(clearance)
    expect(getComputedStyle(bar).paddingLeft).toBe(`calc(16px + ${clearance})`)
  })
})
