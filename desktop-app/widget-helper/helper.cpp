#include "desktop-app/widget-helper/helper.h"

#include <cstdlib>
#include <thread>

#include "desktop-app/internal/widgetauth/token.h"
#include "desktop-app/internal/widgettransport/endpoint.h"
#include "desktop-app/widget-helper/status_client.h"
#include "desktop-app/widget-helper/window.h"

namespace larkspindle::widgethelper {

namespace {

// Longer than a credential line may be; anything beyond is no credential.
constexpr size_t kMaxCredentialLine = 256;

std::chrono::milliseconds PollInterval() {
  const char* raw = std::getenv(kPollIntervalEnv);
  if (raw == nullptr || *raw == '\0') return kDefaultPollInterval;
  char* end = nullptr;
  const long ms = std::strtol(raw, &end, 10);
  if (end == raw || *end != '\0' || ms <= 0 || ms > 600000) return kDefaultPollInterval;
  return std::chrono::milliseconds(ms);
}

// The first line of in without its line feed; false when it is too long to
// be a credential or input ends before anything was read.
bool ReadLine(std::FILE* in, std::string* line) {
  int c = 0;
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') return true;
    if (line->size() >= kMaxCredentialLine) return false;
    line->push_back(static_cast<char>(c));
  }
  return any;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err) {
  if (args.size() != 2 || args[0] != "--endpoint") {
    std::fprintf(err, "usage: larkspindle-widget --endpoint http://127.0.0.1:<port>\n");
    return kExitUsage;
  }
  auto endpoint = widgettransport::ParseEndpoint(args[1]);
  if (!endpoint.ok()) {
    std::fprintf(err, "larkspindle-widget: %s\n", endpoint.err.message().c_str());
    return kExitUsage;
  }
  std::string credential;
  if (!ReadLine(in, &credential) || widgetauth::ValidateToken(credential)) {
    std::fprintf(err, "larkspindle-widget: no valid credential on standard input\n");
    return kExitBadCredential;
  }

  const StatusClient client(endpoint.value, credential);
  const std::chrono::milliseconds interval = PollInterval();
  // A window when there is a display; without one, the same polls headless.
  if (const int code = RunWindow(client, interval, out, err); code != kNoWindow) return code;
  std::fprintf(out, "%s\n", kFaceHeadlessLine);
  std::fflush(out);

  std::string last;
  int failures = 0;
  for (;;) {
    const Poll poll = client.Ask();
    if (poll.outcome == Poll::Outcome::kRefused) {
      std::fprintf(err, "larkspindle-widget: the service refused the credential\n");
      return kExitRefused;
    }
    if (poll.outcome == Poll::Outcome::kAnswered) {
      failures = 0;
      if (poll.line != last) {
        std::fprintf(out, "%s\n", poll.line.c_str());
        std::fflush(out);
        last = poll.line;
      }
    } else if (++failures >= 2) {
      // One failure is let pass, so that a restart of the service is not the end.
      std::fprintf(err, "larkspindle-widget: widget endpoint unreachable\n");
      return kExitUnreachable;
    }
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace larkspindle::widgethelper
