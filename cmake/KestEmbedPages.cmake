# kest_embed_pages(<target> <folder> <symbol> [DEPENDS <file-or-target>...])
#
# Embeds every file below <folder> into <target> as the shell's page table: the build runs
# kest_page_table, which compresses each file with Brotli into a generated source that defines
#
#   std::span<const kest_shell::PageFile> <symbol>();
#
# (a symbol may carry namespaces, e.g. kest_launcher::embedded_page; declare it where it is
# used, with #include "kest_shell/context.hpp"). Paths are the files' paths below <folder> with a
# leading "/". The table is regenerated when any file in the folder changes, is added or is
# removed (the folder is globbed with CONFIGURE_DEPENDS). A folder that a build step produces
# (a page build) does not exist when CMake configures: name that step's outputs or target in
# DEPENDS, and the table is generated after it. The function links kest_shell_core (the
# header) into <target>.
#
# Example:
#   kest_embed_pages(kest-launcher ${CMAKE_CURRENT_SOURCE_DIR}/../build
#                    kest_launcher::embedded_page DEPENDS page_build)
function(kest_embed_pages target folder symbol)
  cmake_parse_arguments(PARSE_ARGV 3 EMBED "" "" "DEPENDS")
  get_filename_component(folder "${folder}" ABSOLUTE)
  if(NOT IS_DIRECTORY "${folder}" AND NOT EMBED_DEPENDS)
    message(FATAL_ERROR "kest_embed_pages: ${folder} is not a folder (name the step that "
                        "builds it in DEPENDS)")
  endif()
  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  string(MAKE_C_IDENTIFIER "${target}_${symbol}" stem)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${stem}_pages.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND kest_page_table "${folder}" "${output}" "${symbol}"
    DEPENDS kest_page_table ${page_files} ${EMBED_DEPENDS}
    COMMENT "Embedding the page files of ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
  target_link_libraries(${target} PRIVATE kest_shell_core)
endfunction()
