/*
 * Reads and writes files for the launcher core and reports every failure as a CoreError. Text is
 * read as UTF-8 and trimmed. A file can be replaced by writing a temporary file and renaming it
 * over the target; the temporary file is first removed and then created exclusively without
 * following links. Folders below a root are made one level at a time, and any link or non-folder
 * on the way is refused. Writes at an offset loop until every byte is written, and a file is
 * hashed with Blake3 in fixed blocks while a shared counter tracks progress.
 */
#include "kest_launcher_core/fileio.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "kespack/text.hpp"
#include "kest_platform/bytes.hpp"
#include "kest_platform/paths.hpp"
#include "kest_platform/try.hpp"

namespace kest_launcher_core::fileio {

namespace {

using kest_platform::IoError;
using kest_platform::IoKind;

}  // namespace

// Bytes that are not UTF-8, or that trim to nothing, give none, so a blank file counts the same as
// a missing one. For example, "  abc\n" gives "abc".
std::optional<std::string> trimmed_text(std::span<const std::uint8_t> bytes) {
  const std::string_view text = kest_platform::as_text(bytes);
  if (!kespack::text::is_utf8(text)) return std::nullopt;
  const std::string_view trimmed = kespack::text::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Any read failure also gives none, and its error is dropped.
std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
  auto bytes = kest_platform::read_file(path);
  if (!bytes) return std::nullopt;
  return trimmed_text(*bytes);
}

std::expected<void, CoreError> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(CoreError::io(IoError::from_error_code(ec)));
  return {};
}

std::expected<void, CoreError> write_creating_dirs(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> contents) {
  // A bare file name has no parent folder to create.
  if (path.has_parent_path()) {
    KEST_TRY(create_dirs(path.parent_path()));
  }
  if (auto written = kest_platform::write_file(path, contents); !written) {
    return std::unexpected(CoreError::io(written.error()));
  }
  return {};
}

std::expected<kest_platform::File, CoreError> create_replacing(const std::filesystem::path& path,
                                                               bool read) {
  // Removing first and then creating exclusively never follows a link: one planted between the
  // two steps makes the creation fail instead.
  KEST_TRY(remove_if_exists(path));
  auto file = kest_platform::File::open(
      path, {.read = read, .write = true, .create_new = true, .no_follow = true});
  if (!file) return std::unexpected(CoreError::io(file.error()));
  return std::move(*file);
}

std::expected<void, CoreError> replace_through(const std::filesystem::path& path,
                                               const std::filesystem::path& tmp,
                                               std::span<const std::uint8_t> contents,
                                               Flush flush) {
  {
    // The file goes out of scope at the end of this block, before the rename. If the write or sync
    // fails, the temporary file is left behind.
    const kest_platform::File file = KEST_TRY(create_replacing(tmp));
    if (auto w = file.write_all(contents); !w) return std::unexpected(CoreError::io(w.error()));
    // Any value other than Flush::Before skips the sync.
    if (flush == Flush::Before) {
      if (auto s = file.sync_all(); !s) return std::unexpected(CoreError::io(s.error()));
    }
  }
  if (auto renamed = kest_platform::rename_replacing(tmp, path); !renamed) {
    return std::unexpected(CoreError::io(renamed.error()));
  }
  return {};
}

std::expected<void, CoreError> create_dirs_below(const std::filesystem::path& root,
                                                 const std::filesystem::path& relative) {
  // Each part of the path is checked before the next is added. For root /a and relative b/c, /a/b
  // is checked or created first, then /a/b/c.
  std::filesystem::path at = root;
  for (const auto& part : relative) {
    at /= part;
    auto kind = kest_platform::entry_kind(at);
    // If the kind cannot be read, nothing is created, and the error is reported below.
    if (kind && *kind == kest_platform::EntryKind::Missing) {
      std::error_code ec;
      if (std::filesystem::create_directory(at, ec)) continue;
      // Made meanwhile by someone else: judged like one that was there.
      kind = kest_platform::entry_kind(at);
      // If the entry is still missing, the creation really failed, and its error code is reported.
      if (kind && *kind == kest_platform::EntryKind::Missing) {
        return std::unexpected(CoreError::io(IoError::from_error_code(ec)));
      }
    }
    if (!kind) return std::unexpected(CoreError::io(std::move(kind.error())));
    if (*kind == kest_platform::EntryKind::Folder) continue;
    if (*kind == kest_platform::EntryKind::Link) {
      return std::unexpected(CoreError::io(
          IoError::custom(IoKind::InvalidInput,
                          fmt::format("{}: is a link, and the update writes nothing through a link",
                                      at.string()))));
    }
    // Any other kind of entry, such as a regular file, is reported as not a directory.
    return std::unexpected(CoreError::io(IoError::from_os(ENOTDIR)));
  }
  return {};
}

std::expected<void, CoreError> remove_if_exists(const std::filesystem::path& path) {
  // A folder is refused (IsADirectory), never removed.
  auto removed = kest_platform::remove_file(path);
  // A missing file counts as success, so the call can be repeated.
  if (!removed && removed.error().kind() != IoKind::NotFound) {
    return std::unexpected(CoreError::io(std::move(removed.error())));
  }
  return {};
}

std::expected<void, CoreError> write_all_at(const kest_platform::File& file,
                                            std::span<const std::uint8_t> contents,
                                            std::uint64_t offset) {
  // One call may write only part of the buffer, so the span and the offset move on together. For
  // example, if 4 of 10 bytes are written, the remaining 6 go to offset + 4.
  while (!contents.empty()) {
    auto n = file.write_at(contents, offset);
    if (!n) return std::unexpected(CoreError::io(n.error()));
    if (*n == 0) {
      // A regular file never reports this; refuse rather than loop forever.
      return std::unexpected(
          CoreError::io(IoError::custom(IoKind::WriteZero, "failed to write whole buffer")));
    }
    contents = contents.subspan(*n);
    offset += *n;
  }
  return {};
}

std::expected<kest_platform::Digest, CoreError> hash_file(const kest_platform::File& file,
                                                          std::atomic<std::uint64_t>* counter) {
  // The length is read once. An empty file skips the loop and gives the digest of zero bytes.
  auto len = file.length();
  if (!len) return std::unexpected(CoreError::io(len.error()));
  kest_platform::Blake3 hasher;
  std::vector<std::uint8_t> block(HASH_BLOCK);
  for (std::uint64_t pos = 0; pos < *len;) {
    // The last block may be short. For a length of 2.5 blocks, the loop reads two full blocks and
    // then half a block.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(HASH_BLOCK, *len - pos));
    const auto bytes = std::span(block).first(want);
    if (auto r = kest_platform::read_exact_at(file, bytes, pos); !r) {
      return std::unexpected(CoreError::io(std::move(r.error())));
    }
    hasher.update(bytes);
    // The counter is raised once per block, so another thread can read the progress.
    if (counter != nullptr) counter->fetch_add(want);
    pos += want;
  }
  return hasher.finalize();
}

}  // namespace kest_launcher_core::fileio
