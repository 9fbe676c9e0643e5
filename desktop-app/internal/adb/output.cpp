/*
 * Turns adb's printed output into records and messages: the device listing, the version banner,
 * the platform tools release, "pm path" and "dumpsys package" text, and a failed run's output.
 * Every parser splits on newlines and trims each line, so CRLF output and indentation read the
 * same as plain lines. ParseDevices fills each Device and uses DetectEmulatorHostAlias;
 * IsNetworkSerial is the shared test that decides both the label of a serial and whether a port
 * can be taken from it. ClassifyADBError maps a failed run to the user's message through an
 * ordered phrase table.
 */
#include "desktop-app/internal/adb/output.h"

#include "internal/base/text.h"

namespace larkspindle::adb {

namespace {

// Joins with single spaces and lowercases ASCII, so {"Pixel Watch", "eos"} becomes "pixel watch
// eos" for substring tests.
std::string LowerJoin(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    if (!first) out += ' ';
    out += p;
    first = false;
  }
  return base::ToLowerAscii(out);
}

struct Rule {
  std::string_view phrase;
  std::string_view message;
};

// Tested in this order against the lower-cased combined output.
constexpr Rule kRules[] = {
    {"adb: command not found", "ADB 不可用"},
    {"more than one device", "检测到多个 ADB 设备，请先选择目标手表"},
    {"failed to authenticate", "无线调试认证失败，请重新确认配对码"},
    {"unable to connect", "连接设备失败，请检查 IP、端口和同一 Wi\u2011Fi"},
    {"device offline", "设备当前离线，请重新连接"},
    {"unauthorized", "设备未授权 ADB 调试"},
    {"install_failed_version_downgrade", "安装失败：设备上已有更高版本"},
    {"install_failed_no_matching_abis", "安装失败：APK ABI 与设备不兼容"},
    {"install_parse_failed_no_certificates", "安装失败：APK 签名异常或文件损坏"},
    {"install_failed_update_incompatible", "安装失败：设备上已存在签名不一致的包"},
    {"error: no devices/emulators found", "未检测到已连接的设备或模拟器"},
    {"unknown command pair", kNoPairingMessage},
};

}  // namespace

// Each remaining line splits on whitespace: the first word is the serial, the second the state,
// and later key:value words fill attributes, a later repeat of a key overwriting an earlier one.
std::vector<Device> ParseDevices(std::string_view stdout_text) {
  std::vector<Device> devices;
  for (const std::string& raw : base::Split(stdout_text, "\n")) {
    const std::string line = base::TrimSpace(raw);
    if (line.empty() || base::HasPrefix(line, "List of devices attached")) continue;
    const std::vector<std::string> fields = base::Fields(line);
    if (fields.size() < 2) continue;
    Device d;
    d.serial = fields[0];
    d.state = fields[1];
    for (size_t i = 2; i < fields.size(); ++i) {
      const size_t colon = fields[i].find(':');
      // The split is at the first colon, so "usb:1-1" has key "usb" and is ignored like any
      // unknown key or bare word.
      if (colon == std::string::npos) continue;
      const std::string key = fields[i].substr(0, colon);
      std::string value = fields[i].substr(colon + 1);
      if (key == "product") {
        d.product = value;
      } else if (key == "model") {
        d.model = base::ReplaceAll(value, "_", " ");
      } else if (key == "device") {
        d.device = value;
      } else if (key == "transport_id") {
        d.transport_id = value;
      }
    }
    d.is_emulator = base::HasPrefix(d.serial, "emulator-");
    d.host_alias = DetectEmulatorHostAlias(d);
    const std::string traits = LowerJoin({d.product, d.model, d.device});
    // Only product, model and device are searched, not the serial, and the test is
    // case-insensitive.
    d.is_watch = base::Contains(traits, "wear") || base::Contains(traits, "watch");
    // The display name is the trimmed model, or the serial when there is no model.
    d.display_name = base::TrimSpace(d.model);
    if (d.display_name.empty()) d.display_name = d.serial;
    devices.push_back(std::move(d));
  }
  return devices;
}

std::string DetectEmulatorHostAlias(const Device& device) {
  if (!base::HasPrefix(device.serial, "emulator-")) return {};
  const std::string text = LowerJoin({device.product, device.model, device.device, device.serial});
  if (base::Contains(text, "genymotion") || base::Contains(text, "vbox")) return "10.0.3.2";
  return "10.0.2.2";
}

