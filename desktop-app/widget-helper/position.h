#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace larkspindle::widgethelper {

// Where the user last put the floating widget: its top left corner on the
// screen, in the desktop's configuration directory, kept across starts.
struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};

constexpr auto JsonFields(const Position*) {
  return base::Record<Position>("widget.position", base::Field("x", &Position::x), base::Field("y", &Position::y));
}

inline constexpr const char* kPositionFileName = "widget-position.json";

// <config dir>/widget-position.json; empty when there is no configuration
// directory (no HOME).
std::string PositionPath();
// None when the file is missing, unreadable or not a position.
std::optional<Position> LoadPosition(const std::string& path);
// Replaces the file (its directory made 0700 when missing).
base::Error SavePosition(const std::string& path, const Position& position);

// A rectangle of the screen (a monitor's work area).
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};
// Where a window of size w×h goes: at wanted when given, moved into area so
// that it is wholly inside (as far as it fits); without wanted, the area's
// top right corner less a margin.
Position Place(const std::optional<Position>& wanted, int w, int h, const Area& area);

}  // namespace larkspindle::widgethelper
