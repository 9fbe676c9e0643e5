import { readFileSync, readdirSync } from 'node:fs'
import { dirname, join, relative } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import table from '../../../bound_methods.json'
import { api, boundMethods, createApi, isBoundMethod, pendingMethods } from './api.js'

const srcDir = dirname(dirname(fileURLToPath(import.meta.url)))

// The UI's own sources: everything under src/ but tests and test doubles.
function uiSources() {
  return readdirSync(srcDir, { recursive: true })
    .filter((name) => /\.(js|vue)$/.test(name))
    .filter((name) => !/\.test\.js$/.test(name) && !name.split(/[\\/]/).includes('testing'))
    .map((name) => ({ path: relative(srcDir, join(srcDir, name)).split('\\').join('/'), text: readFileSync(join(srcDir, name), 'utf8') }))
}

// The files that make up the call layer itself.
const CALL_LAYER = ['services/api.js', 'services/runtime.js', 'services/shellBridge.js']

function withoutComments(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:])\/\/.*$/gm, '$1')
}

/** Every `api.<Name>` a source uses, with the file it is in. */
function apiUses(sources) {
  const uses = []
  for (const { path, text } of sources) {
    if (path === 'services/api.js') continue
    for (const match of withoutComments(text).matchAll(/(?<![\w$.])api\.([A-Za-z_$][\w$]*)/g)) {
      // Import paths name the module, not a method.
      if (match[1] === 'js') continue
      uses.push({ path, name: match[1] })
    }
  }
  return uses
}

describe('the table of bound methods', () => {
  it('has one well-formed entry per name', () => {
    const names = table.map((entry) => entry.name)
    expect(new Set(names).size).toBe(names.length)
    for (const entry of table) {
      expect(entry.name, JSON.stringify(entry)).toMatch(/^[A-Z][A-Za-z0-9]*$/)
      expect(Array.isArray(entry.args), entry.name).toBe(true)
      expect(typeof entry.result, entry.name).toBe('string')
      expect(typeof entry.fails, entry.name).toBe('boolean')
      expect(typeof entry.built, entry.name).toBe('boolean')
    }
  })
})

describe('the client', () => {
  it('has exactly one function per method of the table', () => {
    expect(Object.keys(api).sort()).toEqual(table.map((entry) => entry.name).sort())
    expect(boundMethods).toEqual(table)
    expect(isBoundMethod('GetSnapshot')).toBe(true)
    expect(isBoundMethod('GetSnapshots')).toBe(false)
    expect(isBoundMethod('toString')).toBe(false)
  })

  it('calls the method of its name with the arguments in order and gives back its answer', async () => {
    const calls = []
    const client = createApi(async (method, ...args) => {
      calls.push([method, ...args])
      return { answered: method }
    })
    const request = { mode: 'lan', selectedIP: '10.1.1.5', port: '8787', endpoints: [] }
    await expect(client.BootstrapWatchOnDevice(request, 'serial-9')).resolves.toEqual({ answered: 'BootstrapWatchOnDevice' })
    await expect(client.GetSnapshot()).resolves.toEqual({ answered: 'GetSnapshot' })
    await client.SetAutoStartBackend(false)
    expect(calls).toEqual([['BootstrapWatchOnDevice', request, 'serial-9'], ['GetSnapshot'], ['SetAutoStartBackend', false]])
  })

  it('passes a failure on with its text', async () => {
    const client = createApi(async (method) => {
      throw new Error(`unknown method ${method}`)
    })
    await expect(client.GetInstallerStatus()).rejects.toThrow(/^unknown method GetInstallerStatus$/)
  })

  it.each([
    ['GetSnapshot', ['extra'], 'GetSnapshot takes 0 argument(s), got 1'],
    ['StartBackendWithRequest', [], 'StartBackendWithRequest takes 1 argument(s), got 0'],
    ['BootstrapWatchOnDevice', [{}], 'BootstrapWatchOnDevice takes 2 argument(s), got 1'],
  ])('refuses %s with the wrong number of arguments before calling', async (name, args, message) => {
    const calls = []
    const client = createApi(async (method) => calls.push(method))
    await expect(client[name](...args)).rejects.toThrow(message)
    expect(calls).toEqual([])
  })
})

describe('how the UI reaches the program', () => {
  const sources = uiSources()

  it('finds the sources it checks', () => {
    const paths = sources.map((source) => source.path)
    expect(paths).toContain('stores/service.js')
    expect(paths).toContain('components/layout/TopBar.vue')
    expect(paths).not.toContain('services/api.test.js')
  })

  it('calls only methods of the table', () => {
    const uses = apiUses(sources)
    expect(uses.length).toBeGreaterThan(10)
    const unknown = uses.filter((use) => !isBoundMethod(use.name)).map((use) => `${use.path}: api.${use.name}`)
    expect(unknown).toEqual([])
  })

  it('never calls the program by a name of its own outside the call layer', () => {
    const names = new RegExp(`['"\`](${table.map((entry) => entry.name).join('|')})['"\`]`)
    const offenders = []
    for (const { path, text } of sources) {
      if (CALL_LAYER.includes(path)) continue
      const code = withoutComments(text)
      if (/\binvoke\s*\(/.test(code)) offenders.push(`${path}: invoke(`)
      if (/import\s*{[^}]*\binvoke\b[^}]*}\s*from\s*['"][^'"]*runtime\.js['"]/.test(code)) {
        offenders.push(`${path}: imports invoke`)
      }
      const quoted = names.exec(code)
      if (quoted) offenders.push(`${path}: ${quoted[0]}`)
    }
    expect(offenders).toEqual([])
  })

  it('lists the pending methods the UI calls', () => {
    const used = [...new Set(apiUses(sources).map((use) => use.name))].sort()
    const pendingUsed = used.filter((name) => pendingMethods.includes(name))
    for (const name of pendingUsed) expect(table.find((entry) => entry.name === name).built).toBe(false)
    expect(pendingMethods).toEqual(table.filter((entry) => !entry.built).map((entry) => entry.name))
    console.log(
      `bound methods the UI calls: ${used.length}; pending in the program (${pendingUsed.length}): ${pendingUsed.join(', ')}`,
    )
  })
})
