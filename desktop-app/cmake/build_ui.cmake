# Builds the web UI with Vite into OUT_DIR (cmake -P).
#   UI_DIR         the UI project (package.json, node_modules from `npm ci`)
#   NPM            the npm program
#   OUT_DIR        where the built files go (emptied first)
#   NODE_BIN_FILE  names the directory of the node scripts/setup chose
#                  (relative to SOURCE_DIR unless absolute); it goes first on PATH
#   SOURCE_DIR     the checkout
# The output goes to the build tree rather than the project's own dist/, so
# that several build trees can build at the same time.
if(NOT EXISTS "${UI_DIR}/node_modules/.bin/vite")
  message(FATAL_ERROR "The UI's npm packages are missing in ${UI_DIR}: run scripts/setup (npm ci) first.")
endif()

if(EXISTS "${NODE_BIN_FILE}")
  file(STRINGS "${NODE_BIN_FILE}" node_dir LIMIT_COUNT 1)
  if(NOT IS_ABSOLUTE "${node_dir}")
    set(node_dir "${SOURCE_DIR}/${node_dir}")
  endif()
  set(ENV{PATH} "${node_dir}:$ENV{PATH}")
endif()
# vite 8, rolldown and @vitejs/plugin-vue need Node ^20.19 || >=22.12.
find_program(node_program node NO_CACHE)
if(node_program)
  execute_process(COMMAND "${node_program}" --version OUTPUT_VARIABLE node_version
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  string(REGEX REPLACE "^v" "" node_version "${node_version}")
endif()
if(NOT node_program OR NOT rc EQUAL 0 OR node_version VERSION_LESS 20.19
   OR (node_version VERSION_GREATER_EQUAL 21 AND node_version VERSION_LESS 22.12))
  message(FATAL_ERROR "The UI's build tools need Node ^20.19 || >=22.12; "
    "found ${node_program} ${node_version}. scripts/setup chooses one (or brings one into build/tools/node).")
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
