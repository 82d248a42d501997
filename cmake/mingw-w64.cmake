# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model), tests run under
# wine. The third-party libraries come from the sysroot that scripts/windows-deps fills; pass it
# as KEST_WINDOWS_SYSROOT (scripts/test does).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_ASM_COMPILER ${_triple}-gcc-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT KEST_WINDOWS_SYSROOT AND DEFINED ENV{KEST_WINDOWS_SYSROOT})
  set(KEST_WINDOWS_SYSROOT "$ENV{KEST_WINDOWS_SYSROOT}")
endif()
set(KEST_WINDOWS_SYSROOT "${KEST_WINDOWS_SYSROOT}" CACHE PATH "Sysroot of the Windows libraries")
# try_compile projects get a fresh cache: hand them the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KEST_WINDOWS_SYSROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${KEST_WINDOWS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${KEST_WINDOWS_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Windows 10 APIs; the corrected atomic-wait header comes before the toolchain's own (see the
# header for why); everything is linked statically so that the test programs run under wine
# without the toolchain's DLLs beside them.
set(_fix "${CMAKE_CURRENT_LIST_DIR}/mingw-w64/include")
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${_fix} -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine runs with the address space laid out the same each time: with the kernel's randomised
# layout a start now and then finds the address of Windows' shared user data already taken and
# ends at once, with "failed to map the shared user data" and exit code 1 (about one start in
# 2,000 here), before the test program runs at all.
set(CMAKE_CROSSCOMPILING_EMULATOR setarch x86_64 --addr-no-randomize /usr/lib/wine/wine64)
