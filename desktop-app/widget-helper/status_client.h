#pragma once

#include <chrono>
#include <string>

#include "internal/base/http_client.h"
#include "internal/widgetapi/status.h"

namespace larkspindle::widgethelper {

using widgetapi::WidgetStatus;

// One ask of the endpoint.
struct Poll {
  enum class Outcome {
    kAnswered,  // 200 with a status (state holds it)
    kRefused,   // 401: the credential is not the service's
    kFailed,    // no answer, another status, or a body that is no status
  };
  Outcome outcome = Outcome::kFailed;
  WidgetStatus state;
  // The answer on one line (for the helper's output); empty unless answered.
  std::string line;
};

// Asks <endpoint>/widget/status with the credential as a bearer token.
class StatusClient {
 public:
  StatusClient(std::string endpoint, std::string credential);
  Poll Ask() const;

 private:
  const base::HttpClient client_;
  base::HttpRequest request_;
};

}  // namespace larkspindle::widgethelper
