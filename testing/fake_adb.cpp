#include "testing/fake_adb.h"

#include <algorithm>
#include <filesystem>

#include "internal/base/files.h"
#include "testing/fake_exec.h"
#include "desktop-app/internal/settings/platform.h"

namespace larkspindle::testing {

namespace fs = std::filesystem;

namespace {

// .args gets its final name only after the input has been fully read, so Calls never sees a call
// that is half recorded. Device commands run with PATH=/nonexistent, so only the am function and
// shell builtins can run. A call with no reply prints nothing and exits 0, and only exit code 0
// leaves the ran/<key> marker that @after replies look for.
constexpr const char* kScript = R"SH(
S='@SCENARIO@'
mkdir -p "$S/calls" "$S/ran"
call="$S/calls/$(date +%s%N)-$$"
for a in "$@"; do printf '%s\0' "$a"; done > "$call.args.tmp"
cat > "$call.stdin"
mv "$call.args.tmp" "$call.args"
if [ "$1" = "-s" ]; then shift 2; fi
key="$1"
if [ "$1" = "shell" ]; then
  # The device's shell runs the command: "am" only records what it was given,
  # and with an empty PATH nothing else the text might name can run.
  AM='am() { for a in "$@"; do printf "%s\0" "$a"; done > "$AM_OUT.am"; while [ $# -gt 0 ]; do if [ "$1" = "-d" ]; then printf "%s" "$2" > "$AM_OUT.uri"; fi; shift; done; }'
  if [ $# -eq 2 ] && [ "$2" = "sh" ]; then
    IFS= read -r first < "$call.stdin"
    key="shell-${first%% *}"
    { printf '%s\n' "$AM"; cat "$call.stdin"; } | AM_OUT="$call" PATH=/nonexistent /bin/sh >/dev/null 2>&1
  else
    key="shell-${2%% *}"
    if [ $# -eq 2 ]; then AM_OUT="$call" PATH=/nonexistent /bin/sh -c "$AM; $2" >/dev/null 2>&1; fi
  fi
fi
r=""
for d in "$S/replies/$key@"*; do
  [ -d "$d" ] || continue
  if [ -e "$S/ran/${d##*@}" ]; then r="$d"; break; fi
done
if [ -z "$r" ] && [ -d "$S/replies/$key" ]; then r="$S/replies/$key"; fi
code=0
if [ -n "$r" ]; then
  if [ -f "$r/delay" ]; then sleep "$(cat "$r/delay")" </dev/null >/dev/null 2>&1; fi
  if [ -f "$r/out" ]; then cat "$r/out"; fi
  if [ -f "$r/err" ]; then cat "$r/err" >&2; fi
  if [ -f "$r/code" ]; then code=$(cat "$r/code"); fi
fi
if [ "$code" = 0 ]; then : > "$S/ran/$key"; fi
exit "$code"
)SH";

// A missing file reads as empty.
std::string ReadAll(const fs::path& p) { return base::ReadFile(p.string()).value; }

// Words each ended by a NUL, as the script records an argv.
std::vector<std::string> SplitNul(const std::string& raw) {
  // Each word must end with a NUL, and any text after the last NUL is dropped. For example,
  // "a\0b\0" gives {"a","b"}, and "" gives {}.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < raw.size()) {
    const size_t end = raw.find('\0', start);
    if (end == std::string::npos) break;
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A failed write is ignored.
void WriteAll(const fs::path& p, const std::string& text) { (void)base::WriteFile(p.string(), text, 0644); }

}  // namespace

FakeAdb::FakeAdb(std::string path) : path_(std::move(path)) {
  fs::create_directories(fs::path(path_).parent_path());
  std::string body = kScript;
  // 10 is the length of "@SCENARIO@". Only the first occurrence is replaced, and the script holds
  // just one.
  body.replace(body.find("@SCENARIO@"), 10, scenario_.path());
  WriteScript(fs::path(path_).parent_path().string(), fs::path(path_).filename().string(), body);
  // Sets default replies for version and devices, so a caller that probes adb before anything else
  // gets an answer. A test can override them by calling On again.
  On("version", {.out = "Android Debug Bridge version 1.0.41\nVersion 35.0.2-12147458\nInstalled as " + path_ + "\n"});
  On("devices", {.out = std::string(kDevicesHeader) + "\n"});
}

// LS_PLATFORM_TAG is joined at compile time. For home "/h", this gives
// "/h/.local/share/larkspindle/runtime/platform-tools/<tag>/adb".
std::string FakeAdb::RuntimePath(const std::string& home) {
  return home + "/.local/share/larkspindle/runtime/platform-tools/" LS_PLATFORM_TAG "/adb";
}

void FakeAdb::On(const std::string& key, const Reply& reply, const std::string& after) const {
  // An empty after gives replies/<key>. Otherwise it gives replies/<key>@<after>, which the script
  // prefers once ran/<after> exists.
  const fs::path dir = fs::path(scenario_.path()) / "replies" / (after.empty() ? key : key + "@" + after);
  // Clearing the directory first means a reply given again replaces the old one completely, so a
  // delay from an earlier call does not linger.
  fs::remove_all(dir);
  fs::create_directories(dir);
  WriteAll(dir / "out", reply.out);
  WriteAll(dir / "err", reply.err);
  WriteAll(dir / "code", std::to_string(reply.code));
  if (reply.delay > 0) WriteAll(dir / "delay", std::to_string(reply.delay));
}

// The calls directory only exists after the first run, so no directory means no calls.
std::vector<FakeAdb::Call> FakeAdb::Calls() const {
  std::vector<std::string> names;
  const fs::path calls = fs::path(scenario_.path()) / "calls";
  if (!fs::exists(calls)) return {};
  for (const auto& entry : fs::directory_iterator(calls)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".args") == 0)
      names.push_back(name.substr(0, name.size() - 5));
  }
  // Names start with the nanosecond time, so sorting by name follows call order as long as the
  // times have the same number of digits. The pid part breaks ties.
  std::sort(names.begin(), names.end());
  std::vector<Call> out;
  for (const std::string& n : names) {
    Call c;
    c.args = SplitNul(ReadAll(calls / (n + ".args")));
    c.stdin_text = ReadAll(calls / (n + ".stdin"));
    // uri is left unset when am got no -d, which keeps it apart from a -d with an empty value.
    if (fs::exists(calls / (n + ".uri"))) c.uri = ReadAll(calls / (n + ".uri"));
    c.am_args = SplitNul(ReadAll(calls / (n + ".am")));
    out.push_back(std::move(c));
  }
  return out;
}

// Computes the key the same way the script does. For example, {"-s","X","shell","am start -d u"}
// gives "shell-am". A call made of only "-s" and a serial has no key and is skipped.
std::vector<FakeAdb::Call> FakeAdb::CallsOf(const std::string& key) const {
  std::vector<Call> out;
  for (Call& c : Calls()) {
    size_t i = (!c.args.empty() && c.args[0] == "-s") ? 2 : 0;
    if (i >= c.args.size()) continue;
    std::string k = c.args[i];
    if (k == "shell" && i + 2 == c.args.size() && c.args[i + 1] == "sh") {
      k = "shell-" + c.stdin_text.substr(0, c.stdin_text.find_first_of(" \n"));
    } else if (k == "shell" && i + 1 < c.args.size()) {
      k = "shell-" + c.args[i + 1].substr(0, c.args[i + 1].find(' '));
    }
    if (k == key) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace larkspindle::testing
