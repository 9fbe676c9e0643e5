#pragma once

// Launch pages: how a launch URL reaches the system browser without being put
// on a command line, where every local user could read it (in
// /proc/<pid>/cmdline of the opener and of the browser it starts) and use the
// code before the browser does. The opener is handed the file:// URL of a
// small page of ours instead, in a directory only we can read, and the page
// sends the browser on to the launch URL.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkspindle::shell {

// The directory for launch pages: "$XDG_RUNTIME_DIR/larkspindle" when
// XDG_RUNTIME_DIR names, by an absolute path, a directory (not a link) that
// is ours with mode 0700, as the XDG rules ask of it; fallback otherwise.
std::string LaunchPageDir(const std::string& fallback);

// The page: nothing but a redirect to url (a meta refresh, and
// location.replace for a browser that skips it).
std::string LaunchPageHtml(std::string_view url);

// "file://" and the absolute path, escaped as a URL path.
std::string FileUrl(std::string_view path);

// The launch pages handed out, one per launch code. Each is a file of mode
// 0600 with a random name, created afresh (never through a link) in dir, a
// directory of ours with mode 0700 (made when missing; one of ours with
// another mode is set to 0700; anything else is refused), or in fallback
// when dir is refused. Pages are removed by code, by expiry and all at
// once; those a killed run left behind, by SweepStale. Thread-safe.
class LaunchPages {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit LaunchPages(std::string dir, std::string fallback = "")
      : dir_(std::move(dir)), fallback_(std::move(fallback)) {}
  LaunchPages(const LaunchPages&) = delete;
  LaunchPages& operator=(const LaunchPages&) = delete;

  // Writes the page of code, which sends the browser to url and is due to go
  // at expiry; returns its path.
  base::Result<std::string> Write(const std::string& code, std::string_view url, TimePoint expiry);
  // Removes the page of code, if any.
  void Remove(std::string_view code);
  // Removes every page due at or before now.
  void RemoveExpired(TimePoint now);
  void RemoveAll();
  // Removes the pages (launch-*.html, regular files of ours) last written
  // before cutoff from both directories: a run that was killed left them,
  // and their codes have expired with it.
  void SweepStale(std::chrono::system_clock::time_point cutoff) const;

 private:
  // An open descriptor of dir, made private to us as the class says.
  base::Result<int> OpenPrivateDir(const std::string& dir) const;

  struct Page {
    std::string path;
    TimePoint expiry;
  };
  const std::string dir_;
  const std::string fallback_;
  mutable std::mutex mu_;
  std::map<std::string, Page> pages_;  // code -> page
};

}  // namespace larkspindle::shell
