#pragma once

namespace larkspindle::widgettransport {

// The lines the floating widget helper writes on its standard output for the
// desktop that started it: which face it shows (first), and each time the
// user asks it for the desktop's main window. Any other line is the helper's
// own (the service's answers) and means nothing to the desktop.
inline constexpr const char* kFaceWindowLine = "LARKSPINDLE_WIDGET_FACE=window";
inline constexpr const char* kFaceHeadlessLine = "LARKSPINDLE_WIDGET_FACE=headless";
inline constexpr const char* kShowWindowLine = "LARKSPINDLE_WIDGET_SHOW_WINDOW";

}  // namespace larkspindle::widgettransport
