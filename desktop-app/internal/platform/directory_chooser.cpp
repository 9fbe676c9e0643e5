#include "desktop-app/internal/platform/directory_chooser.h"

#include "internal/base/process.h"
#include "internal/base/text.h"

namespace larkspindle::platform {

namespace {

// Runs `zenity --file-selection` with args and the start directory; the
// chosen path, "" when cancelled, not_found when there is no zenity.
base::Result<std::string> RunZenitySelection(std::vector<std::string> args, const std::string& title,
                                             const std::string& default_directory, const char* not_found) {
  auto path = base::LookPath("zenity");
  if (path.err) {
    if (base::Is(path.err, base::ErrExecNotFound)) return base::Error::New(not_found);
    return path.err;
  }
  base::ProcessOptions opts;
  opts.argv = {path.value, "--file-selection"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  if (!title.empty()) opts.argv.push_back("--title=" + title);
  if (!default_directory.empty()) {
    // A trailing slash makes zenity open the directory itself rather than
    // select it inside its parent.
    std::string dir = default_directory;
    if (dir.back() != '/') dir += '/';
    opts.argv.push_back("--filename=" + dir);
  }
  // The dialog is ours: it must not stay on the screen once we have quit.
  opts.supervised = true;
  base::RunResult run = base::Run(std::move(opts));
  if (run.exit_code == 1) return std::string();  // cancelled or closed
  if (run.err) {
    std::string detail = base::TrimSpace(run.stderr_text);
    if (detail.empty()) return base::Error::Wrapf("zenity", run.err);
    return base::Error::Wrap("zenity: " + run.err.message() + ": " + detail, run.err);
  }
  return base::TrimRight(run.stdout_text, "\r\n");
}

}  // namespace

base::Result<std::string> ZenityDirectoryChooser::ChooseDirectory(const DirectoryDialogOptions& options) {
  return RunZenitySelection({"--directory"}, options.title, options.default_directory, kNoDirectoryChooserMessage);
}

base::Result<std::string> ZenityFileChooser::ChooseFile(const FileDialogOptions& options) {
  std::vector<std::string> args;
  for (const FileFilter& f : options.filters) args.push_back("--file-filter=" + f.name + " | " + base::Join(f.patterns, " "));
  return RunZenitySelection(std::move(args), options.title, options.default_directory, kNoFileChooserMessage);
}

base::Result<std::string> FakeDirectoryChooser::ChooseDirectory(const DirectoryDialogOptions& options) {
  std::lock_guard lock(mu_);
  requests_.push_back(options);
  return answer_;
}

void FakeDirectoryChooser::AnswerWith(base::Result<std::string> answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

std::vector<DirectoryDialogOptions> FakeDirectoryChooser::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace larkspindle::platform
