// The first frame's markup, rendered when the application is built (the
// build's plugin in vite.config.js puts it into index.html): the page as
// the application draws it before any answer of the program has come in,
// so that the window shows it at once, before the scripts have loaded.
// The application replaces it as it mounts; it is the same picture, and
// nothing in it answers a click until then (the copy is inert).
//
// The one part that differs by theme, the theme switch's icon, is given in
// both forms; the style sheet shows the one of the theme the document has
// (public/theme.js sets it before the first frame).

import { createSSRApp } from 'vue'
import { renderToString } from 'vue/server-renderer'
import App from './App.vue'
import { appStoreKey, createAppStore } from './stores/app.js'

// Nothing is ever answered, stored or shown: only the start of the page.
function quietStore(theme) {
  const never = () => new Promise(() => {})
  const store = createAppStore({
    bridge: { invoke: never, onRuntimeEvent: () => {}, copy: never, toggleWindowMaximise: never },
    storage: null,
    location: { search: '', hash: '' },
    visibility: { hidden: () => false, onChange: () => {} },
  })
  store.ui.state.theme = theme
  return store
}

async function render(theme) {
  const app = createSSRApp(App)
  app.provide(appStoreKey, quietStore(theme))
  return renderToString(app)
}

// The theme switch's icon: the first <svg ...>...</svg> after data-test="theme".
const THEME_ICON = /(data-test="theme"[^>]*>\s*(?:<!--[^>]*-->\s*)*)(<svg\b[^>]*\bclass=")([^"]*)("[\s\S]*?<\/svg>)/

export async function renderFirstFrame() {
  const dark = await render('dark')
  const light = (await render('light')).match(THEME_ICON)
  const markup = dark.replace(THEME_ICON, (_all, before, open, cls, rest) => {
    const darkIcon = `${open}${cls} ls-only-dark${rest}`
    const lightIcon = `${light[2]}${light[3]} ls-only-light${light[4]}`
    return `${before}${darkIcon}${lightIcon}`
  })
  if (markup === dark || !light) throw new Error('first frame: the theme switch was not found')
  // The copy answers nothing: the application is not running yet.
  if (!markup.startsWith('<div class="ls-app"')) throw new Error('first frame: unexpected root')
  return markup.replace('<div class="ls-app"', '<div class="ls-app" inert')
}
