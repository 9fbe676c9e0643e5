# Writes the C++ source of window::DesktopWindowOptions() from the "window"
# block of the project file (cmake -P), so that the program's window has one
# source.
#   PROJECT_FILE  desktop-app/larkspindle-desktop.json
#   OUT           the .cpp to write
# A missing key, or a value of the wrong type, stops the build and names it.
file(READ "${PROJECT_FILE}" project)

# value(<var> <type> <key>...): the value at window.<key>..., which must be of
# <type> (STRING, NUMBER or BOOLEAN).
function(value var type)
  string(JSON got ERROR_VARIABLE err TYPE "${project}" window ${ARGN})
  string(REPLACE ";" "." key "window;${ARGN}")
  if(err)
    message(FATAL_ERROR "${PROJECT_FILE}: no ${key}")
  endif()
  if(NOT got STREQUAL type)
    message(FATAL_ERROR "${PROJECT_FILE}: ${key} is ${got}, not ${type}")
  endif()
  string(JSON v GET "${project}" window ${ARGN})
  if(type STREQUAL "BOOLEAN")
    if(v)
      set(v true)
    else()
      set(v false)
    endif()
  elseif(type STREQUAL "NUMBER" AND NOT v MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${PROJECT_FILE}: ${key} is ${v}, not a whole number")
  elseif(type STREQUAL "STRING")
    string(REPLACE "\\" "\\\\" v "${v}")
    string(REPLACE "\"" "\\\"" v "${v}")
    string(REPLACE "\n" "\\n" v "${v}")
    set(v "\"${v}\"")
  endif()
  set(${var} "${v}" PARENT_SCOPE)
endfunction()

value(title STRING title)
value(width NUMBER width)
value(height NUMBER height)
value(min_width NUMBER minWidth)
value(min_height NUMBER minHeight)
value(hide_on_close BOOLEAN hideOnClose)
foreach(part r g b a)
  value(colour_${part} NUMBER backgroundColour ${part})
  if(colour_${part} GREATER 255)
    message(FATAL_ERROR "${PROJECT_FILE}: window.backgroundColour.${part} is ${colour_${part}}, over 255")
  endif()
endforeach()
value(title_bar_appears_transparent BOOLEAN mac titleBarAppearsTransparent)
value(hide_title BOOLEAN mac hideTitle)
value(hide_title_bar BOOLEAN mac hideTitleBar)
value(full_size_content BOOLEAN mac fullSizeContent)
value(use_toolbar BOOLEAN mac useToolbar)
value(hide_toolbar_separator BOOLEAN mac hideToolbarSeparator)

set(source "// Written by window_options.cmake from the window block of larkspindle-desktop.json.
#include \"desktop-app/internal/platform/face/options.h\"

namespace larkspindle::window {

shell::WindowOptions DesktopWindowOptions() {
  shell::WindowOptions w;
  w.title = ${title};
  w.width = ${width};
  w.height = ${height};
  w.min_width = ${min_width};
  w.min_height = ${min_height};
  w.hide_on_close = ${hide_on_close};
  w.background = {${colour_r}, ${colour_g}, ${colour_b}, ${colour_a}};
  w.mac.title_bar_appears_transparent = ${title_bar_appears_transparent};
  w.mac.hide_title = ${hide_title};
  w.mac.hide_title_bar = ${hide_title_bar};
  w.mac.full_size_content = ${full_size_content};
  w.mac.use_toolbar = ${use_toolbar};
  w.mac.hide_toolbar_separator = ${hide_toolbar_separator};
  return w;
}

}  // namespace larkspindle::window
")
file(WRITE "${OUT}" "${source}")
