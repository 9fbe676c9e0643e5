#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace larkspindle::testing {

// What tests look at after code wrote files. Each records a test failure
// (naming the path) when it cannot look, and then returns an empty value.

// The whole content of the file at path.
std::string ReadAll(const std::string& path);

// The permission bits (07777) of path, following links.
mode_t ModeOf(const std::string& path);

// Every name in dir ("." and ".." left out), sorted: leftover temporary files
// show up here.
std::vector<std::string> DirEntries(const std::string& dir);

// Writes content to path (mode 0600) and dates it an hour back, as a
// temporary file left by a write of an earlier process looks.
void WriteStaleFile(const std::string& path, const std::string& content);

}  // namespace larkspindle::testing
