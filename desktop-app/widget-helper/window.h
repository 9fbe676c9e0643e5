#pragma once

#include <chrono>
#include <cstdio>

#include "desktop-app/internal/widgettransport/helper_lines.h"
#include "desktop-app/widget-helper/status_client.h"

namespace larkspindle::widgethelper {

// RunWindow's answer when no window can be made (no display, or it is refused).
inline constexpr int kNoWindow = -1;

using widgettransport::kFaceHeadlessLine;
using widgettransport::kFaceWindowLine;
using widgettransport::kShowWindowLine;

// The window's title (it has no title bar; the desktop's window list and
// tests find it by this).
inline constexpr const char* kWindowTitle = "LarkSpindle 悬浮球";

// The floating widget on the desktop: a small round window, always on top
// and undecorated, that the user drags anywhere (the place is kept in the
// configuration directory) and that shows the service's state and the paired
// watch; a click opens a panel with the details and a button that asks the
// desktop for its main window; a click on the panel closes it again. It
// follows the desktop's light or dark preference. Asks the endpoint every
// interval until the service refuses the credential (kExitRefused) or fails
// to answer twice in a row (kExitUnreachable); writes each new answer on out
// as one line, like the headless helper.
int RunWindow(const StatusClient& client, std::chrono::milliseconds interval, std::FILE* out, std::FILE* err);

}  // namespace larkspindle::widgethelper
