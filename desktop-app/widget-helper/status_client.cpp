/*
 * Sends one fixed GET to the status path with the credential as a bearer token and a capped body,
 * and turns each response into a Poll: 401 as refused, a 200 whose body parses as a status as
 * answered, anything else as failed.
 */
#include "desktop-app/widget-helper/status_client.h"

#include <utility>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace larkspindle::widgethelper {

namespace {

constexpr std::chrono::seconds kRequestLimit{5};
constexpr size_t kMaxStatusBody = 64 * 1024;

}  // namespace

// No redirect is followed, so a redirecting answer ends as a failed poll.
StatusClient::StatusClient(std::string endpoint, std::string credential)
    : client_(base::HttpClientOptions{.timeout = kRequestLimit, .max_redirects = 0}) {
  request_.url = std::move(endpoint) + widgetapi::kStatusPath;
  request_.headers = {{"Authorization", "Bearer " + credential}};
  request_.max_body = kMaxStatusBody;
}

Poll StatusClient::Ask() const {
  Poll poll;
  const base::HttpResponse resp = client_.Do(nullptr, request_);
  // A fresh Poll is kFailed with an empty line, so each early return reports a failure.
  if (resp.outcome != base::HttpOutcome::kResponse) return poll;
  if (resp.status == 401) {
    poll.outcome = Poll::Outcome::kRefused;
    return poll;
  }
  if (resp.status != 200) return poll;
  auto parsed = base::ParseJson(resp.body);
  if (parsed.err || !parsed.value.is_object() || base::FromJson(parsed.value, poll.state)) return poll;
  poll.outcome = Poll::Outcome::kAnswered;
  // Line feeds and carriage returns become spaces, so one answer is always one output line.
  poll.line = base::TrimSpace(resp.body);
  for (char& c : poll.line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return poll;
}

}  // namespace larkspindle::widgethelper
