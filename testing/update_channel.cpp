/*
 * Serves a fake release channel over the fixture's HTTP server. Publish builds the channel JSON
 * from a Desktop and stores both under mu_, and the GET handlers read them under the same lock on
 * server threads. HoldZip parks archive requests until Release or destruction, and holding_ lets a
 * test see that one is waiting.
 */
#include "testing/update_channel.h"

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::testing {

UpdateChannel::UpdateChannel() {
  http_.server().Get("/channel.json", [this](const httplib::Request&, httplib::Response& res) {
    // The counter is bumped before locking, so held requests are counted too.
    ++channel_requests_;
    std::lock_guard lock(mu_);
    res.set_content(channel_, "application/json");
  });
  http_.server().Get(R"(/([^/]+\.(?:zip|tar\.gz|tgz)))", [this](const httplib::Request& req, httplib::Response& res) {
    ++zip_requests_;
    std::unique_lock lock(mu_);
    if (hold_) {
      holding_ = true;
      // stopping_ lets the destructor wake a held handler so the server can shut down.
      cv_.wait(lock, [this] { return !hold_ || stopping_; });
      holding_ = false;
    }
    // Only the artifact of the last Publish is served; any other archive name gets a 404.
    if (req.matches[1] != desktop_.artifact) {
      res.status = 404;
      return;
    }
    res.set_content(desktop_.zip, "application/octet-stream");
  });
}

UpdateChannel::~UpdateChannel() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock before notifying, so a waiter cannot miss it between its check and its
    // sleep.
    stopping_ = true;
  }
  cv_.notify_all();
}

void UpdateChannel::Publish(Desktop desktop) {
  // Unset size or sha256 default to the zip's real length and digest, and setting them lets a test
  // advertise a mismatch.
  const int64_t size = desktop.size.value_or(static_cast<int64_t>(desktop.zip.size()));
  const std::string sha = desktop.sha256.value_or(base::Sha256Hex(desktop.zip));
  std::string json = fmt::format(
      R"({{"schemaVersion":1,"channel":"beta","runtime":{{"manifestUrl":"{}","manifestSha256":"ab"}},)"
      R"("release":{{"tag":"v{}"}},"desktop":{{"version":"{}","platforms":{{")" LS_PLATFORM_TAG R"(":)"
      R"({{"artifact":"{}","downloadUrl":"{}","sha256":"{}","sizeBytes":{}}}}}}}}})",
      http_.url("/runtime.json"), desktop.version, desktop.version, desktop.artifact, zip_url(desktop.artifact), sha,
      size);
  // The JSON is built outside the lock, so handlers block only for the swap.
  std::lock_guard lock(mu_);
  channel_ = std::move(json);
  desktop_ = std::move(desktop);
}

void UpdateChannel::SetChannelJson(std::string json) {
  std::lock_guard lock(mu_);
  channel_ = std::move(json);
}

void UpdateChannel::HoldZip() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void UpdateChannel::Release() {
  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  cv_.notify_all();
}

}  // namespace larkspindle::testing
