#pragma once

// What a reader of the program's own files meets when the file is not one:
// the rows of every such reader's test table, and a guard that turns a
// reader stuck on them into a failure instead of a suite that never ends.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace larkspindle::testing {

enum class Hostile {
  kFifo,           // no writer: a plain open waits for one forever
  kLinkToDevZero,  // a symbolic link to /dev/zero: reads never end
  kDirectory,
  kOversize,  // a regular file one byte over the reader's cap
};

struct HostileCase {
  const char* name;
  Hostile kind;
};

inline constexpr HostileCase kHostileFiles[] = {
    {"fifo", Hostile::kFifo},
    {"link_to_dev_zero", Hostile::kLinkToDevZero},
    {"directory", Hostile::kDirectory},
    {"oversize", Hostile::kOversize},
};

// Put into planted content; no error text or message may repeat it.
inline constexpr std::string_view kHostileSentinel = "hostile-file-sentinel";

// Replaces whatever is at path with the kind (parents created). The oversize
// file is content padded with blanks to cap + 1 bytes: content is what the
// reader accepts when it is small, so only the size can refuse it. Records a
// test failure when something cannot be made.
void PlantHostileFile(const std::string& path, Hostile kind, std::size_t cap, std::string_view content);

// The file type at path, links not followed (S_IFIFO, S_IFLNK, ...); 0 when
// nothing is there. A refused file stays as it was.
mode_t FileTypeOf(const std::string& path);

inline constexpr std::chrono::seconds kPromptLimit{10};

// Tells which call never returned and ends the test process with a failure:
// the stuck thread cannot be taken back, and waiting on would block the suite.
[[noreturn]] void FailStuck(std::string_view what, std::chrono::seconds limit);

// Runs fn on a thread of its own and gives its result once it returns. A fn
// still running after limit (blocked on a FIFO, reading a device without end)
// ends the process through FailStuck.
template <class F>
auto ReturnsPromptly(std::string_view what, F fn, std::chrono::seconds limit = kPromptLimit) {
  using R = decltype(fn());
  auto done = std::make_shared<std::promise<R>>();
  std::future<R> result = done->get_future();
  std::thread([done, fn = std::move(fn)]() mutable { done->set_value(fn()); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) FailStuck(what, limit);
  return result.get();
}

}  // namespace larkspindle::testing
