// The one client of the desktop program's bound methods: one function per
// method of the program's table (desktop-app/bound_methods.json), so a name
// here can never differ from the program's. The stores call the program only
// through these functions: api.GetSnapshot(), api.StartBackendWithRequest(request).
//
// Each function passes its arguments on in order and resolves with the
// method's JSON result; a method that fails rejects with its error text. A
// call with the wrong number of arguments is refused before it leaves the page.
//
// Its types are in api.d.ts, which the program writes from the same
// registration as the table: the records each method takes and answers with.

import table from '../../../bound_methods.json'
import { invoke as pageInvoke } from './runtime.js'

/** @typedef {import('./api').Api} Api */

/**
 * The table as the program has it: name, args, result, fails, built.
 * @type {readonly import('./api').BoundMethod[]}
 */
export const boundMethods = Object.freeze(
  table.map((entry) => Object.freeze({ ...entry, args: Object.freeze([...entry.args]) })),
)

/** Names of the methods the program does not build yet; it answers them "unknown method <name>". */
export const pendingMethods = Object.freeze(boundMethods.filter((entry) => !entry.built).map((entry) => entry.name))

export function isBoundMethod(name) {
  return boundMethods.some((entry) => entry.name === name)
}

/**
 * The client over a call function `call(method, ...args)` (the page's own
 * call layer by default; tests hand in a scripted one).
 * @param {import('./api').Call} [call]
 * @returns {Api}
 */
export function createApi(call = pageInvoke) {
  /** @type {Record<string, (...values: unknown[]) => Promise<unknown>>} */
  const api = {}
  for (const { name, args } of boundMethods) {
    api[name] = (...values) => {
      if (values.length !== args.length) {
        return Promise.reject(new Error(`${name} takes ${args.length} argument(s), got ${values.length}`))
      }
      return call(name, ...values)
    }
  }
  // One function per row of the table, which is written from the same
  // registration as the Api.
  return /** @type {Api} */ (/** @type {unknown} */ (Object.freeze(api)))
}

/**
 * The page's client.
 * @type {Api}
 */
export const api = createApi()
