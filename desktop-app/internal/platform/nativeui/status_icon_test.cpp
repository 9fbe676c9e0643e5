/*
 * Checks the status icons that DrawStatusIcon draws and WriteStatusIcons writes. Each coloured
 * state icon is decoded with gdk-pixbuf, and its size, transparent corner and contrast against a
 * dark and a light panel are measured. The written directory is checked for its files and its
 * permission bits. A last test composites every icon at three sizes onto strips in the panel
 * colours and saves them as PNGs for a person to inspect. Load and ShareThatStandsOut are the
 * helpers the tests share.
 */
#include "desktop-app/internal/platform/nativeui/status_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "desktop-app/internal/menu/status_menu.h"
#include "internal/base/files.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"

namespace larkspindle::nativeui {
namespace {

// A dark and a light panel, as the common desktop themes draw them.
struct Panel {
  const char* name;
  guint8 r, g, b;
};
constexpr Panel kPanels[] = {{"dark", 0x1e, 0x1e, 0x1e}, {"light", 0xf6, 0xf5, 0xf4}};
// Only the three PNG names; the symbolic icon is an SVG and is checked on its own.
const char* const kColoured[] = {menu::kStatusIconRunning, menu::kStatusIconStopped, menu::kStatusIconError};

// Decodes image bytes by feeding them to a loader, ignoring errors, so a failure shows as a null
// result. The pixbuf belongs to the loader, so a reference is taken before the loader is released;
// the caller must unref it.
GdkPixbuf* Load(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  if (image) g_object_ref(image);
  g_object_unref(loader);
  return image;
}

// Relative luminance of a colour given as 0–255 channels: each channel is linearised, then
// weighted. White gives 1.0 and black 0.0, so their contrast (1.05 / 0.05) is 21.
double Luminance(double r, double g, double b) {
  auto lin = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(r / 255) + 0.7152 * lin(g / 255) + 0.0722 * lin(b / 255);
}

// The share of the icon's visible pixels that stand out from the panel with
// at least the 3:1 contrast asked of graphics.
double ShareThatStandsOut(GdkPixbuf* icon, const Panel& panel) {
  const int w = gdk_pixbuf_get_width(icon), h = gdk_pixbuf_get_height(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon), n = gdk_pixbuf_get_n_channels(icon);
  const guchar* px = gdk_pixbuf_get_pixels(icon);
  const double bg = Luminance(panel.r, panel.g, panel.b);
  int visible = 0, standing = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = px + y * stride + x * n;
      // An image without an alpha channel counts every pixel as opaque. Pixels under half opacity
      // are left out of both counts, so transparent corners cannot lower the share.
      const double a = n == 4 ? p[3] / 255.0 : 1.0;
      if (a < 0.5) continue;
      ++visible;
      // Over the panel, as the panel draws it.
      const double l = Luminance(p[0] * a + panel.r * (1 - a), p[1] * a + panel.g * (1 - a), p[2] * a + panel.b * (1 - a));
      // The lighter luminance over the darker, each plus 0.05. The dark panel (0x1e, luminance
      // about 0.013) against white gives about 17, well over 3.
      const double ratio = (std::max(l, bg) + 0.05) / (std::min(l, bg) + 0.05);
      if (ratio >= 3.0) ++standing;
    }
  }
  // An image with no visible pixels scores 0 and so fails the 0.5 bar instead of dividing by zero.
  return visible ? static_cast<double>(standing) / visible : 0;
}

TEST(StatusIcon, EachStateIconStandsOutOnADarkAndOnALightPanel) {
  for (const char* name : kColoured) {
    SCOPED_TRACE(name);
    GdkPixbuf* icon = Load(DrawStatusIcon(name, kStatusIconPixels));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 44);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 44);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    // Byte 3 of the buffer is the alpha of the top-left pixel.
    EXPECT_EQ(gdk_pixbuf_get_pixels(icon)[3], 0) << "its corners are transparent";
    for (const Panel& panel : kPanels) {
      EXPECT_GE(ShareThatStandsOut(icon, panel), 0.5) << panel.name;
    }
    g_object_unref(icon);
  }
  // The states differ from each other.
  EXPECT_NE(DrawStatusIcon(menu::kStatusIconRunning, 44), DrawStatusIcon(menu::kStatusIconError, 44));
  // An unknown name and a zero size each give an empty string rather than an image.
  EXPECT_EQ(DrawStatusIcon("larkspindle-status-unknown", 44), "");
  EXPECT_EQ(DrawStatusIcon(menu::kStatusIconRunning, 0), "");
}

