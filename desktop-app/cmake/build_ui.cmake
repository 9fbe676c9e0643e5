# Builds the web UI with Vite into OUT_DIR (cmake -P).
#   UI_DIR   the UI project (package.json, node_modules from `npm ci`)
#   NPM      the npm program
#   OUT_DIR  where the built files go (emptied first)
# The output goes to the build tree rather than the project's own dist/, so
# that several build trees can build at the same time.
if(NOT EXISTS "${UI_DIR}/node_modules/.bin/vite")
  message(FATAL_ERROR "The UI's npm packages are missing in ${UI_DIR}: run scripts/setup (npm ci) first.")
endif()
execute_process(
  COMMAND "${NPM}" run build --silent -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build failed in ${UI_DIR} (${rc})")
endif()
if(NOT EXISTS "${OUT_DIR}/index.html")
  message(FATAL_ERROR "npm run build left no index.html in ${OUT_DIR}")
endif()
