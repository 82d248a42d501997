#pragma once
// File helpers shared by the core: short text files, writing with parent folders, removing a
// file that may be absent, positioned writes and whole-file BLAKE3 hashing.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kest_launcher_core/error.hpp"
#include "kest_platform/blake3.hpp"
#include "kest_platform/file.hpp"

namespace kest_launcher_core::fileio {

// Block size of whole-file hashing.
inline constexpr std::size_t HASH_BLOCK = 1048576;

// How the install folder's records, packs and logs are opened for reading: regular files only (a
// device or a pipe is refused without waiting on it) and never through a link at the last name.
inline constexpr kest_platform::OpenOptions READ_REGULAR{
    .read = true, .no_follow = true, .regular_only = true};

// The bytes as UTF-8 text trimmed of white space; none when not UTF-8 or empty after trimming.
std::optional<std::string> trimmed_text(std::span<const std::uint8_t> bytes);

// The file's trimmed_text; none as well when the file is missing or unreadable.
std::optional<std::string> read_trimmed(const std::filesystem::path& path);

// Creates the folder and every missing ancestor; an existing folder is fine.
std::expected<void, CoreError> create_dirs(const std::filesystem::path& dir);

// Creates the parent folders, then writes the whole file (created or truncated).
std::expected<void, CoreError> write_creating_dirs(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> contents);

// Creates the file as a new regular file open for writing (and reading when asked), replacing
// whatever stands at the path except a folder: a link there is removed, never followed, so the
// write cannot land elsewhere; a file there is replaced.
std::expected<kest_platform::File, CoreError> create_replacing(const std::filesystem::path& path,
                                                               bool read = false);

// Whether replace_through flushes the new contents to the storage device before the rename.
enum class Flush { Before, No };

// Writes the contents to `tmp` (created as by create_replacing), by default flushes them to the
// storage device, and renames `tmp` over `path`: a reader or a crash (and, when flushed, a power
// cut) leaves either the old file or the new one whole, never an empty or partly written one.
std::expected<void, CoreError> replace_through(const std::filesystem::path& path,
                                               const std::filesystem::path& tmp,
                                               std::span<const std::uint8_t> contents,
                                               Flush flush = Flush::Before);

// Creates the folders of `relative` below `root`, one at a time. A folder that exists must be a
// folder itself: a link standing for one is refused ("{path}: is a link, and the update writes
// nothing through a link"), so nothing is written outside `root`.
std::expected<void, CoreError> create_dirs_below(const std::filesystem::path& root,
                                                 const std::filesystem::path& relative);

// Removes a file or a link; a missing one is success, a folder is refused (never removed).
std::expected<void, CoreError> remove_if_exists(const std::filesystem::path& path);

// Writes every byte at the given position by positioned writes.
std::expected<void, CoreError> write_all_at(const kest_platform::File& file,
                                            std::span<const std::uint8_t> contents,
                                            std::uint64_t offset);

// BLAKE3 of the whole file from position 0 in 1 MiB positioned reads; each block's length is
// added to the counter when one is given. A file that ends early is the error "short read".
std::expected<kest_platform::Digest, CoreError> hash_file(
    const kest_platform::File& file, std::atomic<std::uint64_t>* counter = nullptr);

}  // namespace kest_launcher_core::fileio