TEST(StatusIcon, EveryIconIsWrittenIntoAPrivateDirectory) {
  testing::TempDir tmp;
  const std::string dir = tmp.Join("run/larkspindle-desktop");
  // An error tests true, so this demands success even though the parent "run" does not exist yet.
  ASSERT_FALSE(WriteStatusIcons(dir));
  for (const char* name : kColoured) {
    GdkPixbuf* image = gdk_pixbuf_new_from_file((dir + "/" + name + ".png").c_str(), nullptr);
    ASSERT_NE(image, nullptr) << name;
    EXPECT_EQ(gdk_pixbuf_get_width(image), kStatusIconPixels);
    g_object_unref(image);
  }
  // Rasterising the SVG at 22 by 22 shows that it parses.
  GdkPixbuf* symbolic = gdk_pixbuf_new_from_file_at_size(
      (dir + "/" + menu::kStatusIconChecking + ".svg").c_str(), 22, 22, nullptr);
  ASSERT_NE(symbolic, nullptr) << "an SVG the panel can load";
  g_object_unref(symbolic);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second write into the existing directory must succeed as well.
  EXPECT_FALSE(WriteStatusIcons(dir)) << "written again";

  tmp.WriteFile("file", "x");
  // A path below a regular file cannot become a directory, so this write must report an error.
  EXPECT_TRUE(WriteStatusIcons(tmp.Join("file/icons")));
}

// What the icons look like on a dark and on a light panel, at the sizes
// panels use, for a person to look at: build/e2e-screenshots/tray-icons-*.png.
TEST(StatusIcon, ScreenshotsOnADarkAndOnALightPanel) {
  const std::string shots = testing::BuildDir() + "/e2e-screenshots";
  ASSERT_FALSE(base::MkdirAll(shots, 0755));
  testing::TempDir tmp;
  // The SVG goes to a file so that gdk-pixbuf can rasterise it at each size.
  const std::string svg = tmp.WriteFile("symbolic.svg", SymbolicStatusIconSvg());
  for (const Panel& panel : kPanels) {
    const int sizes[] = {22, 32, 44};
    // Four columns (symbolic plus three coloured) and three rows, each cell 44 pixels plus
    // spacing: width 4 × 60 + 16 = 256, height 3 × 52 + 8 = 164.
    GdkPixbuf* strip = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 4 * (44 + 16) + 16, 3 * (44 + 8) + 8);
    // The fill colour is packed as 0xRRGGBBAA with alpha 0xff, so the panel is opaque.
    gdk_pixbuf_fill(strip, (guint32(panel.r) << 24) | (guint32(panel.g) << 16) | (guint32(panel.b) << 8) | 0xff);
    for (int row = 0; row < 3; ++row) {
      const int size = sizes[row];
      std::vector<GdkPixbuf*> icons;
      icons.push_back(gdk_pixbuf_new_from_file_at_size(svg.c_str(), size, size, nullptr));
      for (const char* name : kColoured) icons.push_back(Load(DrawStatusIcon(name, size)));
      for (size_t i = 0; i < icons.size(); ++i) {
        ASSERT_NE(icons[i], nullptr);
        // Each icon is blended by its alpha at scale 1, at x = 16 + 60i, y = 8 + 52·row; the third
        // icon of row 1 lands at (136, 60).
        gdk_pixbuf_composite(icons[i], strip, 16 + i * 60, 8 + row * 52, size, size, 16 + i * 60, 8 + row * 52, 1, 1,
                             GDK_INTERP_BILINEAR, 255);
        g_object_unref(icons[i]);
      }
    }
    const std::string path = shots + "/tray-icons-" + panel.name + ".png";
    EXPECT_TRUE(gdk_pixbuf_save(strip, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(strip);
  }
}

}  // namespace
}  // namespace larkspindle::nativeui
