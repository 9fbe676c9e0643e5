/*
 * Converts the desktop page's request records and the dashboard snapshot to JSON with the keys the
 * page uses, and reads a BackendRequest back through a JSON object reader. The snapshot's ToJson
 * nests the system facts, the action cards and the codex, backend, tunnel and network records,
 * each written by its own converter. The toolchain field's key and its text are chosen at compile
 * time by the same preprocessor tests, so the key always names the compiler that produced the
 * text.
 */
#include "desktop-app/requests.h"

#include <utility>

namespace larkspindle::desktop {

base::Json ToJson(const BootstrapEndpointRequest& e) {
  base::Json j = base::Json::object();
  j["id"] = e.id;
  j["label"] = e.label;
  j["url"] = e.url;
  j["priority"] = e.Priority;
  return j;
}

base::Json ToJson(const BackendRequest& r) {
  base::Json j = base::Json::object();
  j["mode"] = r.mode;
  j["selectedIP"] = r.selected_ip;
  j["bindAll"] = r.bind_all;
  j["port"] = r.port;
  j["customURL"] = r.custom_url;
  j["tunnelCode"] = r.tunnel_code;
  j["deviceName"] = r.device_name;
  j["publicBaseURL"] = r.public_base_url;
  // Endpoints are written only when there are some, so an empty list leaves out the "endpoints"
  // key; reading that JSON into a fresh request gives it an empty list again.
  if (!r.endpoints.empty()) {
    base::Json list = base::Json::array();
    for (const auto& e : r.endpoints) list.push_back(ToJson(e));
    j["endpoints"] = std::move(list);
  }
  return j;
}

void ReadBackendRequest(base::JsonObjectReader& reader, BackendRequest& out) {
  reader.String("mode", out.mode);
  reader.String("selectedIP", out.selected_ip);
  reader.Bool("bindAll", out.bind_all);
  reader.String("port", out.port);
  reader.String("customURL", out.custom_url);
  reader.String("tunnelCode", out.tunnel_code);
  reader.String("deviceName", out.device_name);
  reader.String("publicBaseURL", out.public_base_url);
  const base::Json* endpoints = reader.Raw("endpoints");
  // A missing or null list, or an error from an earlier member, ends reading here with the
  // endpoints untouched, so the first error is the one kept.
  if (endpoints == nullptr || endpoints->is_null() || reader.err()) return;
  if (!endpoints->is_array()) {
    reader.Fail(base::Error::New("json: cannot unmarshal " + base::JsonKindName(*endpoints) +
                                 " into Go struct field " + reader.type_name() +
                                 ".endpoints of type []main.BootstrapEndpointRequest"));
    return;
  }
  // Each item gets its own reader. The first item with an error stops the loop and hands that
  // error up, while endpoints read before it stay in out.
  for (const base::Json& item : *endpoints) {
    BootstrapEndpointRequest e;
    base::JsonObjectReader r(item, "main.BootstrapEndpointRequest");
    r.String("id", e.id);
    r.String("label", e.label);
    r.String("url", e.url);
    r.Int64("priority", e.Priority);
    if (r.err()) {
      reader.Fail(r.err());
      return;
    }
    out.endpoints.push_back(std::move(e));
  }
}

std::string ToolchainVersionKey() {
#if defined(__clang__)
  return "clangVersion";
#elif defined(__GNUC__)
  return "gccVersion";
#else
  return "compilerVersion";
#endif
}

// Clang also defines __GNUC__, so its test comes first here, as in ToolchainVersionKey.
std::string ToolchainVersionText() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("gcc ") + __VERSION__;
#else
  return "unknown";
#endif
}

SystemSnapshot CurrentSystemSnapshot() {
  SystemSnapshot s;
  // The product's platform, whatever machine runs this build.
  s.platform = "darwin";
  // Like platform, the architecture and config directory are fixed literals; only the toolchain
  // text comes from the build.
  s.architecture = "arm64";
  s.toolchain_version = ToolchainVersionText();
  s.desktop_config_dir = "~/Library/Application Support/LarkSpindle";
  return s;
}

// The install-watch card comes first and is the only one marked primary.
std::vector<ActionCard> DefaultActionCards() {
  return {
      {"install-watch", "开始安装手表 App", "进入安装向导，后续接入无线 ADB 配对、安装与 bootstrap。", true},
      {"start-backend", "启动本机服务", "尝试定位 bundled sidecar 或开发模式二进制，并启动本机服务。", false},
      {"access-mode", "配置访问方式", "支持局域网模式、自定义公网 URL 与 LarkSpindle 托管隧道。", false},
      {"logs", "打开日志", "查看脱敏后的 Desktop 与 sidecar 日志摘要。", false},
  };
}

base::Json ToJson(const SystemSnapshot& s) {
  base::Json j = base::Json::object();
  j["platform"] = s.platform;
  j["architecture"] = s.architecture;
  j[ToolchainVersionKey()] = s.toolchain_version;
  j["desktopConfigDir"] = s.desktop_config_dir;
  return j;
}

base::Json ToJson(const ActionCard& c) {
  base::Json j = base::Json::object();
  j["id"] = c.id;
  j["title"] = c.title;
  j["description"] = c.description;
  j["primary"] = c.primary;
  return j;
}

base::Json ToJson(const Snapshot& s) {
  base::Json j = base::Json::object();
  j["productVersion"] = s.product_version;
  j["system"] = ToJson(s.system);
  j["codex"] = codex::ToJson(s.codex);
  j["backend"] = backend::ToJson(s.backend);
  j["tunnel"] = tunnel::ToJson(s.tunnel);
  j["accessMode"] = s.access_mode;
  j["networkContext"] = network::ContextToJson(s.network_context);
  // Unlike BackendRequest's endpoints, actions is always written, as an empty array when there are
  // no cards.
  base::Json actions = base::Json::array();
  for (const auto& c : s.actions) actions.push_back(ToJson(c));
  j["actions"] = std::move(actions);
  j["generatedAt"] = s.generated_at;
  return j;
}

}  // namespace larkspindle::desktop
