#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace larkspindle::nativeui {

// Shown instead of an icon when there is none.
inline constexpr const char* kStatusIconFallbackLabel = "LS";
// The pixel size the coloured icons are drawn at; panels scale them down.
inline constexpr int kStatusIconPixels = 44;

// The status item's icons (the names of menu/status_menu.h): a spindle in a
// ring. The symbolic one is a grey SVG that a panel may recolour; the state
// ones are a coloured disc (green running, grey stopped, red failed) with a
// white spindle and a white rim, so that each reads on a dark panel as well
// as on a light one.
//
// One icon as a PNG image of size pixels; empty for a name that is not one
// of the coloured icons.
std::string DrawStatusIcon(std::string_view name, int size);
// The symbolic icon's SVG text.
std::string SymbolicStatusIconSvg();

// Writes every icon once into dir (created 0700), as <name>.png and
// <symbolic name>.svg; the panel finds them there by name.
base::Error WriteStatusIcons(const std::string& dir);

// Where the icons go: the user's runtime directory.
std::string StatusIconDir();

}  // namespace larkspindle::nativeui
