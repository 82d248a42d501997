#pragma once
// Executable files and forcible process ends: marking a written game executable as runnable
// (0755 where the system has permission bits; nothing to do on Windows) and ending a process at
// once, as a crash or a power cut would, without letting it clean up.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "kest_platform/io_error.hpp"

namespace kest_platform {

// Makes the file runnable by everyone and writable by its owner (mode 0755).
std::expected<void, IoError> set_executable(const std::filesystem::path& path);

// The exit code of a Windows process ended by kill_process: 128 + 9, what a shell reports for a
// process ended by SIGKILL (a Linux process ended so has no exit code).
inline constexpr std::int32_t KILLED_EXIT_CODE = 137;

// Ends the process with that id at once: SIGKILL on Linux, TerminateProcess on Windows.
std::expected<void, IoError> kill_process(std::int64_t pid);

}  // namespace kest_platform
