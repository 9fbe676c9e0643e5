#pragma once

namespace larkspindle::nativeui {

// The name the desktop knows the program by: its desktop entry is
// larkspindle-desktop.desktop, whose StartupWMClass (and the Wayland app id)
// this sets. Called before GTK opens the display.
inline constexpr const char* kProgramName = "larkspindle-desktop";
void SetProgramIdentity();

// The application icon for every window and the About dialog, from the
// hicolor PNGs beside the program (<exe dir>/../share/icons/hicolor, as in an
// install tree and in build/); the icon theme's copy by name otherwise.
// Called once GTK is initialised.
void SetDefaultIcon();

}  // namespace larkspindle::nativeui
