# Compiler flags shared by every target of ours.
set(TOLVEKOS_WARNINGS -Wall -Wextra -Wpedantic)
if(TOLVEKOS_WERROR)
  list(APPEND TOLVEKOS_WARNINGS -Werror)
endif()

# A library that no object needs is not loaded at every start.
add_link_options(-Wl,--as-needed)

# LLVM's linker links our largest test programs about three times as fast as the default one.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TOLVEKOS_HAVE_LLD)
if(TOLVEKOS_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(TOLVEKOS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(TOLVEKOS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz build needs clang (configure with CXX=clang++-19)")
  endif()
  # Libraries get coverage; only the fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Precompiled headers only where nothing is optimised: with optimisation GCC 12 forgets that the
# library code it restores from one is system code, and its false alarms on std::string copies
# (array bounds, string overflow) would land on our files as errors.
if(TOLVEKOS_PCH AND NOT (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "Debug"))
  set(TOLVEKOS_PCH OFF)
endif()
# The precompiled headers are built with -pthread (as most of our files are, through their
# links), and GCC uses one only where _REENTRANT is defined as it was.
if(TOLVEKOS_PCH)
  add_compile_options(-pthread)
  # ccache caches a file compiled against a precompiled header only when told these two may
  # differ from run to run.
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
        ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endif()
