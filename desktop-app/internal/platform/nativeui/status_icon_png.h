#pragma once

namespace larkspindle::nativeui {

// The status item's icon: a 44 by 44 pixel PNG with transparency (a
// spindle in a ring), drawn from its transparency alone.
inline constexpr const char* kStatusIconPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAACwAAAAsCAYAAAAehFoBAAAAn0lEQVR42u2YUQ7AIAhDvf+l3RGWSct4pk38m/KsmgFrRRztlzEe"
    "cMwGtnigYG3QiqBt4I4ANmj3EUrX77pvsjiVRU6/PwZWwLZBb3FQO3TlaBT38dNch7tWlx3uWl12uWt7uChgN6wcOsABDnCALwPO"
    "n24y8JjkZ3x6iUvgkSUSrghFlvnIRgquVYVsBiLbrZVE58oufJswoB3JT/SbHvYjjY9KUoMTAAAAAElFTkSuQmCC";

}  // namespace larkspindle::nativeui
