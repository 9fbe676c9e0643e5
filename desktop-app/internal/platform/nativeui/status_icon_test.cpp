#include "desktop-app/internal/platform/nativeui/status_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "desktop-app/internal/platform/nativeui/status_icon_png.h"
#include "internal/base/files.h"
#include "testing/temp_dir.h"

namespace larkspindle::nativeui {
namespace {

std::string PngBase64(int size) {
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(image, 0x000000ff);
  gchar* buffer = nullptr;
  gsize length = 0;
  gdk_pixbuf_save_to_buffer(image, &buffer, &length, "png", nullptr, nullptr);
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(buffer), length);
  std::string out = text;
  g_free(text);
  g_free(buffer);
  g_object_unref(image);
  return out;
}

TEST(StatusIcon, TheCarriedIconIsWrittenAsA44PixelImageWithTransparency) {
  testing::TempDir tmp;
  const std::string dir = tmp.Join("run/larkspindle-desktop");
  auto path = WriteStatusIcon(kStatusIconPngBase64, dir);
  ASSERT_FALSE(path.err) << path.err.message();
  EXPECT_EQ(path.value, dir + "/larkspindle-status.png");
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.value.c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(image), 44);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 44);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
  g_object_unref(image);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Written again, the same file.
  EXPECT_EQ(WriteStatusIcon(kStatusIconPngBase64, dir).value, path.value);
}

TEST(StatusIcon, AnythingButA44PixelPngGivesNoIconAndWritesNothing) {
  struct Case {
    std::string name, base64, error;
  } cases[] = {
      {"not base64", "%%%not base64%%%", "status icon:"},
      {"not an image", "aGVsbG8gd29ybGQ=", "status icon:"},
      {"empty", "", "status icon:"},
      {"truncated", std::string(kStatusIconPngBase64).substr(0, 80), "status icon:"},
      {"16 pixels", PngBase64(16), "status icon: not a 44 by 44 image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    auto path = WriteStatusIcon(c.base64, tmp.Join("icons"));
    ASSERT_TRUE(path.err);
    EXPECT_EQ(path.err.message().rfind(c.error, 0), 0u) << path.err.message();
    EXPECT_FALSE(base::PathExists(tmp.Join("icons")));
  }
  EXPECT_FALSE(WriteStatusIcon(PngBase64(44), testing::TempDir().Join("ok")).err);
}

TEST(StatusIcon, AnUnwritableDirectoryIsAnError) {
  testing::TempDir tmp;
  tmp.WriteFile("file", "x");
  EXPECT_TRUE(WriteStatusIcon(kStatusIconPngBase64, tmp.Join("file/icons")).err);
}

}  // namespace
}  // namespace larkspindle::nativeui
