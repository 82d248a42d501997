#pragma once
// File helpers shared by the core: short text files, writing with parent folders, removing a
// file that may be absent, positioned writes and whole-file BLAKE3 hashing.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kest_launcher_core/error.hpp"
#include "kest_platform/file.hpp"

namespace kest_launcher_core::fileio {

using Digest = std::array<std::uint8_t, 32>;

// Block size of whole-file hashing.
inline constexpr std::size_t HASH_BLOCK = 1048576;

// The file as UTF-8 text trimmed of white space; none when missing, unreadable, not UTF-8 or
// empty after trimming.
std::optional<std::string> read_trimmed(const std::filesystem::path& path);

// Creates the folder and every missing ancestor; an existing folder is fine.
std::expected<void, CoreError> create_dirs(const std::filesystem::path& dir);

// Creates the parent folders, then writes the whole file (created or truncated).
std::expected<void, CoreError> write_creating_dirs(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> contents);

// Removes a file; a missing one is success.
std::expected<void, CoreError> remove_if_exists(const std::filesystem::path& path);

// Writes every byte at the given position by positioned writes.
std::expected<void, CoreError> write_all_at(const kest_platform::File& file,
                                            std::span<const std::uint8_t> contents,
                                            std::uint64_t offset);

// BLAKE3 of the whole file from position 0 in 1 MiB positioned reads; each block's length is
// added to the counter when one is given. A file that ends early is the error "short read".
std::expected<Digest, CoreError> hash_file(const kest_platform::File& file,
                                           std::atomic<std::uint64_t>* counter = nullptr);

}  // namespace kest_launcher_core::fileio
