#pragma once

// Records the page sends to the application object and the combined status
// picture it receives, with their JSON forms (keys as the page uses them,
// members in declaration order).

#include <cstdint>
#include <string>
#include <vector>

#include "desktop-app/internal/backend/records.h"
#include "internal/codex/detector.h"
#include "desktop-app/internal/network/network.h"
#include "desktop-app/internal/tunnel/status.h"
#include "internal/base/json.h"

namespace larkspindle::desktop {

// One entry point of the watch for its bootstrap.
struct BootstrapEndpointRequest {
  std::string id;        // "id"
  std::string label;     // "label"
  std::string url;       // "url"
  int64_t Priority = 0;  // "priority"

  bool operator==(const BootstrapEndpointRequest&) const = default;
};

// What the page asks of the regular local service: the access mode and what
// it needs.
struct BackendRequest {
  std::string mode;           // "mode": "lan", "public" or "tunnel" as the page sends it
  std::string selected_ip;     // "selectedIP": blank means the recommended address
  bool bind_all = false;       // "bindAll": carried, never read
  std::string port;           // "port"
  std::string custom_url;      // "customURL"
  std::string tunnel_code;     // "tunnelCode": carried, never read
  std::string device_name;     // "deviceName"
  std::string public_base_url;  // "publicBaseURL": replaces the computed public base URL when not blank
  std::vector<BootstrapEndpointRequest> endpoints;  // "endpoints", omitted when empty

  bool operator==(const BackendRequest&) const = default;
};

base::Json ToJson(const BootstrapEndpointRequest& e);
base::Json ToJson(const BackendRequest& r);
// Reads a request from the members of a JSON object: missing keys are zero,
// unknown keys ignored, a wrong type is the reader's error.
void ReadBackendRequest(base::JsonObjectReader& reader, BackendRequest& out);

struct SystemSnapshot {
  std::string platform;          // "platform"
  std::string architecture;      // "architecture"
  std::string toolchain_version;  // "<toolchain>Version", see ToolchainVersionKey
  std::string desktop_config_dir;  // "desktopConfigDir"
};

// One fixed card of the dashboard.
struct ActionCard {
  std::string id;           // "id"
  std::string title;        // "title"
  std::string description;  // "description"
  bool primary = false;     // "primary"

  bool operator==(const ActionCard&) const = default;
};

// The dashboard's combined picture.
struct Snapshot {
  std::string product_version;        // "productVersion"
  SystemSnapshot system;             // "system"
  codex::Status codex;               // "codex"
  backend::DesktopStatus backend;    // "backend"
  tunnel::Status tunnel;             // "tunnel"
  network::Mode access_mode;          // "accessMode"
  network::Context network_context;   // "networkContext"
  std::vector<ActionCard> actions;   // "actions"
  std::string generated_at;           // "generatedAt"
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
