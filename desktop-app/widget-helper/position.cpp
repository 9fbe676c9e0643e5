/*
 * Keeps the widget's top left corner as a two-field JSON file and fits a wanted corner into a
 * screen rectangle. LoadPosition and SavePosition both treat an empty path, as PositionPath gives
 * without a configuration directory, as no file.
 */
#include "desktop-app/widget-helper/position.h"

#include <algorithm>

#include "desktop-app/internal/settings/layout.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"

namespace larkspindle::widgethelper {

namespace {
constexpr size_t kMaxPositionFile = 4096;
constexpr int kMargin = 24;
}  // namespace

std::string PositionPath() {
  auto dir = settings::ConfigDir();
  if (dir.err || dir.value.empty()) return "";
  return base::JoinPath({dir.value, kPositionFileName});
}

std::optional<Position> LoadPosition(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = base::ReadRegularFile(path, kMaxPositionFile);
  if (text.err) return std::nullopt;
  auto json = base::ParseJson(text.value);
  // The key check turns away objects lacking x or y, such as {"x":1}, before FromJson sees them.
  if (json.err || !json.value.is_object() || !json.value.contains("x") || !json.value.contains("y")) {
    return std::nullopt;
  }
  Position p;
  if (base::FromJson(json.value, p)) return std::nullopt;
  return p;
}

base::Error SavePosition(const std::string& path, const Position& position) {
  if (path.empty()) return base::Error::New("no configuration directory");
  const std::string text = base::EncodeJson(base::ToJson(position), {.indent = 2, .trailing_newline = true});
  return base::WriteFileAtomic(path, text, {.mode = 0600, .create_dir = true, .dir_mode = 0700});
}

Position Place(const std::optional<Position>& wanted, int w, int h, const Area& area) {
  // Example: with no wanted place, a 64×64 ball on a 1366×768 area at 0,0 starts at 1366 - 64 - 24
  // = 1278, 24.
  Position p = wanted.value_or(Position{area.x + area.width - w - kMargin, area.y + kMargin});
  // Wholly inside where it fits; its top left corner inside where it does not.
  p.x = std::clamp(p.x, area.x, std::max(area.x, area.x + area.width - w));
  // Each axis is clamped to [origin, end minus size], the upper bound never below the origin: a
  // 300-wide panel at x 1300 on a 1366-wide area gets 1066, one 2000 wide gets the origin.
  p.y = std::clamp(p.y, area.y, std::max(area.y, area.y + area.height - h));
  return p;
}

}  // namespace larkspindle::widgethelper
