import { createServer, defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'

const root = fileURLToPath(new URL('.', import.meta.url))

// Puts the first page's markup (src/firstFrame.js, rendered once per build)
// into the built index.html, with the addresses of the built assets in it.
function firstFrame() {
  return {
    name: 'larkspindle-first-frame',
    apply: 'build',
    generateBundle: {
      order: 'post',
      async handler(_options, bundle) {
        const page = bundle['index.html']
        if (!page || page.type !== 'asset') return
        const server = await createServer({
          root,
          configFile: false,
          plugins: [vue()],
          logLevel: 'error',
          appType: 'custom',
          server: { middlewareMode: true, hmr: false, ws: false },
          optimizeDeps: { noDiscovery: true, include: [] },
        })
        let markup
        try {
          markup = await (await server.ssrLoadModule('/src/firstFrame.js')).renderFirstFrame()
        } finally {
          await server.close()
        }
        // Assets imported by the components: the source address the render
        // gave them becomes the built file's.
        for (const file of Object.values(bundle)) {
          if (file.type !== 'asset') continue
          for (const source of file.originalFileNames ?? []) markup = markup.replaceAll(`/${source}`, `./${file.fileName}`)
        }
        const html = String(page.source)
        if (!html.includes('<div id="app"></div>')) throw new Error('index.html has no empty #app to fill')
        page.source = html.replace('<div id="app"></div>', `<div id="app">${markup}</div>`)
      },
    },
  }
}

// Relative asset paths: the desktop program serves dist/ from wherever it carries it.
export default defineConfig({
  base: './',
  plugins: [vue(), firstFrame()],
  // The client of the bound methods (src/services/api.js) is built from the
  // program's own table, one level up.
  server: { fs: { allow: ['.', '../bound_methods.json'] } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Never inline assets as data: URLs; the program's content policy allows only 'self'.
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.js'],
  },
})
