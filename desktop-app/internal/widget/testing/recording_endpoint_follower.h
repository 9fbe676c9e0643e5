#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop-app/internal/backend/manager.h"
#include "desktop-app/internal/widget/endpoint_follower.h"

namespace larkspindle::testing {

// A widget that offers the listen address given and keeps what it was told:
// "follow", "stop" and "credential" (after a reset of config.json), each
// with " without service" when the service given did not run at that moment.
class RecordingEndpointFollower final : public widget::EndpointFollower {
 public:
  explicit RecordingEndpointFollower(std::string listen = "", std::shared_ptr<backend::Manager> service = nullptr)
      : listen_(std::move(listen)), service_(std::move(service)) {}

  std::string WidgetListenAddress() override { return listen_; }
  void FollowEndpoint() override {
    ++follows;
    Note("follow");
  }
  void StopFollowing() override { Note("stop"); }
  void ConfigReset() override { Note("credential"); }

  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

  std::atomic<int> follows{0};

 private:
  void Note(const std::string& what) {
    std::string event = service_ && !service_->Status().running ? what + " without service" : what;
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }

  const std::string listen_;
  const std::shared_ptr<backend::Manager> service_;
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace larkspindle::testing
