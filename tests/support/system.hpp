#pragma once
// Which system the tests run on, for the few expectations that differ by system (texts of the
// system's own messages, permission bits that exist only on Linux), and what differs in how a
// test looks at its own process.

#include <cstddef>
#include <filesystem>
#include <string>

namespace kest_test {

#ifdef _WIN32
inline constexpr bool ON_WINDOWS = true;
#else
inline constexpr bool ON_WINDOWS = false;
#endif

// The texts of the failures that tests name exactly, as the platform layer gives them. A folder
// opened as a file, and a file in the way of a folder: Linux's are the C library's with the
// number, Windows' layer names them itself.
inline constexpr const char* IS_A_DIRECTORY =
    ON_WINDOWS ? "Is a directory" : "Is a directory (os error 21)";
inline constexpr const char* NOT_A_DIRECTORY =
    ON_WINDOWS ? "Not a directory" : "Not a directory (os error 20)";
// A missing file, and a file created where a folder is: on Windows the system's own texts (in
// its language) of its codes 2 and 5, "access denied" for the latter.
std::string not_found_text();
std::string write_over_a_folder_text();

// One or more decimal digits in a GoogleTest regular expression (Windows has only its simple
// expressions, without brackets).
inline constexpr const char* RE_DIGITS = ON_WINDOWS ? "\\d+" : "[0-9]+";
// Any one character but a line break, in the same expressions.
inline constexpr const char* RE_NOT_NEWLINE = ON_WINDOWS ? "." : "[^\n]";

// How many handles of this process are open on the file (file descriptors on Linux). Windows can
// only tell whether there is any: 0 or 1 there.
std::size_t handles_on(const std::filesystem::path& file);

// A file name that has no Unicode form: a byte that is not UTF-8 on Linux, a lone UTF-16
// surrogate on Windows, each between "bad" and "name".
std::filesystem::path name_without_unicode_form();

// The calling thread's stack size as the system reserved it, and its name as system tools show it
// (empty when it has none).
std::size_t current_thread_stack_size();
std::string current_thread_name();

// Makes a named pipe at `path` (Linux only: Windows has no named pipes in its file system).
bool make_fifo(const std::filesystem::path& path);

// Makes `link` a symbolic link to the folder `target`; false when none came to be. Under wine,
// whose calls for it succeed without making anything, the host's own "ln" makes it: wine shows
// the programs it runs a host link to a folder as a reparse point, as Windows shows its links.
// (A host link to a file it shows as the file itself, so only folder links are made there.)
bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace kest_test
