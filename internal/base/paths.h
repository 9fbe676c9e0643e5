#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace larkspindle::base {

// Lexical paths with Go's path/filepath semantics on "/" separators; nothing
// here touches the file system.

// Clean: collapse repeated separators, drop ".", resolve ".." against the
// preceding element, drop a trailing separator; "" becomes ".".
std::string CleanPath(std::string_view p);
// Joins the non-empty elements with "/" and cleans; all empty gives "".
std::string JoinPath(std::initializer_list<std::string_view> elems);
std::string JoinPath(const std::vector<std::string>& elems);
// All but the last element, cleaned ("." when there is none).
std::string DirName(std::string_view p);
// The last element; "." for "", "/" for a path of separators.
std::string BaseName(std::string_view p);
std::string Extension(std::string_view p);
bool IsAbsPath(std::string_view p);
// Joins p to the working directory when relative, then cleans.
std::string AbsPath(std::string_view p);
// Go's filepath.Rel; ok false when target cannot be made relative to base.
bool RelPath(std::string_view base, std::string_view target, std::string* out);

// The running executable's absolute path as the kernel reports it; "" when
// it cannot be determined.
std::string ExecutablePath();

}  // namespace larkspindle::base
