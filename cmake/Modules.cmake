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
  if(M_E2E)
    add_dependencies(${name}_tests tolvekos)
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                       PROPERTIES TIMEOUT 120)
endfunction()
