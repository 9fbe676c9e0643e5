#include "desktop-app/requests.h"

#include <utility>

namespace larkspindle::desktop {

base::Json ToJson(const BootstrapEndpointRequest& e) {
  base::Json j = base::Json::object();
  j["id"] = e.ID;
  j["label"] = e.Label;
  j["url"] = e.URL;
  j["priority"] = e.Priority;
  return j;
}

base::Json ToJson(const BackendRequest& r) {
  base::Json j = base::Json::object();
  j["mode"] = r.Mode;
  j["selectedIP"] = r.SelectedIP;
  j["bindAll"] = r.BindAll;
  j["port"] = r.Port;
  j["customURL"] = r.CustomURL;
  j["tunnelCode"] = r.TunnelCode;
  j["deviceName"] = r.DeviceName;
  j["publicBaseURL"] = r.PublicBaseURL;
  if (!r.Endpoints.empty()) {
    base::Json list = base::Json::array();
    for (const auto& e : r.Endpoints) list.push_back(ToJson(e));
    j["endpoints"] = std::move(list);
  }
  return j;
}

void ReadBackendRequest(base::JsonObjectReader& reader, BackendRequest& out) {
  reader.String("mode", out.Mode);
  reader.String("selectedIP", out.SelectedIP);
  reader.Bool("bindAll", out.BindAll);
  reader.String("port", out.Port);
  reader.String("customURL", out.CustomURL);
  reader.String("tunnelCode", out.TunnelCode);
  reader.String("deviceName", out.DeviceName);
  reader.String("publicBaseURL", out.PublicBaseURL);
  const base::Json* endpoints = reader.Raw("endpoints");
  if (endpoints == nullptr || endpoints->is_null() || reader.err()) return;
  if (!endpoints->is_array()) {
    reader.Fail(base::Error::New("json: cannot unmarshal " + base::JsonKindName(*endpoints) +
                                 " into Go struct field " + reader.type_name() +
                                 ".endpoints of type []main.BootstrapEndpointRequest"));
    return;
  }
  for (const base::Json& item : *endpoints) {
    BootstrapEndpointRequest e;
    base::JsonObjectReader r(item, "main.BootstrapEndpointRequest");
    r.String("id", e.ID);
    r.String("label", e.Label);
    r.String("url", e.URL);
    r.Int64("priority", e.Priority);
    if (r.err()) {
      reader.Fail(r.err());
      return;
    }
    out.Endpoints.push_back(std::move(e));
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
  s.Platform = "darwin";
  s.Architecture = "arm64";
  s.ToolchainVersion = ToolchainVersionText();
  s.DesktopConfigDir = "~/Library/Application Support/LarkSpindle";
  return s;
}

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
  j["platform"] = s.Platform;
  j["architecture"] = s.Architecture;
  j[ToolchainVersionKey()] = s.ToolchainVersion;
  j["desktopConfigDir"] = s.DesktopConfigDir;
  return j;
}

base::Json ToJson(const ActionCard& c) {
  base::Json j = base::Json::object();
  j["id"] = c.ID;
  j["title"] = c.Title;
  j["description"] = c.Description;
  j["primary"] = c.Primary;
  return j;
}

base::Json ToJson(const Snapshot& s) {
  base::Json j = base::Json::object();
  j["productVersion"] = s.ProductVersion;
  j["system"] = ToJson(s.System);
  j["codex"] = codex::ToJson(s.Codex);
  j["backend"] = backend::ToJson(s.Backend);
  j["tunnel"] = tunnel::ToJson(s.Tunnel);
  j["accessMode"] = s.AccessMode;
  j["networkContext"] = network::ContextToJson(s.NetworkContext);
  base::Json actions = base::Json::array();
  for (const auto& c : s.Actions) actions.push_back(ToJson(c));
  j["actions"] = std::move(actions);
  j["generatedAt"] = s.GeneratedAt;
  return j;
}

}  // namespace larkspindle::desktop
