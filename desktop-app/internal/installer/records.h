#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-app/internal/adb/records.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace larkspindle::installer {

// The phase of the installer's last action.
enum class Phase {
  kIdle,
  kPairing,
  kConnecting,
  kVerifying,
  kInstalling,
  kLaunching,
  kBootstrap,
  kDone,
  kTroubleshooting
};

// "idle", "pairing", ..., "troubleshooting".
std::string_view PhaseText(Phase phase);

// The watch package found, with what the chosen device has installed.
struct APKInfo {
  std::string path;          // left out when empty
  std::string label;         // where it comes from; left out when empty
  std::string version_name;  // "-debug" appended for a debug build; left out when empty
  int64_t version_code = 0;  // left out when 0
  std::string package_name;  // Android package id; left out when empty
  std::string sha256;        // of the whole file; left out when empty
  bool debug = false;
  bool available = false;
  std::string message;  // the not-found hint; left out when empty
  bool dev_fallback = false;
  bool installed = false;
  std::string installed_version_name;  // left out when empty
  int64_t installed_version_code = 0;  // left out when 0

  bool operator==(const APKInfo&) const = default;
};

// One line of the installer's log.
struct LogLine {
  std::string at;       // local time, RFC 3339 with offset, whole seconds
  std::string source;   // "adb" or "watch"
  std::string message;  // redacted, trimmed, never empty
  // A line of what an adb command printed (the page shows these only when
  // "显示原始命令输出" is on); the command itself and the installer's own
  // lines are not.
  bool output = false;

  bool operator==(const LogLine&) const = default;
};

// The wireless pairing and connection form as typed.
struct PairRequest {
  std::string pair_ip;
  std::string pair_port;
  std::string pairing_code;
  std::string connect_ip;
  std::string connect_port;

  bool operator==(const PairRequest&) const = default;
};

// What every installer operation returns.
struct Status {
  adb::Status adb;
  std::vector<adb::Device> devices;  // [] when adb is missing or the listing failed
  std::string selected_serial;       // left out when empty
  std::string selected_label;        // left out when empty
  int64_t selected_port = 0;         // left out when 0
  APKInfo apk;
  base::Json runtime;  // the runtime resources' progress: base::ToJson of a runtime::Status
  std::string phase;
  std::string message;        // left out when empty
  std::vector<LogLine> logs;  // null while empty
};

constexpr auto JsonFields(const APKInfo*) {
  using R = APKInfo;
  using base::Empty;
  using base::Field;
  return base::Record<R>(
      "installer.APKInfo", Field("path", &R::path, Empty::kOmit), Field("label", &R::label, Empty::kOmit),
      Field("versionName", &R::version_name, Empty::kOmit), Field("versionCode", &R::version_code, Empty::kOmit),
      Field("packageName", &R::package_name, Empty::kOmit), Field("sha256", &R::sha256, Empty::kOmit),
      Field("debug", &R::debug), Field("available", &R::available), Field("message", &R::message, Empty::kOmit),
      Field("devFallback", &R::dev_fallback), Field("installed", &R::installed),
      Field("installedVersionName", &R::installed_version_name, Empty::kOmit),
      Field("installedVersionCode", &R::installed_version_code, Empty::kOmit));
}
constexpr auto JsonFields(const LogLine*) {
  using R = LogLine;
  return base::Record<R>("installer.LogLine", base::Field("at", &R::at), base::Field("source", &R::source),
                         base::Field("message", &R::message), base::Field("output", &R::output, base::Empty::kOmit));
}
constexpr auto JsonFields(const PairRequest*) {
  using R = PairRequest;
  using base::Field;
  return base::Record<R>("installer.PairRequest", Field("pairIP", &R::pair_ip), Field("pairPort", &R::pair_port),
                         Field("pairingCode", &R::pairing_code), Field("connectIP", &R::connect_ip),
                         Field("connectPort", &R::connect_port));
}
constexpr auto JsonFields(const Status*) {
  using R = Status;
  using base::Empty;
  using base::Field;
  return base::Record<R>("installer.Status", Field("adb", &R::adb), Field("devices", &R::devices),
                         Field("selectedSerial", &R::selected_serial, Empty::kOmit),
                         Field("selectedLabel", &R::selected_label, Empty::kOmit),
                         Field("selectedPort", &R::selected_port, Empty::kOmit), Field("apk", &R::apk),
                         Field("runtime", &R::runtime), Field("phase", &R::phase),
                         Field("message", &R::message, Empty::kOmit), Field("logs", &R::logs, Empty::kNull));
}

}  // namespace larkspindle::installer
