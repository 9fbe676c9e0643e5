import { describe, expect, it } from 'vitest'
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'

// Pages load their style sheets lazily, so a class that two sheets both
// define would look the way whichever sheet came last says: the same page
// could change with the order the user opened the pages in. Each class
// therefore has its rules in one sheet only; a page that needs it otherwise
// says so under its own root class (".ls-device-page .ls-panel").

const dir = import.meta.dirname
const sheets = readdirSync(dir).filter((name) => name.endsWith('.css')).sort()

/** The classes a sheet defines: the leading class of each selector, at the top level or inside an at-rule. */
function definedClasses(css) {
  const classes = new Set()
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '')
  for (const [, prelude] of text.matchAll(/([^{};]+)\{/g)) {
    if (prelude.trim().startsWith('@')) continue
    for (const selector of prelude.split(',')) {
      const match = /^\.(-?[_a-zA-Z][\w-]*)/.exec(selector.trim())
      if (match) classes.add(match[1])
    }
  }
  return classes
}

describe('style sheets', () => {
  it('reads the leading class of every selector, in media queries too, and nothing else', () => {
    const css = `
      /* .ls-comment { } */
      :root { --x: 1px; }
      .ls-a, .ls-b.is-on::after { color: red; }
      .ls-page .ls-inner > .ls-deeper { margin: 0; }
      button, .ls-c:hover { cursor: pointer; }
      @media (max-width: 980px) { .ls-d { display: none; } }
    `
    expect([...definedClasses(css)].sort()).toEqual(['ls-a', 'ls-b', 'ls-c', 'ls-d', 'ls-page'])
  })

  it('define each class in one sheet only', () => {
    const owners = new Map()
    for (const sheet of sheets) {
      const classes = definedClasses(readFileSync(join(dir, sheet), 'utf8'))
      expect(classes.size, `${sheet} defines no class`).toBeGreaterThan(0)
      for (const name of classes) owners.set(name, [...(owners.get(name) ?? []), sheet])
    }
    const shared = [...owners].filter(([, files]) => files.length > 1).map(([name, files]) => `.${name}: ${files.join(', ')}`)
    expect(sheets.length).toBeGreaterThan(1)
    expect(shared).toEqual([])
  })
})
