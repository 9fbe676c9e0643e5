#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop-app/internal/adb/records.h"
#include "desktop-app/internal/logging/redactor.h"
#include "internal/base/error.h"

namespace larkspindle::adb {

// Reading what adb prints, and turning a failed run into the user's message.

// The devices of "adb devices -l", in the order of their lines; header,
// blank lines and lines without a state are skipped, no state is filtered.
std::vector<Device> ParseDevices(std::string_view stdout_text);
// The address under which an emulator reaches this computer ("10.0.3.2" for
// Genymotion and VirtualBox images, else "10.0.2.2"); "" for other devices.
std::string DetectEmulatorHostAlias(const Device& device);
// The user's message for a failed run, by the first known phrase in its
// combined output; the output itself, or "ADB 命令执行失败" when there is none.
base::Error ClassifyADBError(const CommandResult& result);
// The executable and its arguments joined by spaces, then " <<< " and the
// text given on standard input when there is one to show, through the
// redactor.
std::string RedactCommand(const std::string& path, const std::vector<std::string>& args, std::string_view input,
                          const logging::Redactor* redactor);

// True for a serial ending in ":" and one or more ASCII digits (a device
// connected over the network).
bool IsNetworkSerial(std::string_view serial);
// The label to show for serial: the listed device's display name, else the
// serial (trimmed unless it is a network serial).
std::string DeviceLabelForSerial(const std::vector<Device>& devices, const std::string& serial);
// The port of a network serial, else 0; digits too many for a number give 0.
int64_t PortFromSerial(std::string_view serial);

// The version text of "adb version": the first "Android Debug Bridge
// version" line without its prefix, else the whole output trimmed.
std::string ParseVersion(std::string_view stdout_text);
// The platform tools' release of "adb version": the first "Version " line
// without its prefix ("29.0.6-debian"), "" when there is none.
std::string ParseToolsVersion(std::string_view stdout_text);
// Whether the adb that printed this "adb version" output can pair over
// wireless debugging ("adb pair" came with platform tools 30): false for a
// release below 30, and for an output without a release line (those adbs
// predate it); true for 30 and later, and for a release that does not read
// as a number (an unknown build is given the benefit of the doubt).
bool SupportsWirelessPairing(std::string_view stdout_text);
// The minimum platform tools release with "adb pair".
inline constexpr int kPairingToolsMajor = 30;
// The message of an adb that does not know "pair".
inline constexpr const char* kNoPairingMessage =
    "当前 adb 版本过旧，不支持无线配对（需要 platform-tools 30 或更高版本）";

// Fills version name and code from "dumpsys package" output; the last lines win.
void ParsePackageDump(std::string_view stdout_text, PackageInfo& info);
// The path of the first "package:" line of "pm path", "" when none.
std::string ParsePackagePath(std::string_view stdout_text);

}  // namespace larkspindle::adb
