// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { build } from 'vite'
import { fileURLToPath } from 'node:url'

const root = fileURLToPath(new URL('..', import.meta.url))

// What the page loads first: the install wizard comes with the application,
// every other page and the development samples come only when needed.
describe('bundle', () => {
  it('keeps the other pages and the sample answers out of the first chunk', async () => {
    const result = await build({ root, logLevel: 'silent', build: { write: false } })
    const chunks = (Array.isArray(result) ? result[0] : result).output.filter((o) => o.type === 'chunk')
    const entry = chunks.find((c) => c.isEntry)
    const inEntry = (file) => entry.moduleIds.some((id) => id.endsWith(file))
    expect(inEntry('src/pages/InstallPage.vue')).toBe(true)
    for (const file of ['src/pages/WatchPage.vue', 'src/pages/LogsPage.vue', 'src/pages/SettingsPage.vue', 'src/data/fallbackHandlers.js']) {
      expect(inEntry(file), file).toBe(false)
      expect(chunks.some((c) => !c.isEntry && c.moduleIds.some((id) => id.endsWith(file))), file).toBe(true)
    }
  }, 60000)
})
