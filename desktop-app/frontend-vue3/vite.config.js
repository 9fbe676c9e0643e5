import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// Relative asset paths: the desktop program serves dist/ from wherever it carries it.
export default defineConfig({
  base: './',
  plugins: [vue()],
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
