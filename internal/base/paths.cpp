/*
 * Lexical path helpers on "/" separators in the manner of Go's path/filepath, plus two lookups
 * that ask the system. CleanPath is the core: JoinPath, DirName and AbsPath end by cleaning, and
 * RelPath cleans both paths before walking them element by element. The working directory and the
 * executable path are read into buffers that grow until the result fits.
 */
#include "internal/base/paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/text.h"

namespace larkspindle::base {

namespace {

// Empty elements are skipped before joining, so {"", "a"} gives "a" rather than "/a". With no
// element left the result is "", not the "." that CleanPath would give.
template <typename It>
std::string JoinRange(It begin, It end) {
  std::string joined;
  bool any = false;
  for (It it = begin; it != end; ++it) {
    std::string_view e(*it);
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string WorkingDirectory() {
  // The buffer doubles only while getcwd reports ERANGE; any other failure yields "".
  std::vector<char> buf(4096);
  while (true) {
    if (getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // For "abc/def/../../.." the first two ".." pop "def" and then "abc", leaving out empty. The
      // third has nothing above dotdot, so, the path being relative, it appends "..", which
      // becomes the new floor at dotdot = 2.
      if (out.size() > dotdot) {
        // Drop the last element.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before each kept element except the first of a relative path or the one
      // just after the root slash.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; r++) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) { return JoinRange(elems.begin(), elems.end()); }

std::string JoinPath(const std::vector<std::string>& elems) { return JoinRange(elems.begin(), elems.end()); }

std::string DirName(std::string_view p) {
  // Keeps everything through the last slash and lets CleanPath drop that slash: "a/b/" cleans to
  // "a/b", while "abc" keeps "" and cleans to ".".
  size_t i = p.size();
  while (i > 0 && p[i - 1] != '/') i--;
  return CleanPath(p.substr(0, i));
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::string Extension(std::string_view p) {
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; i--) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbsPath(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string AbsPath(std::string_view p) {
  if (IsAbsPath(p)) return CleanPath(p);
  // When the working directory is gone the path stays relative (cleaned);
  // callers that need an absolute path check IsAbsPath on the result.
  const std::string wd = WorkingDirectory();
  if (wd.empty()) return CleanPath(p);
  return JoinPath({wd, p});
}

bool RelPath(std::string_view basepath, std::string_view targpath, std::string* out) {
  std::string base = CleanPath(basepath);
  std::string targ = CleanPath(targpath);
  if (targ == base) {
    if (out) *out = ".";
    return true;
  }
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return false;
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') bi++;
    while (ti < tl && targ[ti] != '/') ti++;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    if (b0 == bi && t0 == ti) break;  // both exhausted (cannot happen for different paths)
    b0 = bi;
    t0 = ti;
  }
  // A differing base element of ".." names a directory a lexical walk cannot know, so no relative
  // path exists.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return false;
  std::string rel;
  if (b0 != bl) {
    // Base elements left: go up before going down.
    size_t seps = 0;
    for (size_t i = b0; i < bl; i++) {
      if (base[i] == '/') seps++;
    }
    rel = "..";
    for (size_t i = 0; i < seps; i++) rel += "/..";
    if (t0 != tl) {
      rel += '/';
      rel += targ.substr(t0);
    }
  } else {
    rel = targ.substr(t0);
  }
  if (out) *out = rel;
  return true;
}

std::string ExecutablePath() {
  std::string buf(256, '\0');
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    // readlink adds no terminator and fills the whole buffer when the name may be cut off, so only
    // a shorter result is taken.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    if (buf.size() > (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
  // The kernel marks a replaced or removed executable; the path is still the
  // one the program was started from.
  constexpr std::string_view kDeleted = " (deleted)";
  if (HasSuffix(buf, kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

}  // namespace larkspindle::base
