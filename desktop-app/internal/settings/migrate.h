#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace larkspindle::settings {

// Where each entry of the old directory goes: its path relative to the old
// directory ("runtime", "webview/cache") and its new full path. An entry
// with its own destination is not carried along with its parent; an entry
// that has none goes where its parent goes, under its own name, and a
// top-level entry without one goes into the configuration directory.
struct LegacyDestination {
  std::string entry;
  std::string to;
};

// What a migration did.
struct MigrationReport {
  // Moved entries (top level or with their own destination): "<from> -> <to>".
  std::vector<std::string> moved;
  // Files left in the old directory because the new place already had one.
  std::vector<std::string> kept;
  // Set when the migration failed; everything it had moved is back.
  base::Error err;
  // The undo itself failed for these paths (they are in the new place).
  std::vector<std::string> not_restored;
};

// Moves every entry of old_dir into its new place: a file or a link is
// renamed (RENAME_NOREPLACE) or, across file systems, copied with its mode
// and times and removed from the old place once everything else has
// succeeded; directories are created with their old modes (missing parents
// with 0700) and merged into existing ones. An existing file is never
// overwritten: the old one stays where it was. On any failure every step
// done so far is undone in reverse order, so the old tree is as it was.
// Emptied old directories (old_dir included) are removed. A missing old_dir
// is nothing to do. Entries that are neither files, links nor directories
// stay where they are.
MigrationReport MigrateTree(const std::string& old_dir, const std::string& default_to,
                            const std::vector<LegacyDestination>& destinations);

// Moves ~/Library/Application Support/LarkSpindle, where earlier versions
// kept everything, into the XDG directories once: runtime/ to the data
// directory, logs/ and diagnostics/ to the state directory, the web view's
// cache to the cache directory, the rest to the configuration directory.
// Each line of what happened goes to log (no file contents, no secrets).
MigrationReport MigrateLegacyDirs(const std::function<void(const std::string&)>& log);

}  // namespace larkspindle::settings
