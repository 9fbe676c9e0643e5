#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace larkspindle::lifecycle {

// Appends each step it is given to the file at path, one line each, opening
// the file anew every time (it may be read or removed meanwhile); safe to
// call from several threads. For following the order from outside.
std::function<void(std::string_view step)> StepTraceFile(std::string path);

}  // namespace larkspindle::lifecycle
