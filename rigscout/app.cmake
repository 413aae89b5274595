# The rigscout program: start-up, scan attempts and the layout file, over the
# discovery library built beside it.

find_path(TOMLPP_INCLUDE_DIR toml++/toml.h REQUIRED)
find_path(YAML_INCLUDE_DIR yaml.h REQUIRED)
find_library(YAML_LIBRARY yaml REQUIRED)

# Build stamps: from git at every build, or from these when set.
set(RIGSCOUT_VERSION "" CACHE STRING "Version stamp (empty: git describe)")
set(RIGSCOUT_GIT_COMMIT "" CACHE STRING "Commit stamp (empty: from git)")
set(RIGSCOUT_GIT_BRANCH "" CACHE STRING "Branch stamp (empty: from git)")
set(RIGSCOUT_BUILT_TIME "" CACHE STRING "Build-time stamp (empty: now, when built from a checkout)")
set(_stamps ${CMAKE_CURRENT_BINARY_DIR}/build_stamps.cc)
add_custom_target(rigscout_stamps
  COMMAND ${CMAKE_COMMAND}
    -DSRC=${PROJECT_SOURCE_DIR} -DOUT=${_stamps}
    -DOVR_VERSION=${RIGSCOUT_VERSION} -DOVR_COMMIT=${RIGSCOUT_GIT_COMMIT}
    -DOVR_BRANCH=${RIGSCOUT_GIT_BRANCH} -DOVR_TIME=${RIGSCOUT_BUILT_TIME}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/build_info.cmake
  BYPRODUCTS ${_stamps}
  COMMENT "Build stamps"
  VERBATIM)

# Everything of the program but main() and the engine calls, so the units
# can be tested without a network.
add_library(rigscout_core STATIC
  logger.cc
  file_util.cc
  base64.cc
  config.cc
  layout.cc
  yaml_types.cc
  utf8.cc
)
target_include_directories(rigscout_core PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/discovery)
target_include_directories(rigscout_core PRIVATE ${TOMLPP_INCLUDE_DIR} ${YAML_INCLUDE_DIR})
target_link_libraries(rigscout_core PUBLIC ${YAML_LIBRARY})

add_library(rigscout_scan STATIC scan.cc)
target_link_libraries(rigscout_scan PUBLIC rigscout_core discovery)

add_executable(rigscout main.cc ${_stamps})
add_dependencies(rigscout rigscout_stamps)
target_link_libraries(rigscout PRIVATE rigscout_scan)
# The C++ runtime is linked in: only the few parts the program uses (no
# iostreams, no locales) instead of the whole shared library mapped and
# relocated at every start, which costs each node about 4 ms of CPU and
# 1 MiB of memory (bench/scale prints both). Unused sections are dropped so
# the armhf binary stays under 300 KB. Sanitizer builds need the shared one.
if(NOT RIG_SANITIZE)
  target_compile_options(rigscout_core PRIVATE -ffunction-sections -fdata-sections)
  target_compile_options(rigscout_scan PRIVATE -ffunction-sections -fdata-sections)
  target_compile_options(discovery PRIVATE -ffunction-sections -fdata-sections)
  target_link_options(rigscout PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
endif()

if(RIG_BUILD_TESTS)
  find_program(RIG_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT RIG_PYTHON3)
    find_program(RIG_PYTHON3 python3)
  endif()
  add_executable(rigscout_unit_tests
    logger_test.cc config_test.cc layout_test.cc yaml_types_test.cc scan_test.cc
    file_util_test.cc base64_test.cc)
  target_link_libraries(rigscout_unit_tests PRIVATE rigscout_scan GTest::gtest_main)
  target_compile_definitions(rigscout_unit_tests PRIVATE RIG_PYTHON3="${RIG_PYTHON3}")
  gtest_discover_tests(rigscout_unit_tests TEST_PREFIX "rigscout." DISCOVERY_TIMEOUT 30)
endif()

if(RIG_BUILD_TESTS)
  # The decoder held against Python's tomllib on the fuzzer's seed corpus
  # and regression inputs: a wrong value fails, not only a crash.
  add_executable(rigscout_config_dump ${PROJECT_SOURCE_DIR}/fuzz/config_dump.cc)
  target_link_libraries(rigscout_config_dump PRIVATE rigscout_core discovery)
  add_test(NAME rigscout.config.tomllib_agrees
    COMMAND ${RIG_PYTHON3} ${PROJECT_SOURCE_DIR}/fuzz/tomllib_diff.py --strict
      ${RIG_TEST_EMULATOR} $<TARGET_FILE:rigscout_config_dump> --
      ${PROJECT_SOURCE_DIR}/fuzz/corpus/config ${PROJECT_SOURCE_DIR}/fuzz/regression/config)
  set_tests_properties(rigscout.config.tomllib_agrees PROPERTIES SKIP_RETURN_CODE 77)
endif()
