#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace larkspindle::platform {

struct DirectoryDialogOptions {
  std::string title;
  // Where the dialog starts; empty: the chooser's own default.
  std::string default_directory;
  bool can_create_directories = false;
};

// Asks the user for a directory. A cancelled dialog is an empty path and no
// error.
class DirectoryChooser {
 public:
  virtual ~DirectoryChooser() = default;
  virtual base::Result<std::string> ChooseDirectory(const DirectoryDialogOptions& options) = 0;
};

// The text given when no chooser program is available.
inline constexpr const char* kNoDirectoryChooserMessage =
    "无法打开目录选择窗口：未找到 zenity，请手动填写目录路径";

// `zenity --file-selection --directory` found on PATH. zenity always lets a
// directory be created from its dialog, so canCreateDirectories needs no flag.
class ZenityDirectoryChooser final : public DirectoryChooser {
 public:
  base::Result<std::string> ChooseDirectory(const DirectoryDialogOptions& options) override;
};

// Answers with what was set and records every request.
class FakeDirectoryChooser final : public DirectoryChooser {
 public:
  base::Result<std::string> ChooseDirectory(const DirectoryDialogOptions& options) override;
  void AnswerWith(base::Result<std::string> answer);
  std::vector<DirectoryDialogOptions> Requests() const;

 private:
  mutable std::mutex mu_;
  base::Result<std::string> answer_;
  std::vector<DirectoryDialogOptions> requests_;
};

struct FileFilter {
  std::string name;                   // "APK 文件"
  std::vector<std::string> patterns;  // "*.apk"
};

struct FileDialogOptions {
  std::string title;
  // Where the dialog starts; empty: the chooser's own default.
  std::string default_directory;
  // The first one is in force when the dialog opens.
  std::vector<FileFilter> filters;
};

// Asks the user for an existing file. A cancelled dialog is an empty path
// and no error.
class FileChooser {
 public:
  virtual ~FileChooser() = default;
  virtual base::Result<std::string> ChooseFile(const FileDialogOptions& options) = 0;
};

// The text given when no chooser program is available.
inline constexpr const char* kNoFileChooserMessage = "无法打开文件选择窗口：未找到 zenity";

// `zenity --file-selection` found on PATH, with the filters as --file-filter.
class ZenityFileChooser final : public FileChooser {
 public:
  base::Result<std::string> ChooseFile(const FileDialogOptions& options) override;
};

}  // namespace larkspindle::platform
