// Verification of the rebuilt pack before anything is installed: every entry re-read and hashed
// on up to four threads, then the whole file hashed against the published pack digest.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "kest_launcher_core/fileio.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/try.hpp"
#include "update_engine.hpp"

namespace kest_launcher_core::update {

namespace {

using kespack::reader::IndexEntry;

// Replaces the slot's content: when two threads fail together, the later error is reported.
void record(VerifySlot& slot, CoreError error) {
  std::lock_guard lock(slot.mutex);
  slot.error = std::move(error);
}

bool slot_holds_error(VerifySlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.error.has_value();
}

}  // namespace

void verify_worker(const std::filesystem::path& path, std::span<const IndexEntry> work,
                   std::atomic<std::size_t>& next, std::atomic<std::uint64_t>& counter,
                   VerifySlot& slot) {
  auto file = kest_platform::File::open_read(path);
  if (!file) {
    record(slot, CoreError::io(std::move(file.error())));
    return;
  }
  // Entries are hashed in blocks through one buffer, so an entry of any size (whatever length the
  // manifest claims) needs no more memory than this.
  std::vector<std::uint8_t> buffer(fileio::HASH_BLOCK);
  for (;;) {
    if (slot_holds_error(slot)) return;
    const std::size_t i = next.fetch_add(1);
    if (i >= work.size()) return;
    const IndexEntry& item = work[i];
    kest_platform::Blake3 hasher;
    for (std::uint64_t pos = 0; pos < item.stored_len;) {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), item.stored_len - pos));
      const std::span<std::uint8_t> bytes(buffer.data(), n);
      if (auto r = kest_platform::read_exact_at(*file, bytes, item.offset + pos); !r) {
        record(slot, CoreError::io(std::move(r.error())));
        return;
      }
      hasher.update(bytes);
      pos += n;
    }
    if (hasher.finalize() != item.blake3) {
      record(slot, CoreError::verification(fmt::format("{}: hash mismatch", item.path)));
      return;
    }
    counter.fetch_add(item.stored_len);
  }
}

std::expected<void, CoreError> verify_entries(const std::filesystem::path& path,
                                              std::span<const IndexEntry> work,
                                              std::atomic<std::uint64_t>& counter) {
  std::atomic<std::size_t> next{0};
  VerifySlot slot;
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const std::size_t count = std::min(std::max<std::size_t>(work.size(), 1), VERIFY_THREADS);

  // A thread that cannot be started or that ends by an exception fails the whole operation: the
  // exception is passed on once every started thread has ended.
  std::vector<std::thread> threads;
  threads.reserve(count);
  try {
    for (std::size_t t = 0; t < count; ++t) {
      threads.emplace_back([&] {
        try {
          verify_worker(path, work, next, counter, slot);
        } catch (...) {
          std::lock_guard lock(failure_mutex);
          if (!failure) failure = std::current_exception();
        }
      });
    }
  } catch (...) {
    std::lock_guard lock(failure_mutex);
    if (!failure) failure = std::current_exception();
  }
  for (auto& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);

  std::lock_guard lock(slot.mutex);
  if (slot.error) return std::unexpected(std::move(*slot.error));
  return {};
}

std::expected<void, CoreError> verify_pack(const std::filesystem::path& path,
                                           std::span<const IndexEntry> work,
                                           std::atomic<std::uint64_t>& counter,
                                           const kest_platform::Digest& pack_digest) {
  KEST_TRY(verify_entries(path, work, counter));
  auto file = kest_platform::File::open_read(path);
  if (!file) return std::unexpected(CoreError::io(std::move(file.error())));
  const Digest digest = KEST_TRY(fileio::hash_file(*file, &counter));
  file->close();
  if (digest != pack_digest) {
    return std::unexpected(
        CoreError::verification("rebuilt pack does not match the published hash"));
  }
  return {};
}

}  // namespace kest_launcher_core::update
