# Compiler flags shared by every target of ours.
set(TOLVEKOS_WARNINGS -Wall -Wextra -Wpedantic)
if(TOLVEKOS_WERROR)
  list(APPEND TOLVEKOS_WARNINGS -Werror)
endif()

# A library that no object needs is not loaded at every start.
add_link_options(-Wl,--as-needed)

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
