#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "testing/http_fixture.h"

namespace larkspindle::testing {

// A release channel on 127.0.0.1 for self-update tests: /channel.json names a
// desktop version and, for this platform, an archive (a tar.gz of the install
// tree) served at /<artifact>.
class UpdateChannel {
 public:
  struct Desktop {
    std::string version;
    std::string artifact = "larkspindle-desktop_0.2.1_linux-amd64.tar.gz";
    std::string zip;  // the bytes served
    // What the channel claims; by default the zip's own size and digest.
    std::optional<int64_t> size;
    std::optional<std::string> sha256;
  };

  UpdateChannel();
  ~UpdateChannel();

  void Publish(Desktop desktop);
  // Served as /channel.json as it is.
  void SetChannelJson(std::string json);
  // While held, a zip request waits until Release (or the fixture stops).
  void HoldZip();
  void Release();

  std::string channel_url() const { return http_.url("/channel.json"); }
  std::string zip_url(const std::string& artifact) const { return http_.url("/" + artifact); }
  int zip_requests() const { return zip_requests_.load(); }
  int channel_requests() const { return channel_requests_.load(); }
  // A zip request has arrived and is being held.
  bool holding() const { return holding_.load(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string channel_;
  Desktop desktop_;
  bool hold_ = false;
  bool stopping_ = false;
  std::atomic<int> zip_requests_{0};
  std::atomic<int> channel_requests_{0};
  std::atomic<bool> holding_{false};
  // Last, so that it stops (and its handlers return) before the rest goes.
  HttpFixture http_;
};

}  // namespace larkspindle::testing
