# Helpers that give every module the same shape: one static library per folder,
# includes rooted at the repository, tests beside the module.

# corvane_add_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Makes the static library corvane_<name>, aliased Corvane::<name>.
function(corvane_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(corvane_${name} STATIC ${ARG_SOURCES})
  add_library(Corvane::${name} ALIAS corvane_${name})
  target_include_directories(corvane_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(corvane_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_compile_definitions(corvane_${name} PUBLIC QT_NO_KEYWORDS)
endfunction()

# corvane_add_tests(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds] [RUN_SERIAL] [GUI])
# Makes the GoogleTest executable <name>, with a main that owns a QCoreApplication,
# and registers each test with CTest. With GUI the main owns a QApplication instead
# (offscreen, Fusion, DejaVu fonts) and corvane::test::saveGrab is available.
function(corvane_add_tests name)
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "RUN_SERIAL;GUI" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_GUI)
    # An object library: its main is part of the executable itself, so the console main
    # inside Corvane::test_support is never pulled from that archive.
    target_link_libraries(${name} PRIVATE Corvane::gui_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Corvane::test_support GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM corvane_test_pch)
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
endfunction()

# corvane_add_fuzzer(<name> SOURCES ... [DEPS ...] [LINK_OPTIONS ...])
# Makes the libFuzzer target fuzz_<name> (only with CORVANE_FUZZ, under clang) and hangs it
# on the `fuzzers` target; scripts/fuzz.sh builds and runs every one of them. Every reader of
# outside input has one.
function(corvane_add_fuzzer name)
  if(NOT CORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LINK_OPTIONS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${ARG_LINK_OPTIONS})
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers)
  add_dependencies(fuzzers fuzz_${name})
endfunction()
