/*
 * Turns the early-started service hand-over into a command line and a JSON text, and reads it back
 * from the environment. FormatEarlyStart and ParseEarlyStart both go through the private
 * EarlyStartJson record, whose field table names each JSON member. TakeEarlyStart reads the
 * variable once, removes it, and marks the handed descriptors close-on-exec.
 */
#include "desktop-app/internal/backend/early_start.h"

#include <fcntl.h>

#include <cstdlib>

#include "internal/base/text.h"

namespace larkspindle::backend {

namespace {

// The hand-over's JSON form: the child's numbers beside the two records.
struct EarlyStartJson {
  // -1 is the unset value, and ParseEarlyStart rejects it, so a text without "pid", "stdout" or
  // "stderr" is never accepted.
  int pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  ResolvedBinary binary;
  StartConfig config;
};

constexpr auto JsonFields(const EarlyStartJson*) {
  using R = EarlyStartJson;
  return base::Record<R>("backend.EarlyStart", base::Field("pid", &R::pid), base::Field("stdout", &R::stdout_fd),
                         base::Field("stderr", &R::stderr_fd), base::Field("binary", &R::binary),
                         base::Field("config", &R::config));
}

}  // namespace

std::vector<std::string> ServiceCommandLine(const std::string& program, const StartConfig& cfg) {
  std::vector<std::string> argv{program, "serve"};
  if (!cfg.config_path.empty()) argv.insert(argv.end(), {"--config", cfg.config_path});
  if (!cfg.listen.empty()) argv.insert(argv.end(), {"--listen", cfg.listen});
  if (!cfg.public_base_url.empty()) argv.insert(argv.end(), {"--public-base-url", cfg.public_base_url});
  // Pairing slot and widget listen are skipped when they are only whitespace, but the three fields
  // above are skipped only when empty. For example, a config with only listen set gives {program,
  // "serve", "--listen", listen}.
  if (!base::IsBlank(cfg.pairing_slot)) argv.insert(argv.end(), {"--pairing-slot", cfg.pairing_slot});
  if (!base::IsBlank(cfg.widget_listen)) argv.insert(argv.end(), {"--widget-listen", cfg.widget_listen});
  return argv;
}

std::string FormatEarlyStart(const EarlyStart& early) {
  return base::ToJson(EarlyStartJson{early.child.pid, early.child.stdout_fd, early.child.stderr_fd, early.binary,
                                     early.config})
      .dump();
}

std::optional<EarlyStart> ParseEarlyStart(std::string_view text) {
  auto json = base::ParseJson(text);
  if (json.err || !json.value.is_object()) return std::nullopt;
  EarlyStartJson e;
  // Descriptors 0 to 2 are the standard streams, so each handed pipe must be 3 or above; a pid of
  // 0 or less names no single child.
  if (base::FromJson(json.value, e) || e.pid <= 0 || e.stdout_fd < 3 || e.stderr_fd < 3) return std::nullopt;
  return EarlyStart{base::HandedChild{e.pid, e.stdout_fd, e.stderr_fd}, e.binary, e.config};
}

std::optional<EarlyStart> TakeEarlyStart() {
  const char* text = std::getenv(kEarlyStartEnv);
  if (text == nullptr) return std::nullopt;
  // The text is parsed before unsetenv, because removing the variable may invalidate the string
  // that getenv returned.
  auto early = ParseEarlyStart(text);
  ::unsetenv(kEarlyStartEnv);
  // Only a valid hand-over gets its descriptors marked. On a bad text the variable is still
  // removed and nothing is returned.
  if (early) {
    ::fcntl(early->child.stdout_fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(early->child.stderr_fd, F_SETFD, FD_CLOEXEC);
  }
  return early;
}

}  // namespace larkspindle::backend
