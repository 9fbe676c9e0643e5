#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace larkspindle::shell {

// One file the executable carries: its path relative to the carried tree's
// root ("frontend-vue3/dist/index.html") and its bytes in static storage.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// A read-only tree of files keyed by slash-separated relative paths. It
// refers to the bytes it was built from: embedded files stay where the
// executable has them, FromMap keeps its own copy.
class FileTree {
 public:
  FileTree() = default;
  explicit FileTree(const std::vector<EmbeddedFile>& files);
  static FileTree FromMap(std::map<std::string, std::string> files);

  // The files below dir, with dir's prefix removed. Fails when no file lies
  // below dir: "open <dir>: file does not exist".
  base::Result<FileTree> Sub(std::string_view dir) const;
  // The subtree dir when it can be taken, else the whole tree.
  FileTree SubOrWhole(std::string_view dir) const;

  // The bytes of path (no leading "/"); nullptr when there is no such file.
  const std::string_view* Find(std::string_view path) const;
  size_t size() const { return files_.size(); }
  std::vector<std::string> Paths() const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::shared_ptr<const void> storage_;
};

// Content-Type for a file name by its extension; "application/octet-stream"
// for anything unknown.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace larkspindle::shell
