#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/trusted_dir.h"
#include "internal/base/record.h"

namespace larkspindle::adb {

// One place an adb executable may be found.
struct ResolvedBinary {
  std::string label;  // where the candidate comes from
  std::string path;
  // Set when found in a checked root: the program, held open, run from
  // this descriptor. Not part of what is compared or shown.
  std::shared_ptr<base::OwnedFd> file;

  bool operator==(const ResolvedBinary& o) const { return label == o.label && path == o.path; }
};

// Whether adb can be used, as the page shows it inside the installer status.
struct Status {
  bool available = false;
  std::string path;     // left out when empty
  std::string version;  // left out when empty
  std::string message;
  // The platform tools' release ("29.0.6-debian"); left out when empty.
  std::string tools_version;
  // Whether this adb can pair over wireless debugging: false without an adb
  // and when its release is known to be older than 30 (no "pair"); true
  // otherwise, also when its version could not be read.
  bool wireless_pairing = true;

  bool operator==(const Status&) const = default;
};

// One line of "adb devices -l".
struct Device {
  std::string serial;
  std::string state;
  std::string product;       // left out when empty
  std::string model;         // "_" shown as spaces; left out when empty
  std::string device;        // left out when empty
  std::string transport_id;  // left out when empty
  bool is_emulator = false;
  std::string host_alias;  // the Mac's address as an emulator sees it; left out when empty
  bool is_watch = false;
  std::string display_name;

  bool operator==(const Device&) const = default;
};

// The outcome of one adb run; every text has passed through the redactor.
struct CommandResult {
  std::string command;  // the executable and its arguments, joined by spaces
  std::string stdout_text;
  std::string stderr_text;
  std::string combined;  // stdout, "\n", stderr, trimmed
  int exit_code = 0;     // -1: killed by a signal, not started, or the wait failed

  bool operator==(const CommandResult&) const = default;
};

// What is installed on a device under one package id.
struct PackageInfo {
  bool installed = false;
  std::string version_name;  // left out when empty
  int64_t version_code = 0;  // left out when 0
  std::string path;          // left out when empty

  bool operator==(const PackageInfo&) const = default;
};

constexpr auto JsonFields(const ResolvedBinary*) {
  using R = ResolvedBinary;
  return base::Record<R>("adb.ResolvedBinary", base::Field("label", &R::label), base::Field("path", &R::path));
}
constexpr auto JsonFields(const Status*) {
  using R = Status;
  using base::Empty;
  using base::Field;
  return base::Record<R>("adb.Status", Field("available", &R::available), Field("path", &R::path, Empty::kOmit),
                         Field("version", &R::version, Empty::kOmit), Field("message", &R::message),
                         Field("toolsVersion", &R::tools_version, Empty::kOmit),
                         Field("wirelessPairing", &R::wireless_pairing));
}
constexpr auto JsonFields(const Device*) {
  using R = Device;
  using base::Empty;
  using base::Field;
  return base::Record<R>("adb.Device", Field("serial", &R::serial), Field("state", &R::state),
                         Field("product", &R::product, Empty::kOmit), Field("model", &R::model, Empty::kOmit),
                         Field("device", &R::device, Empty::kOmit),
                         Field("transportId", &R::transport_id, Empty::kOmit), Field("isEmulator", &R::is_emulator),
                         Field("hostAlias", &R::host_alias, Empty::kOmit), Field("isWatch", &R::is_watch),
                         Field("displayName", &R::display_name));
}
constexpr auto JsonFields(const CommandResult*) {
  using R = CommandResult;
  using base::Field;
  return base::Record<R>("adb.CommandResult", Field("command", &R::command), Field("stdout", &R::stdout_text),
                         Field("stderr", &R::stderr_text), Field("combined", &R::combined),
                         Field("exitCode", &R::exit_code));
}
constexpr auto JsonFields(const PackageInfo*) {
  using R = PackageInfo;
  using base::Empty;
  using base::Field;
  return base::Record<R>("adb.PackageInfo", Field("installed", &R::installed),
                         Field("versionName", &R::version_name, Empty::kOmit),
                         Field("versionCode", &R::version_code, Empty::kOmit), Field("path", &R::path, Empty::kOmit));
}

}  // namespace larkspindle::adb
