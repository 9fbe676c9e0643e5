/*
 * Keeps a sorted map from relative path to a view of each file's bytes, built either over bytes
 * the caller keeps alive (embedded files) or over a map whose ownership moves into a shared
 * pointer. Subtrees are new maps with the directory prefix cut from each key, and they share that
 * same owner, so a subtree stays valid after the tree it came from is gone. ContentTypeFor picks a
 * Content-Type from the extension of a path.
 */
#include "desktop-app/internal/shell/file_tree.h"

#include <utility>

#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace larkspindle::shell {

FileTree::FileTree(const std::vector<EmbeddedFile>& files) {
  // Only views are stored, so each file's data must outlive the tree, as static storage does; for
  // a duplicate path, emplace keeps the first.
  for (const auto& f : files) files_.emplace(std::string(f.path), f.data);
}

FileTree FileTree::FromMap(std::map<std::string, std::string> files) {
  // The map is moved under the shared pointer before any view is taken. Its nodes never move after
  // that, so the views into its strings stay valid as long as any tree holds storage_.
  auto owned = std::make_shared<std::map<std::string, std::string>>(std::move(files));
  FileTree tree;
  for (const auto& [path, data] : *owned) tree.files_.emplace(path, std::string_view(data));
  tree.storage_ = owned;
  return tree;
}

base::Result<FileTree> FileTree::Sub(std::string_view dir) const {
  std::string prefix = base::CleanPath(dir);
  // A dir that cleans to "." names the root, so the whole tree is returned unchanged.
  if (prefix == ".") return *this;
  // The trailing slash keeps "frontend-vue3/dist" from matching "frontend-vue3/distant.txt".
  prefix += '/';
  FileTree sub;
  // The subtree shares the owner, so the views it copies keep pointing at live bytes.
  sub.storage_ = storage_;
  // Keys are sorted, so every key with the prefix lies in one run starting at lower_bound; the
  // loop stops at the first key that lacks the prefix.
  for (auto it = files_.lower_bound(prefix); it != files_.end() && base::HasPrefix(it->first, prefix); ++it) {
    sub.files_.emplace(it->first.substr(prefix.size()), it->second);
  }
  if (sub.files_.empty()) return base::Error::New("open " + std::string(dir) + ": file does not exist");
  return sub;
}

FileTree FileTree::SubOrWhole(std::string_view dir) const {
  auto sub = Sub(dir);
  return sub.err ? *this : std::move(sub.value);
}

// files_ uses std::less<>, so the view is looked up without building a string. The returned
// pointer is valid while this tree is alive.
const std::string_view* FileTree::Find(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

std::vector<std::string> FileTree::Paths() const {
  std::vector<std::string> out;
  out.reserve(files_.size());
  for (const auto& [path, data] : files_) out.push_back(path);
  return out;
}

std::string_view ContentTypeFor(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // An extension counts only when its dot comes after the last slash. For "dir.d/noext" the dot at
  // index 3 lies before the slash at 5, so there is none.
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // Matching ignores case and uses the last dot only: "x.CSS" gives ".css", and "a.tar.gz" gives
  // ".gz".
  const std::string ext = base::ToLowerAscii(path.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace larkspindle::shell
