/*
 * Builds a step callback that appends each step name as one line to a file.
 */
#include "desktop-app/internal/lifecycle/step_trace.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace larkspindle::lifecycle {

std::function<void(std::string_view step)> StepTraceFile(std::string path) {
  // Shared by every copy of the callback, so copies also take turns writing.
  auto mu = std::make_shared<std::mutex>();
  return [mu, path = std::move(path)](std::string_view step) {
    std::lock_guard lock(*mu);
    // When the file cannot be opened, that step is dropped without any error.
    if (FILE* f = std::fopen(path.c_str(), "a")) {
      // A string_view need not end in a NUL, so its length bounds what is printed.
      std::fprintf(f, "%.*s\n", static_cast<int>(step.size()), step.data());
      std::fclose(f);
    }
  };
}

}  // namespace larkspindle::lifecycle
