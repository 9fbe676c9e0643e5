/*
 * Draws the coloured status icons with cairo as in-memory PNGs and gives a fixed symbolic SVG for
 * the checking state. WriteStatusIcons writes one PNG for each kColours entry at
 * kStatusIconPixels, then the SVG, into a per-user runtime directory. The first failure stops the
 * writes and is returned.
 */
#include "desktop-app/internal/platform/nativeui/status_icon.h"

#include <cairo.h>
#include <glib.h>

#include <cmath>

#include "desktop-app/internal/menu/status_menu.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"

namespace larkspindle::nativeui {

namespace {

struct Rgb {
  double r, g, b;
};

// Pairs a status icon name with the fill of its disc.
struct Colour {
  const char* name;
  Rgb fill;
};

// Mid-light fills: white reads on them, and they stand out from both a dark
// and a light panel.
constexpr Colour kColours[] = {
    {menu::kStatusIconRunning, {0x1a / 255.0, 0x8f / 255.0, 0x4e / 255.0}},
    {menu::kStatusIconStopped, {0x64 / 255.0, 0x6d / 255.0, 0x7a / 255.0}},
    {menu::kStatusIconError, {0xd0 / 255.0, 0x31 / 255.0, 0x2d / 255.0}},
};

// The spindle, drawn in a 44-unit square around its centre, tilted like the
// application's icon.
void SpindlePath(cairo_t* cr) {
  cairo_move_to(cr, 22, 8.5);
  cairo_curve_to(cr, 29.5, 15, 29.5, 29, 22, 35.5);
  cairo_curve_to(cr, 14.5, 29, 14.5, 15, 22, 8.5);
  cairo_close_path(cr);
}

// cairo's PNG writer passes each chunk here, and appending to the string in closure builds the
// whole file.
cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string DrawStatusIcon(std::string_view name, int size) {
  const Colour* colour = nullptr;
  for (const auto& c : kColours) {
    // A name not in kColours, such as the checking icon written as SVG, leaves colour null and
    // yields an empty string.
    if (name == c.name) colour = &c;
  }
  if (colour == nullptr || size <= 0) return "";
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  // Drawing uses 44-unit coordinates scaled to size, e.g. size 22 gives a factor of 0.5.
  cairo_scale(cr, size / 44.0, size / 44.0);
  // A white rim, then the coloured disc.
  cairo_arc(cr, 22, 22, 21.5, 0, 2 * M_PI);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.95);
  cairo_fill(cr);
  cairo_arc(cr, 22, 22, 19, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, colour->fill.r, colour->fill.g, colour->fill.b);
  cairo_fill(cr);
  // The white spindle with three threads across it.
  cairo_translate(cr, 22, 22);
  cairo_rotate(cr, 35 * M_PI / 180);
  cairo_translate(cr, -22, -22);
  SpindlePath(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill_preserve(cr);
  // fill_preserve keeps the spindle path for clip, so the bars drawn next show only inside the
  // spindle.
  cairo_clip(cr);
  cairo_set_source_rgb(cr, colour->fill.r, colour->fill.g, colour->fill.b);
  for (double y : {16.5, 21.0, 25.5}) cairo_rectangle(cr, 12, y, 20, 2);
  cairo_fill(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(surface, AppendPng, &png);
  cairo_surface_destroy(surface);
  return png;
}

std::string SymbolicStatusIconSvg() {
  return R"svg(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 44 44">
  <circle cx="22" cy="22" r="19.5" fill="none" stroke="#bebebe" stroke-width="4"/>
  <path transform="rotate(35 22 22)" d="M22 8.5 C29.5 15 29.5 29 22 35.5 C14.5 29 14.5 15 22 8.5 Z" fill="#bebebe"/>
</svg>
)svg";
}

base::Error WriteStatusIcons(const std::string& dir) {
  // The directory is created for the owner only (0700), and each file gets mode 0644.
  if (auto err = base::MkdirAll(dir, 0700)) return err;
  for (const auto& c : kColours) {
    const std::string png = DrawStatusIcon(c.name, kStatusIconPixels);
    if (png.empty()) return base::Error::New(std::string("status icon: cannot draw ") + c.name);
    if (auto err = base::WriteFileAtomic(base::JoinPath({dir, std::string(c.name) + ".png"}), png, {.mode = 0644})) {
      return err;
    }
  }
  return base::WriteFileAtomic(base::JoinPath({dir, std::string(menu::kStatusIconChecking) + ".svg"}),
                               SymbolicStatusIconSvg(), {.mode = 0644});
}

// Follows XDG_RUNTIME_DIR, e.g. /run/user/1000 gives /run/user/1000/larkspindle-desktop.
std::string StatusIconDir() { return base::JoinPath({g_get_user_runtime_dir(), "larkspindle-desktop"}); }

}  // namespace larkspindle::nativeui
