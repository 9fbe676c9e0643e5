#pragma once

#include <string>

#include "internal/base/json.h"
#include "internal/base/record.h"

namespace larkspindle::codex {

// What the Codex home directory looks like, for the status view.
struct Status {
  std::string home_label;  // "CODEX_HOME" or "~/.codex"
  bool home_detected = false;
  bool auth_detected = false;
  bool sessions_detected = false;
  bool readable = false;
  std::string message;
};

constexpr auto JsonFields(const Status*) {
  using R = Status;
  using base::Field;
  return base::Record<R>("codex.Status", Field("homeLabel", &R::home_label), Field("homeDetected", &R::home_detected),
                         Field("authDetected", &R::auth_detected), Field("sessionsDetected", &R::sessions_detected),
                         Field("readable", &R::readable), Field("message", &R::message));
}
using base::ToJson;

// Looks at the Codex home: auth.json and the sessions directory. Keeps no state.
class Detector {
 public:
  Status Inspect() const;
};

// "CODEX_HOME" whenever that variable is set, even empty; else "~/.codex".
std::string HomeLabel();

}  // namespace larkspindle::codex
