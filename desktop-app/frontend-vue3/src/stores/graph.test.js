import { describe, expect, it } from 'vitest'
import { flowFactories, storeFactories } from './app.js'
import { createDeveloperRun } from './developerRun.js'
import { createDeveloperWatchActions } from './developerWatch.js'
import { createInstallNetwork } from './installNetwork.js'
import { createWatchActions } from './watchActions.js'
import { createDeviceSteps } from './wizardDevice.js'
import { createWizardSteps } from './wizardSteps.js'

// What the root hands in besides the stores and the flows.
const SERVICES = ['api', 'clock', 'storage', 'shell', 'onRuntimeEvent', 'pageLocation', 'visibility']

// The parts a store builds itself from, with the names only a part takes
// (the owner's inside and the wizard's step helpers).
const PARTS = {
  installer: { factories: [createWizardSteps, createDeviceSteps, createWatchActions, createInstallNetwork], own: ['steps', 'exclusive'] },
  developer: { factories: [createDeveloperRun, createDeveloperWatchActions], own: [] },
}

/** The names a factory takes: the keys of its one destructured parameter. */
function parameterNames(factory) {
  const match = /^(?:async\s+)?function\s*[\w$]*\s*\(\s*\{([^}]*)\}/.exec(factory.toString())
  if (!match) throw new Error(`${factory.name} takes no destructured parameter`)
  return match[1]
    .split(',')
    .map((part) => part.split(/[:=]/)[0].trim())
    .filter(Boolean)
}

/** One cycle of the graph (node -> names it takes) as a path, or null. */
function findCycle(graph) {
  const state = {}
  const path = []
  function visit(node) {
    if (state[node] === 'done') return null
    if (state[node] === 'open') return [...path.slice(path.indexOf(node)), node]
    state[node] = 'open'
    path.push(node)
    for (const next of graph[node] ?? []) {
      const cycle = visit(next)
      if (cycle) return cycle
    }
    path.pop()
    state[node] = 'done'
    return null
  }
  for (const node of Object.keys(graph)) {
    const cycle = visit(node)
    if (cycle) return cycle
  }
  return null
}

function dependencyGraph(factories) {
  const names = Object.keys(factories)
  return Object.fromEntries(
    names.map((name) => [name, parameterNames(factories[name]).filter((dep) => names.includes(dep))]),
  )
}

describe('the stores and flows name what they use', () => {
  const all = { ...storeFactories, ...flowFactories }
  const graph = dependencyGraph(all)

  it('finds a cycle where there is one', () => {
    const cases = [
      [{ a: ['b'], b: ['a'] }, ['a', 'b', 'a']],
      [{ a: ['b'], b: ['c'], c: ['b'] }, ['b', 'c', 'b']],
      [{ a: ['a'] }, ['a', 'a']],
      [{ a: ['b', 'c'], b: ['c'], c: [] }, null],
    ]
    for (const [input, cycle] of cases) expect(findCycle(input)).toEqual(cycle)
  })

  it('has no cycle', () => {
    expect(findCycle(graph)).toBeNull()
  })

  it('takes only stores, flows and the root services', () => {
    const unknown = Object.entries(all).flatMap(([name, factory]) =>
      parameterNames(factory)
        .filter((dep) => !(dep in all) && !SERVICES.includes(dep))
        .map((dep) => `${name}: ${dep}`),
    )
    expect(unknown).toEqual([])
  })

  it('lists the stores bottom-up: each takes only stores listed before it', () => {
    const order = Object.keys(storeFactories)
    const upward = order.flatMap((name, at) =>
      graph[name].filter((dep) => order.indexOf(dep) >= at).map((dep) => `${name}: ${dep}`),
    )
    expect(upward).toEqual([])
  })

  it('builds a store only over stores, never over a flow', () => {
    const flowsTaken = Object.keys(storeFactories).flatMap((name) =>
      graph[name].filter((dep) => dep in flowFactories).map((dep) => `${name}: ${dep}`),
    )
    expect(flowsTaken).toEqual([])
  })

  it('gives a store part nothing its store does not take', () => {
    const extra = Object.entries(PARTS).flatMap(([owner, { factories, own }]) => {
      const allowed = [owner, ...own, ...parameterNames(storeFactories[owner])]
      return factories.flatMap((part) =>
        parameterNames(part)
          .filter((dep) => !allowed.includes(dep))
          .map((dep) => `${part.name}: ${dep}`),
      )
    })
    expect(extra).toEqual([])
  })

  it('keeps the flows out of the stores\' modules (but the root)', () => {
    const sources = import.meta.glob(['./*.js', '!./*.test.js'], { query: '?raw', import: 'default', eager: true })
    const importing = Object.entries(sources)
      .filter(([, text]) => /from '\.\.\/flows\//.test(String(text)))
      .map(([path]) => path)
    expect(importing).toEqual(['./app.js'])
  })
})
