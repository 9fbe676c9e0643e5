import { afterEach, describe, expect, it } from 'vitest'
import { createApp, nextTick } from 'vue'
import App from './App.vue'
import { renderFirstFrame } from './firstFrame.js'
import { appStoreKey, createAppStore } from './stores/app.js'

// The application as it mounts over the first frame in the window: no
// answer of the program has come in yet.
function mountedMarkup(theme) {
  const never = () => new Promise(() => {})
  const store = createAppStore({
    bridge: { invoke: never, onRuntimeEvent: () => {}, copy: never, toggleWindowMaximise: never },
    storage: { getItem: (key) => (key === 'larkspindle-theme' ? theme : null), setItem: () => {} },
    location: { search: '', hash: '' },
    visibility: { hidden: () => false, onChange: () => {} },
  })
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp(App)
  app.provide(appStoreKey, store)
  app.mount(el)
  return { el, app }
}

// Markup without the render's comments.
const plain = (html) => html.replace(/<!--[\s\S]*?-->/g, '')

let mounted = null
afterEach(() => {
  mounted?.app.unmount()
  mounted?.el.remove()
  mounted = null
  document.documentElement.removeAttribute('data-theme')
})

describe('first frame', () => {
  it('is the page the application draws on mounting, answering nothing until it runs', async () => {
    const frame = await renderFirstFrame()
    const doc = document.createElement('div')
    doc.innerHTML = frame
    const root = doc.firstElementChild
    expect(root.classList.contains('ls-app')).toBe(true)
    expect(root.hasAttribute('inert')).toBe(true)
    // The first page: the install wizard's stage tabs and its buttons.
    expect(root.querySelectorAll('.ls-stage-tab').length).toBeGreaterThan(0)
    expect(root.querySelectorAll('button').length).toBeGreaterThan(3)

    for (const theme of ['dark', 'light']) {
      mounted = mountedMarkup(theme)
      await nextTick()
      // The static copy shows the theme's icon of the theme switch by its class.
      const copy = doc.cloneNode(true).firstElementChild
      copy.removeAttribute('inert')
      for (const icon of copy.querySelectorAll(theme === 'light' ? '.ls-only-dark' : '.ls-only-light')) icon.remove()
      for (const icon of copy.querySelectorAll('.ls-only-dark, .ls-only-light')) {
        icon.setAttribute('class', icon.getAttribute('class').replace(/ ls-only-(dark|light)$/, ''))
      }
      // Its label (read out, not drawn) is the dark theme's until the application runs.
      const live = mounted.el.querySelector('[data-test="theme"]')
      for (const name of ['title', 'aria-label']) {
        copy.querySelector('[data-test="theme"]').setAttribute(name, live.getAttribute(name))
      }
      expect(plain(copy.outerHTML), theme).toBe(plain(mounted.el.innerHTML))
      mounted.app.unmount()
      mounted.el.remove()
      mounted = null
    }
  })
})
