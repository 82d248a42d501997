# BLAKE3 is compiled from the C sources Debian ships in librust-blake3-dev; nothing is copied
# into the repository. The folder is found at configure time from dpkg's file list.
if(NOT BLAKE3_C_DIR)
  execute_process(COMMAND dpkg -L librust-blake3-dev OUTPUT_VARIABLE _b3_files
                  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX MATCH "[^\n]*/c/blake3_dispatch\\.c" _b3_dispatch "${_b3_files}")
  if(NOT _b3_dispatch)
    file(GLOB _b3_dispatch /usr/share/cargo/registry/blake3-*/c/blake3_dispatch.c)
    list(GET _b3_dispatch 0 _b3_dispatch)
  endif()
  if(NOT _b3_dispatch OR NOT EXISTS "${_b3_dispatch}")
    message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/bootstrap)")
  endif()
  get_filename_component(_b3_dir "${_b3_dispatch}" DIRECTORY)
  set(BLAKE3_C_DIR "${_b3_dir}" CACHE PATH "Folder holding the BLAKE3 C sources")
endif()
message(STATUS "BLAKE3 C sources: ${BLAKE3_C_DIR}")

# The assembly files follow the target's calling convention.
if(WIN32)
  set(_b3_abi windows_gnu)
else()
  set(_b3_abi unix)
endif()
add_library(blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_${_b3_abi}.S
  ${BLAKE3_C_DIR}/blake3_sse41_x86-64_${_b3_abi}.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_${_b3_abi}.S
  ${BLAKE3_C_DIR}/blake3_avx512_x86-64_${_b3_abi}.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The optimised hasher matters even in debug and sanitizer builds (hashing gigabytes in tests).
target_compile_options(blake3 PRIVATE -O3)
