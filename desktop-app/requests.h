#pragma once

// Records the page sends to the application object and the combined status
// picture it receives, with their JSON forms (keys as the page uses them,
// members in declaration order).

#include <cstdint>
#include <string>
#include <vector>

#include "desktop-app/internal/backend/records.h"
#include "desktop-app/internal/codex/detector.h"
#include "desktop-app/internal/network/network.h"
#include "desktop-app/internal/tunnel/status.h"
#include "internal/base/json.h"

namespace larkspindle::desktop {

// One entry point of the watch for its bootstrap.
struct BootstrapEndpointRequest {
  std::string ID;        // "id"
  std::string Label;     // "label"
  std::string URL;       // "url"
  int64_t Priority = 0;  // "priority"

  bool operator==(const BootstrapEndpointRequest&) const = default;
};

// What the page asks of the regular local service: the access mode and what
// it needs.
struct BackendRequest {
  std::string Mode;           // "mode": "lan", "public" or "tunnel" as the page sends it
  std::string SelectedIP;     // "selectedIP": blank means the recommended address
  bool BindAll = false;       // "bindAll": carried, never read
  std::string Port;           // "port"
  std::string CustomURL;      // "customURL"
  std::string TunnelCode;     // "tunnelCode": carried, never read
  std::string DeviceName;     // "deviceName"
  std::string PublicBaseURL;  // "publicBaseURL": replaces the computed public base URL when not blank
  std::vector<BootstrapEndpointRequest> Endpoints;  // "endpoints", omitted when empty

  bool operator==(const BackendRequest&) const = default;
};

base::Json ToJson(const BootstrapEndpointRequest& e);
base::Json ToJson(const BackendRequest& r);
// Reads a request from the members of a JSON object: missing keys are zero,
// unknown keys ignored, a wrong type is the reader's error.
void ReadBackendRequest(base::JsonObjectReader& reader, BackendRequest& out);

struct SystemSnapshot {
  std::string Platform;          // "platform"
  std::string Architecture;      // "architecture"
  std::string ToolchainVersion;  // "<toolchain>Version", see ToolchainVersionKey
  std::string DesktopConfigDir;  // "desktopConfigDir"
};

// One fixed card of the dashboard.
struct ActionCard {
  std::string ID;           // "id"
  std::string Title;        // "title"
  std::string Description;  // "description"
  bool Primary = false;     // "primary"

  bool operator==(const ActionCard&) const = default;
};

// The dashboard's combined picture.
struct Snapshot {
  std::string ProductVersion;        // "productVersion"
  SystemSnapshot System;             // "system"
  codex::Status Codex;               // "codex"
  backend::DesktopStatus Backend;    // "backend"
  tunnel::Status Tunnel;             // "tunnel"
  network::Mode AccessMode;          // "accessMode"
  network::Context NetworkContext;   // "networkContext"
  std::vector<ActionCard> Actions;   // "actions"
  std::string GeneratedAt;           // "generatedAt"
};

// The key of the toolchain field ("gccVersion", "clangVersion") and its text.
std::string ToolchainVersionKey();
std::string ToolchainVersionText();
// The machine facts as the product reports them.
SystemSnapshot CurrentSystemSnapshot();
// The four cards, only the first primary.
std::vector<ActionCard> DefaultActionCards();

base::Json ToJson(const SystemSnapshot& s);
base::Json ToJson(const ActionCard& c);
base::Json ToJson(const Snapshot& s);

}  // namespace larkspindle::desktop
