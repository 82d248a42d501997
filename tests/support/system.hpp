#pragma once
// Which system the tests run on, for the few expectations that differ by system (texts of the
// system's own messages, permission bits that exist only on Linux), and what differs in how a
// test looks at its own process.

#include <cstddef>
#include <filesystem>

namespace kest_test {

#ifdef _WIN32
inline constexpr bool ON_WINDOWS = true;
#else
inline constexpr bool ON_WINDOWS = false;
#endif

// One or more decimal digits in a GoogleTest regular expression (Windows has only its simple
// expressions, without brackets).
inline constexpr const char* RE_DIGITS = ON_WINDOWS ? "\\d+" : "[0-9]+";

// How many handles of this process are open on the file (file descriptors on Linux). Windows can
// only tell whether there is any: 0 or 1 there.
std::size_t handles_on(const std::filesystem::path& file);

// Makes a named pipe at `path` (Linux only: Windows has no named pipes in its file system).
bool make_fifo(const std::filesystem::path& path);

}  // namespace kest_test
