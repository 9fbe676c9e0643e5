import { describe, expect, it } from 'vitest'
import { createFallbackHandlers } from './fallbackHandlers.js'
import { boundMethods } from '../services/api.js'

// Every bound method the UI calls: the program's table without the five the UI
// never calls. All but the tunnel and remote-configuration calls have a sample
// answer for development outside the desktop program. A method added to the
// table, or a sample added for a name the table lacks, fails here until both agree.
const NEVER_CALLED_BY_UI = ['ListDeveloperRepositories', 'RestartBackend', 'RunADBConnect', 'RunADBPair', 'VerifyWatchStatus']
const UI_METHODS = boundMethods.map((entry) => entry.name).filter((name) => !NEVER_CALLED_BY_UI.includes(name))
const WITHOUT_SAMPLE = ['RedeemManagedTunnelCode', 'RedeemDeveloperTunnelCode', 'SubmitRemoteWatchBootstrap']

describe('sample answers', () => {
  it('cover 54 of the 57 methods, all but the tunnel and remote-configuration calls', () => {
    expect(NEVER_CALLED_BY_UI.every((name) => boundMethods.some((entry) => entry.name === name))).toBe(true)
    expect(UI_METHODS).toHaveLength(57)
    const handlers = createFallbackHandlers()
    const expected = UI_METHODS.filter((m) => !WITHOUT_SAMPLE.includes(m)).sort()
    expect(Object.keys(handlers).sort()).toEqual(expected)
    expect(expected).toHaveLength(54)
  })

  it('answer with plain JSON data, like the program', () => {
    const handlers = createFallbackHandlers()
    const request = { mode: 'lan', selectedIP: '192.168.1.20', port: '18787', deviceName: 'watch', endpoints: [] }
    for (const [method, handler] of Object.entries(handlers)) {
      const answer = handler(request, '192.168.1.31:5555')
      expect(answer, method).not.toBeInstanceOf(Promise)
      const text = JSON.stringify(answer === undefined ? null : answer)
      expect(typeof text, method).toBe('string')
    }
  })

  it('keep what the settings calls saved', () => {
    const handlers = createFallbackHandlers()
    expect(handlers.SetAutoStartBackend(false).autoStartBackend).toBe(false)
    expect(handlers.SetFloatingWidgetEnabled(false).floatingWidgetEnabled).toBe(false)
    const settings = handlers.GetDesktopSettings()
    expect(settings.autoStartBackend).toBe(false)
    expect(settings.floatingWidgetEnabled).toBe(false)
    expect(handlers.GetFloatingWidgetStatus().enabled).toBe(false)
    expect(createFallbackHandlers().GetDesktopSettings().autoStartBackend).toBe(true)
  })
})
