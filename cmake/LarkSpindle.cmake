# ls_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [TEST_LOCK <resource>])
#
# Builds the folder's *.cpp files (except *_test.cpp and main.cpp) into the
# static library ls_<name>, and its *_test.cpp files into one GoogleTest
# binary <name>_test whose cases ctest discovers one by one, labelled <name>
# (`ctest -L '^(shell|base)$'` runs the cases of those two binaries).
function(ls_package name)
  cmake_parse_arguments(P "" "TEST_LOCK" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|/main)\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(srcs)
    add_library(ls_${name} STATIC ${srcs})
    target_include_directories(ls_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(ls_${name} PUBLIC ${P_DEPS})
  else()
    add_library(ls_${name} INTERFACE)
    target_include_directories(ls_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(ls_${name} INTERFACE ${P_DEPS})
  endif()
  # Fuzz targets (foo_fuzz.cpp beside the parser they feed) are built only
  # in the fuzzing build, as fuzz_foo; scripts/fuzz runs them.
  if(LS_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
    foreach(f IN LISTS fuzzers)
      get_filename_component(stem ${f} NAME_WE)
      string(REGEX REPLACE "_fuzz$" "" stem ${stem})
      add_executable(fuzz_${stem} ${f})
      set_target_properties(fuzz_${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      target_link_libraries(fuzz_${stem} PRIVATE ls_${name})
      target_link_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer)
      add_dependencies(fuzz_all fuzz_${stem})
    endforeach()
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${LS_TEST_OUTPUT_DIRECTORY})
    target_link_libraries(${name}_test PRIVATE ls_${name} ${P_TEST_DEPS} ls_testing GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE LS_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    set(lock_props)
    if(P_TEST_LOCK)
      # Cases that share a fixed resource (such as the service's default
      # port) run one at a time, still beside other binaries' cases.
      set(lock_props RESOURCE_LOCK ${P_TEST_LOCK})
    endif()
    set(tsan_props)
    if(LS_TSAN)
      set(tsan_props ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan.supp")
    endif()
    gtest_discover_tests(${name}_test
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS ${name} ENVIRONMENT "LS_BUILD_DIR=${CMAKE_BINARY_DIR}" ${lock_props} ${tsan_props})
  endif()
endfunction()
