/*
 * Sets the name GLib reports for the program. Once GTK is up, it also sets the window class and
 * the default window icons, taken from PNGs located relative to the executable.
 */
#include "desktop-app/internal/platform/nativeui/identity.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <string>

#include "internal/base/files.h"
#include "internal/base/paths.h"

namespace larkspindle::nativeui {

void SetProgramIdentity() { g_set_prgname(kProgramName); }

void SetClassAndIcon() {
  char self[4096];
  // readlink adds no terminating NUL, so the path is built from n; on failure n is -1 and only the
  // icon-name fallback remains.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  GList* icons = nullptr;
  if (n > 0) {
    const std::string hicolor =
        base::JoinPath({base::DirName(std::string(self, static_cast<size_t>(n))), "..", "share", "icons", "hicolor"});
    for (const char* size : {"16x16", "32x32", "48x48", "64x64", "128x128", "256x256"}) {
      const std::string png = base::JoinPath({hicolor, size, "apps", std::string(kProgramName) + ".png"});
      if (!base::FileExistsNotDir(png)) continue;
      if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(png.c_str(), nullptr)) icons = g_list_append(icons, icon);
    }
  }
  // Sizes whose PNG is missing or fails to load are skipped, so the list may be partial or empty.
  if (icons != nullptr) {
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  } else {
    gtk_window_set_default_icon_name(kProgramName);
  }
  gdk_set_program_class(kProgramName);
}

}  // namespace larkspindle::nativeui
