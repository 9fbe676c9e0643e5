// The wizard's network choice kept in browser storage: the local service's
// network mode and form with the wizard's address entries. It belongs to the
// installer store, which hands in its state.

import { createInstallConfigEntries, suggestedLanURL } from './install.js'
import { readInstallNetwork, writeInstallNetwork } from './storage.js'

/**
 * @param {{ storage: any, service: any, installer: any }} deps
 */
export function createInstallNetwork({ storage, service, installer }) {
  const { state } = installer

  /** Saves the network choice with the address entries. */
  function saveInstallNetwork() {
    const network = service.state
    writeInstallNetwork(storage, {
      networkMode: network.networkMode,
      networkForm: network.networkForm,
      configEntries: state.wizard.configEntries,
    })
  }

  /** The saved network choice and address entries over the current ones (start-up). */
  function mergeSavedInstallNetwork() {
    const saved = readInstallNetwork(storage, state.wizard.configEntries)
    if (!saved) return
    service.applySavedNetwork(saved)
    Object.assign(state.wizard.configEntries, saved.configEntries)
  }

  /** "实验性托管隧道" off: the managed-tunnel entry is off and out of sight (and of every request). */
  function hideManagedTunnelEntry() {
    const tunnel = state.wizard.configEntries.tunnel
    if (tunnel?.enabled) {
      tunnel.enabled = false
      saveInstallNetwork()
    }
  }

  /** The revoked tunnel's domain is gone; its entry waits for a new code. */
  function forgetRedeemedTunnel() {
    const tunnel = state.wizard.configEntries.tunnel
    if (!tunnel) return
    Object.assign(tunnel, createInstallConfigEntries(service.state.snapshot).tunnel, { enabled: tunnel.enabled })
    saveInstallNetwork()
  }

  /** The network choice and address entries as at the first start ("重置 Desktop 配置"); nothing is stored. */
  function resetInstallNetwork() {
    service.resetNetworkChoice()
    const snapshot = service.state.snapshot
    state.wizard.suggestedLanURL = suggestedLanURL(snapshot)
    state.wizard.configEntries = createInstallConfigEntries(snapshot)
  }

  return { saveInstallNetwork, mergeSavedInstallNetwork, hideManagedTunnelEntry, forgetRedeemedTunnel, resetInstallNetwork }
}
