#include "desktop-app/internal/platform/nativeui/status_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include "internal/base/files.h"
#include "internal/base/paths.h"

namespace larkspindle::nativeui {

namespace {
constexpr int kIconPixels = 44;
}

std::string StatusIconDir() { return base::JoinPath({g_get_user_runtime_dir(), "larkspindle-desktop"}); }

base::Result<std::string> WriteStatusIcon(std::string_view png_base64, const std::string& dir) {
  const std::string text(png_base64);
  gsize size = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &size);
  const std::string png(reinterpret_cast<const char*>(bytes), size);
  g_free(bytes);

  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  bool ok = loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* image = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  const bool right_size =
      image && gdk_pixbuf_get_width(image) == kIconPixels && gdk_pixbuf_get_height(image) == kIconPixels;
  std::string why = error ? error->message : "not a PNG image";
  if (error) g_error_free(error);
  if (loader) {
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
  // A whole PNG ends with its IEND chunk; the loader takes a cut one too.
  static constexpr std::string_view kEnd("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  if (ok && (png.size() < kEnd.size() || png.compare(png.size() - kEnd.size(), kEnd.size(), kEnd) != 0)) {
    ok = false;
    why = "the PNG image is cut short";
  }
  if (!ok || !image) return base::Error::New("status icon: " + why);
  if (!right_size) return base::Error::New("status icon: not a 44 by 44 image");

  if (auto err = base::MkdirAll(dir, 0700)) return err;
  const std::string path = base::JoinPath({dir, std::string(kStatusIconName) + ".png"});
  if (auto err = base::WriteFileAtomic(path, png, {.mode = 0644})) return err;
  return path;
}

}  // namespace larkspindle::nativeui
