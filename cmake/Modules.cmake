# Precompiled headers: the JSON, fmt and GoogleTest headers cost more to parse than most of our
# files, and nearly every file includes one of them. Two small targets build them once, one for
# the libraries and one for the test programs, and every module reuses theirs. GCC refuses a
# header built with other settings (-Winvalid-pch, an error here), so every file is compiled with
# -pthread and position-dependent, as those two are. Only GCC's unoptimised (Debug) builds use
# them; see Options.cmake.
set(TOLVEKOS_PCH_LIBRARY "")
set(TOLVEKOS_PCH_TESTS "")
function(tolvekos_precompiled_headers)
  if(NOT TOLVEKOS_PCH)
    return()
  endif()
  set(stub ${PROJECT_BINARY_DIR}/tolvekos_pch.cpp)
  file(CONFIGURE OUTPUT ${stub} CONTENT "// The precompiled headers' own translation unit.\n")
  add_library(tolvekos_pch STATIC ${stub})
  target_compile_options(tolvekos_pch PRIVATE ${TOLVEKOS_WARNINGS})
  target_link_libraries(tolvekos_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(tolvekos_pch PRIVATE <nlohmann/json.hpp> <fmt/format.h>)
  set(TOLVEKOS_PCH_LIBRARY tolvekos_pch PARENT_SCOPE)
  if(TOLVEKOS_TESTS)
    add_library(tolvekos_pch_tests STATIC ${stub})
    target_compile_options(tolvekos_pch_tests PRIVATE ${TOLVEKOS_WARNINGS})
    target_link_libraries(tolvekos_pch_tests PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gmock GTest::gtest)
    target_precompile_headers(tolvekos_pch_tests PRIVATE <nlohmann/json.hpp> <fmt/format.h> <gtest/gtest.h>
                              <gmock/gmock.h>)
    set(TOLVEKOS_PCH_TESTS tolvekos_pch_tests PARENT_SCOPE)
  endif()
endfunction()

# One static library per folder: every .cpp of the folder but *_test.cpp.
# The folder's *_test.cpp files make one GoogleTest program, each test its own ctest entry.
#   tolvekos_module(NAME DEPS <libs...> TEST_DEPS <libs...> [E2E])
# E2E: the tests drive the real program (tests/support/program.h), so it is built before them.
function(tolvekos_module name)
  cmake_parse_arguments(M "E2E" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TOLVEKOS_WARNINGS})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  if(TOLVEKOS_PCH_LIBRARY)
    target_precompile_headers(${name} REUSE_FROM ${TOLVEKOS_PCH_LIBRARY})
  endif()

  if(NOT TOLVEKOS_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${name}_tests ${tests})
  target_compile_options(${name}_tests PRIVATE ${TOLVEKOS_WARNINGS})
  target_link_libraries(${name}_tests PRIVATE ${name} ${M_TEST_DEPS} tolvekos_test_support
                        GTest::gmock GTest::gtest_main)
  if(TOLVEKOS_PCH_TESTS)
    target_precompile_headers(${name}_tests REUSE_FROM ${TOLVEKOS_PCH_TESTS})
  endif()
  if(M_E2E)
    add_dependencies(${name}_tests tolvekos)
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                       PROPERTIES TIMEOUT 120)
endfunction()
