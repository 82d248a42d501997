#include "kest_launcher_core/install.hpp"

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "kespack/text.hpp"
#include "kest_launcher_core/fileio.hpp"
#include "kest_launcher_core/logger.hpp"
#include "kest_platform/bytes.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/paths.hpp"
#include "kest_platform/try.hpp"

namespace kest_launcher_core::install {

namespace fs = std::filesystem;
using kest_platform::IoError;

namespace {

constexpr std::string_view LOG_TARGET = "kest_launcher_core::install";

std::expected<void, CoreError> move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(CoreError::io(IoError::from_error_code(ec)));
  return {};
}

// The file as UTF-8 text, or none for any failure. Records are regular files of the folder: a
// link at the name is not followed, and a device or a pipe reads as missing without a wait.
std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = kest_platform::read_file(path, fileio::READ_REGULAR);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!kespack::text::is_utf8(text)) return std::nullopt;
  return text;
}

// The renames that commit an install survive a power cut only once the folder is flushed.
std::expected<void, CoreError> sync_dir(const fs::path& dir) {
  if (auto synced = kest_platform::sync_folder(dir); !synced) {
    return std::unexpected(CoreError::io(std::move(synced.error())));
  }
  return {};
}

// Closes the handles of replaced pack files off the caller's path. The last handle on a file
// whose name is gone frees its blocks as it closes, which on some disks takes as long as writing
// them did; the update's commit does not wait for that. One closing thread at a time: the next
// retirement waits for the one before, and the last one is waited for when the process ends.
class PackRetirer {
 public:
  PackRetirer() = default;
  PackRetirer(const PackRetirer&) = delete;
  PackRetirer& operator=(const PackRetirer&) = delete;
  ~PackRetirer() { wait(); }

  void retire(kest_platform::File file) {
    std::lock_guard lock(mutex_);
    if (closer_.joinable()) closer_.join();
    try {
      closer_ = std::thread([old = std::move(file)]() mutable { old.close(); });
    } catch (const std::system_error&) {
      // No thread: the captured handle was closed here when the closure was destroyed.
    }
  }

  void wait() {
    std::lock_guard lock(mutex_);
    if (closer_.joinable()) closer_.join();
  }

 private:
  std::mutex mutex_;
  std::thread closer_;
};

PackRetirer& retirer() {
  static PackRetirer instance;
  return instance;
}

}  // namespace

fs::path pack_path(const fs::path& dir) {
  return dir / PACK_FILE;
}

fs::path partial_pack_path(const fs::path& dir) {
  return dir / PARTIAL_PACK_FILE;
}

std::optional<InstallState> load_state(const fs::path& dir) {
  auto text = read_text(dir / STATE_FILE);
  if (!text) return std::nullopt;
  auto state = kespack::json::read<InstallState>(*text);
  if (!state) {
    logger(LOG_TARGET)
        ->warn("install.json is unreadable ({}); treating as fresh install",
               state.error().message());
    return std::nullopt;
  }
  return std::move(*state);
}

std::expected<void, CoreError> save_state(const fs::path& dir, const InstallState& state) {
  KEST_TRY(fileio::create_dirs(dir));
  KEST_TRY(fileio::replace_through(dir / STATE_FILE, dir / STATE_TMP_FILE,
                                   kest_platform::as_bytes(kespack::json::write_pretty(state))));
  return sync_dir(dir);
}

std::optional<PartialState> load_partial(const fs::path& dir) {
  auto text = read_text(dir / PARTIAL_FILE);
  if (!text) return std::nullopt;
  auto state = kespack::json::read<PartialState>(*text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

std::expected<void, CoreError> save_partial(const fs::path& dir, const PartialState& state) {
  KEST_TRY(fileio::create_dirs(dir));
  return fileio::replace_through(dir / PARTIAL_FILE, dir / PARTIAL_TMP_FILE,
                                 kest_platform::as_bytes(kespack::json::write_compact(state)),
                                 fileio::Flush::No);
}

std::expected<void, CoreError> sync_partial(const fs::path& dir, const kest_platform::File& pack) {
  if (auto s = pack.sync_data(); !s) return std::unexpected(CoreError::io(std::move(s.error())));
  {
    // Opened only now and closed at once: while a handle is open on it, a rename that is not the
    // POSIX kind (Windows on FAT, older systems) cannot replace the record, and the other ranges
    // are recorded meanwhile. Write access is what a flush needs of a handle on some systems;
    // nothing is written.
    auto record = kest_platform::File::open(
        dir / PARTIAL_FILE, {.write = true, .no_follow = true, .regular_only = true});
    if (!record) return std::unexpected(CoreError::io(std::move(record.error())));
    if (auto s = record->sync_data(); !s) {
      return std::unexpected(CoreError::io(std::move(s.error())));
    }
  }
  return sync_dir(dir);
}

std::expected<void, CoreError> commit_pack(const fs::path& dir) {
  // A handle on the pack being replaced keeps its blocks alive across the rename, so the rename
  // only drops a name and the freeing happens when the handle closes, on a thread of its own.
  // Without an old pack (a first install) there is nothing to keep. A system that refuses to
  // replace a file while it is open (Windows, unless its rename is the POSIX kind) gets the
  // rename again after the handle is closed, so the commit never fails for the handle's sake.
  std::optional<kest_platform::File> old;
  if (auto opened = kest_platform::File::open(pack_path(dir), fileio::READ_REGULAR)) {
    old = std::move(*opened);
  }
  auto moved = move_file(partial_pack_path(dir), pack_path(dir));
  if (!moved && old) {
    old.reset();
    moved = move_file(partial_pack_path(dir), pack_path(dir));
  }
  if (!moved) return moved;
  if (old) retirer().retire(std::move(*old));
  (void)fileio::remove_if_exists(dir / PARTIAL_FILE);
  return sync_dir(dir);
}

void wait_for_retired_packs() {
  retirer().wait();
}

void remove_partial(const fs::path& dir) {
  (void)fileio::remove_if_exists(partial_pack_path(dir));
  (void)fileio::remove_if_exists(dir / PARTIAL_FILE);
}

std::expected<void, CoreError> replace_file(const fs::path& dir, std::string_view name,
                                            const fs::path& from) {
  const fs::path target = dir / kest_platform::path_from_utf8(name);
  const fs::path staged = dir / kest_platform::path_from_utf8(std::string(name) + ".new");
  KEST_TRY(move_file(from, staged));
  std::error_code ec;
  fs::rename(staged, target, ec);
  if (ec) {
    return std::unexpected(CoreError::install("replacing " + std::string(name) + ": " +
                                              IoError::from_error_code(ec).message() +
                                              " (is the game running?)"));
  }
  return sync_dir(dir);
}

}  // namespace kest_launcher_core::install
