# The install tree: `cmake --install build --prefix P` gives one
# self-contained tree that runs from wherever it is put:
#
#   P/bin/            the desktop program and the programs it starts, side by
#                     side as in build/bin
#   P/lib/larkspindle/  the window module, and tree-files.txt: every file of
#                     the tree, one relative path a line (the self-update
#                     replaces only a tree that holds nothing else)
#   P/share/          the desktop entry, the icons and the AppStream metainfo
#
# The programs find each other and what they carry relative to their own
# executable, never through the working directory.

set(LS_APP_ID "app.larkspindle.desktop")
set(LS_DESKTOP_ENTRY "larkspindle-desktop")
set(LS_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(LS_SHARE_SRC ${CMAKE_SOURCE_DIR}/desktop-app/share)

# Every program of the tree. A program that another one starts is found
# beside it: larkspindle-desktop, the one a user runs, is a small first stage
# that starts the local service and becomes larkspindle-desktop-main.
set(LS_TREE_PROGRAMS
  larkspindle-desktop larkspindle-desktop-main larkspindle larkspindle-widget larkspindle-group-leader
  larkspindle-updater)
foreach(program IN LISTS LS_TREE_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()
endforeach()
if(TARGET larkspindle-nativeui)
  install(TARGETS larkspindle-nativeui LIBRARY DESTINATION lib/larkspindle)
endif()

# The desktop files, also laid out in the build tree (build/share) so that a
# program run from build/bin finds its icon the way an installed one does.
string(TIMESTAMP LS_RELEASE_DATE "%Y-%m-%d" UTC)
set(LS_METAINFO ${CMAKE_BINARY_DIR}/share/metainfo/${LS_APP_ID}.metainfo.xml)
configure_file(${LS_SHARE_SRC}/${LS_APP_ID}.metainfo.xml.in ${LS_METAINFO} @ONLY)
configure_file(${LS_SHARE_SRC}/${LS_DESKTOP_ENTRY}.desktop
               ${CMAKE_BINARY_DIR}/share/applications/${LS_DESKTOP_ENTRY}.desktop COPYONLY)
configure_file(${LS_SHARE_SRC}/icons/${LS_DESKTOP_ENTRY}.svg
               ${CMAKE_BINARY_DIR}/share/icons/hicolor/scalable/apps/${LS_DESKTOP_ENTRY}.svg COPYONLY)
foreach(size IN LISTS LS_ICON_SIZES)
  configure_file(${LS_SHARE_SRC}/icons/${size}.png
                 ${CMAKE_BINARY_DIR}/share/icons/hicolor/${size}x${size}/apps/${LS_DESKTOP_ENTRY}.png COPYONLY)
endforeach()
install(DIRECTORY ${CMAKE_BINARY_DIR}/share/ DESTINATION share)

# Last: the list of every file the tree holds (itself included).
install(CODE [[
  set(ls_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(ls_list "${ls_root}/lib/larkspindle/tree-files.txt")
  set(ls_files "lib/larkspindle/tree-files.txt")
  foreach(f IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    file(RELATIVE_PATH rel "${ls_root}" "${f}")
    list(APPEND ls_files "${rel}")
  endforeach()
  list(REMOVE_DUPLICATES ls_files)
  list(SORT ls_files)
  list(JOIN ls_files "\n" ls_text)
  message(STATUS "Installing: ${ls_list}")
  file(WRITE "${ls_list}" "${ls_text}\n")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${ls_list}")
]])
