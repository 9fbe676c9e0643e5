#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-app/internal/adb/binary_locator.h"
#include "desktop-app/internal/adb/records.h"
#include "desktop-app/internal/adb/server_guard.h"
#include "desktop-app/internal/logging/redactor.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace larkspindle::adb {

// The outcome of a run and what it meant: a failed run still carries its
// (redacted) result beside the user's message.
struct RunOutcome {
  CommandResult result;
  base::Error err;
};

struct DevicesOutcome {
  std::vector<Device> devices;
  CommandResult result;
  base::Error err;
};

struct PackageOutcome {
  PackageInfo info;
  CommandResult result;
  base::Error err;
};

struct ServiceOptions {
  // The limit of a run whose context carries no deadline.
  std::chrono::milliseconds default_timeout{25000};
  // Probes the adb server's port; ServerAnswers when empty.
  std::function<bool(int port)> server_answers;
};

// The status message of an adb found at label (a candidate's label) whose
// release is older than platform tools 30.
std::string NoPairingStatusMessage(const std::string& label, const std::string& tools_version);

// Drives adb: one child process per operation with a fixed argument list,
// its output captured and redacted, a failed run turned into the user's
// message. Keeps no state; operations may run from several threads at once.
// Each operation resolves the executable afresh. A run ends, killed, when its
// context ends.
class Service {
 public:
  Service(BinaryLocator locator, std::shared_ptr<const logging::Redactor> redactor, ServiceOptions options = {});

  // Whether adb is found, and its version; never fails.
  Status GetStatus(const base::ContextPtr& ctx) const;
  base::Result<std::string> Version(const base::ContextPtr& ctx) const;
  DevicesOutcome Devices(const base::ContextPtr& ctx) const;
  // The code reaches adb only on its standard input, trimmed, with one "\n".
  RunOutcome Pair(const base::ContextPtr& ctx, const std::string& ip, int port, const std::string& code) const;
  RunOutcome Connect(const base::ContextPtr& ctx, const std::string& ip, int port) const;
  RunOutcome Install(const base::ContextPtr& ctx, const std::string& serial, const std::string& apk_path) const;
  RunOutcome StartApp(const base::ContextPtr& ctx, const std::string& serial, const std::string& package_id) const;
  // Opens uri on the device: "shell sh" is given DeepLinkShellCommand(uri)
  // and a line feed on standard input, the URI single-quoted so that it
  // reaches "am" as one word, byte for byte, and never on our command line.
  RunOutcome StartDeepLink(const base::ContextPtr& ctx, const std::string& serial, const std::string& uri) const;
  PackageOutcome InspectPackage(const base::ContextPtr& ctx, const std::string& serial,
                                const std::string& package_id) const;
  // Not bound to the page; for the program's own use.
  RunOutcome Shell(const base::ContextPtr& ctx, const std::string& serial, const std::vector<std::string>& args) const;
  // Ends the adb server when one of our runs started it ("kill-server" with
  // the adb of that run); a server that answered before we needed one is
  // left alone. Called as the program quits.
  base::Error StopOwnServer(const base::ContextPtr& ctx) const;

  const BinaryLocator& locator() const { return locator_; }

 private:
  // With show_stdin the result's command also shows the input, redacted like
  // the rest; otherwise the input (a pairing code) never shows.
  RunOutcome Run(const base::ContextPtr& ctx, std::optional<std::string> stdin_text,
                 const std::vector<std::string>& args, bool show_stdin = false) const;
  // "-s <serial>" before args when the trimmed serial is not empty.
  static std::vector<std::string> WithSerial(const std::string& serial, std::vector<std::string> args);

  BinaryLocator locator_;
  std::shared_ptr<const logging::Redactor> redactor_;
  ServiceOptions options_;
  const std::shared_ptr<ServerGuard> server_;
};

std::shared_ptr<Service> NewService(BinaryLocator locator, std::shared_ptr<const logging::Redactor> redactor,
                                    ServiceOptions options = {});

// The device-shell command that opens uri: "am start -W -a
// android.intent.action.VIEW -d '<uri>'" with each "'" in uri as "'\''".
std::string DeepLinkShellCommand(const std::string& uri);

}  // namespace larkspindle::adb
