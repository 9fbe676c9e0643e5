#include "desktop-app/internal/platform/autostart_entry.h"

#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace larkspindle::platform {

namespace {

// An entry file is a few lines; a larger file is not ours and counts as there.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

}  // namespace

base::Result<std::string> DesktopExecArgument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Error::New("the program path cannot be named in a login entry: " + base::Quote(std::string(arg)));
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The value's escape rule comes on top: every backslash is written twice,
  // and '%' is a field code unless doubled.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

base::Result<std::string> AutostartEntryText(const std::string& program) {
  auto exec = DesktopExecArgument(program);
  if (!exec.ok()) return exec.err;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=LarkSpindle\n"
         "Comment=登录后在托盘中运行 LarkSpindle\n"
         "Exec=" + exec.value + " " + kHiddenFlag + "\n"
         "Icon=larkspindle-desktop\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool AutostartEntry::Enabled() const {
  auto data = base::ReadRegularFile(path_, kMaxEntryBytes);
  // An entry that is there but cannot be read is still started by the session.
  if (!data.ok()) return !base::Is(data.err, base::ErrNotExist);
  bool in_entry = false;
  for (const std::string& raw : base::Split(data.value, "\n")) {
    const std::string line = base::TrimSpace(raw);
    if (base::HasPrefix(line, "[")) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = base::TrimSpace(line.substr(0, eq));
    const std::string value = base::TrimSpace(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

base::Error AutostartEntry::Enable() const {
  auto text = AutostartEntryText(program_);
  if (!text.ok()) return text.err;
  base::AtomicWriteOptions write;
  write.mode = 0644;
  write.create_dir = true;
  write.dir_mode = 0700;
  return base::WriteFileAtomic(path_, text.value, write);
}

base::Error AutostartEntry::Disable() const { return base::RemoveIfExists(path_); }

}  // namespace larkspindle::platform
