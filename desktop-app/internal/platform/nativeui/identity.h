#pragma once

namespace larkspindle::nativeui {

// The name the desktop knows the program by: its desktop entry is
// larkspindle-desktop.desktop, whose StartupWMClass this is, and the Wayland
// app id. Called before GTK opens the display.
inline constexpr const char* kProgramName = "larkspindle-desktop";
void SetProgramIdentity();

// Once GTK is initialised (which sets a capitalised class of its own): the
// window class (both parts of WM_CLASS) kProgramName, and the application
// icon for every window and the About dialog, from the hicolor PNGs beside
// the program (<exe dir>/../share/icons/hicolor, as in an install tree and in
// build/); the icon theme's copy by name otherwise.
void SetClassAndIcon();

}  // namespace larkspindle::nativeui
