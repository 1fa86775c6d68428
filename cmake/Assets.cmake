# Data compiled into the program by the generator tolvekos_embed (config/embed/).
#
#   tolvekos_embed_assets(TARGET name DIR folder FUNCTION fn)
#     A static library `name` whose one function `const config::AssetTable& config::fn()`
#     (declare it where it is used; config/assets.h declares frontend_assets) returns
#     every file under `folder`, Brotli-compressed. Adding, changing or removing a file of
#     the folder regenerates the table.
#   tolvekos_embed_icon(TARGET lib PNG file FUNCTION fn)
#     Adds to `lib` the function `config::WindowIcon config::fn()`: the 32 by 32 PNG `file`,
#     decoded to RGBA.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)

function(tolvekos_embed_assets)
  cmake_parse_arguments(E "" "TARGET;DIR;FUNCTION" "" ${ARGN})
  if(NOT E_TARGET OR NOT E_DIR OR NOT E_FUNCTION)
    message(FATAL_ERROR "tolvekos_embed_assets needs TARGET, DIR and FUNCTION")
  endif()
  get_filename_component(dir "${E_DIR}" ABSOLUTE)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  list(SORT files)
  # Rewritten only when the list changes, so removing a file also regenerates the table.
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}.files)
  string(REPLACE ";" "\n" listing_text "${files}")
  file(CONFIGURE OUTPUT ${listing} CONTENT "${listing_text}\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND tolvekos_embed assets ${dir} ${out} ${E_FUNCTION}
    DEPENDS tolvekos_embed ${listing} ${files}
    COMMENT "Embedding ${dir}"
    VERBATIM)
  add_library(${E_TARGET} STATIC ${out})
  target_include_directories(${E_TARGET} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

function(tolvekos_embed_icon)
  cmake_parse_arguments(E "" "TARGET;PNG;FUNCTION" "" ${ARGN})
  if(NOT E_TARGET OR NOT E_PNG OR NOT E_FUNCTION)
    message(FATAL_ERROR "tolvekos_embed_icon needs TARGET, PNG and FUNCTION")
  endif()
  get_filename_component(png "${E_PNG}" ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_${E_FUNCTION}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND tolvekos_embed icon ${png} ${out} ${E_FUNCTION}
    DEPENDS tolvekos_embed ${png}
    COMMENT "Embedding ${png}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE ${out})
endfunction()