base::Error ClassifyADBError(const CommandResult& result) {
  const std::string lower = base::ToLowerAscii(result.combined);
  // Rules are tried in array order and the first match wins: output holding both "unauthorized"
  // and "more than one device" gets the multiple-device message.
  for (const Rule& rule : kRules) {
    if (base::Contains(lower, rule.phrase)) return base::Error::New(std::string(rule.message));
  }
  std::string text = base::TrimSpace(result.combined);
  if (text.empty()) text = "ADB 命令执行失败";
  return base::Error::New(std::move(text));
}

std::string RedactCommand(const std::string& path, const std::vector<std::string>& args, std::string_view input,
                          const logging::Redactor* redactor) {
  std::vector<std::string> parts{path};
  parts.insert(parts.end(), args.begin(), args.end());
  std::string text = base::Join(parts, " ");
  // The input is appended before redaction, so the redactor sees the standard input text as well.
  if (!input.empty()) text += " <<< " + std::string(input);
  return redactor ? redactor->RedactLine(text) : text;
}

bool IsNetworkSerial(std::string_view serial) {
  size_t i = serial.size();
  while (i > 0 && serial[i - 1] >= '0' && serial[i - 1] <= '9') --i;
  return i < serial.size() && i > 0 && serial[i - 1] == ':';
}

std::string DeviceLabelForSerial(const std::vector<Device>& devices, const std::string& serial) {
  for (const Device& d : devices) {
    if (d.serial != serial) continue;
    if (!d.display_name.empty()) return d.display_name;
    // Only the first device with that serial is consulted; an empty display name falls through to
    // the serial itself.
    break;
  }
  // A network serial is returned untouched, any other serial trimmed.
  return IsNetworkSerial(serial) ? serial : base::TrimSpace(serial);
}

int64_t PortFromSerial(std::string_view serial) {
  if (!IsNetworkSerial(serial)) return 0;
  // The digits after the last colon parse as a 64-bit number with no range check; too many digits
  // fail the parse and give 0.
  auto port = base::ParseInt(serial.substr(serial.rfind(':') + 1), 64);
  return port.ok() ? port.value : 0;
}

std::string ParseVersion(std::string_view stdout_text) {
  constexpr std::string_view kPrefix = "Android Debug Bridge version";
  for (const std::string& raw : base::Split(stdout_text, "\n")) {
    const std::string line = base::TrimSpace(raw);
    if (!base::HasPrefix(line, kPrefix)) continue;
    // Only the prefix followed by a space is removed, so a line holding just the prefix comes back
    // whole.
    return base::TrimPrefix(line, "Android Debug Bridge version ");
  }
  return base::TrimSpace(stdout_text);
}

std::string ParseToolsVersion(std::string_view stdout_text) {
  for (const std::string& raw : base::Split(stdout_text, "\n")) {
    const std::string line = base::TrimSpace(raw);
    if (base::HasPrefix(line, "Version ")) return base::TrimSpace(base::TrimPrefix(line, "Version "));
  }
  return {};
}

bool SupportsWirelessPairing(std::string_view stdout_text) {
  const std::string release = ParseToolsVersion(stdout_text);
  if (release.empty()) return false;
  size_t digits = 0;
  while (digits < release.size() && digits < 6 && release[digits] >= '0' && release[digits] <= '9') ++digits;
  if (digits == 0) return true;
  auto major = base::ParseInt(release.substr(0, digits), 32);
  return !major.ok() || major.value >= kPairingToolsMajor;
}

std::string ParsePackagePath(std::string_view stdout_text) {
  for (const std::string& raw : base::Split(stdout_text, "\n")) {
    const std::string line = base::TrimSpace(raw);
    if (base::HasPrefix(line, "package:")) return base::TrimPrefix(line, "package:");
  }
  return {};
}

void ParsePackageDump(std::string_view stdout_text, PackageInfo& info) {
  for (const std::string& raw : base::Split(stdout_text, "\n")) {
    const std::string line = base::TrimSpace(raw);
    if (base::HasPrefix(line, "versionName=")) {
      info.version_name = base::TrimPrefix(line, "versionName=");
    } else if (base::HasPrefix(line, "versionCode=")) {
      // "versionCode=42 minSdk=30 targetSdk=34": the first word; nothing or
      // no number gives 0.
      const auto words = base::Fields(base::TrimPrefix(line, "versionCode="));
      int64_t code = 0;
      if (!words.empty()) {
        auto parsed = base::ParseInt(words[0], 64);
        if (parsed.ok()) code = parsed.value;
      }
      // Each versionCode line overwrites the code, even with 0, so the last such line decides.
      info.version_code = code;
    }
  }
}

}  // namespace larkspindle::adb
