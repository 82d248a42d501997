#pragma once
// The update engine's steps, shared by its sources (update.cpp runs them in order;
// update_check.cpp holds the first, update_download.cpp, update_verify.cpp and update_install.cpp
// the later ones) and by the tests of those steps. Callers use update.hpp.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kespack/manifest.hpp"
#include "kespack/reader.hpp"
#include "kest_launcher_core/error.hpp"
#include "kest_launcher_core/install.hpp"
#include "kest_launcher_core/progress.hpp"
#include "kest_launcher_core/task.hpp"
#include "kest_launcher_core/update.hpp"
#include "kest_platform/blake3.hpp"
#include "kest_platform/file.hpp"
#include "progress_tickers.hpp"
#include "remote.hpp"
#include "task_pool.hpp"

namespace kest_launcher_core::update {

using kest_platform::Digest;

// Ranged requests in flight at once.
inline constexpr std::size_t DOWNLOAD_PERMITS = 6;
// Threads of the entry verification pass, at most.
inline constexpr std::size_t VERIFY_THREADS = 4;
// Where the game binary is downloaded before it is checked.
inline constexpr std::string_view BINARY_DOWNLOAD_FILE = "bin.download";
// The two extracted trees.
inline constexpr std::string_view ASSETS_PREFIX = "assets/";
inline constexpr std::string_view PLATFORM_PREFIX = "cef/windows-x86_64/";

// ---------------------------------------------------------------------------------------------
// The check

// What the CDN offers now: "latest.json" and the manifest it names.
struct Offer {
  remote::Latest latest;
  kespack::manifest::Manifest manifest;
};

// Publishes `checking`, then fetches "latest.json" and the manifest it names.
std::expected<Offer, CoreError> fetch_offer(const UpdateContext& ctx, std::stop_token stop);

// ---------------------------------------------------------------------------------------------
// Planning and reuse

// Decodes a 64-hex-digit digest; anything else is Verification "{name}: bad hash in manifest".
std::expected<Digest, CoreError> parse_hash(std::string_view hex, std::string_view name);

// The index record of a manifest entry, its digest parsed (the error names the entry's path).
std::expected<kespack::reader::IndexEntry, CoreError> hashed_entry(
    const kespack::manifest::ManifestEntry& entry);

// When reuse_entry checks an entry's digest.
enum class ReuseCheck {
  // Each block is hashed and written at once: one read per byte. Bytes that fail the digest are
  // left in the partial pack, so only where nothing recorded names the entry's region (a pack
  // started anew, not a resumed one).
  WhileCopying,
  // The whole entry is hashed first and copied only when it matches: nothing but verified bytes
  // is written, which a resumed partial pack needs (its region may be a range already recorded).
  Before,
};

// Copies an entry of the new build from the installed pack into the partial pack at the entry's
// offset, when the installed pack's record with that exact path has the entry's length and its
// bytes have the entry's digest; gives whether it did (false: no reader, absent, another length,
// unreadable, different bytes). The bytes go through `block` in blocks of its size, so an entry of
// any size needs no more memory than that. A failed write is the error.
std::expected<bool, CoreError> reuse_entry(const kespack::reader::PackReader* installed,
                                           const kespack::reader::IndexEntry& entry,
                                           const kest_platform::File& partial,
                                           std::span<std::uint8_t> block, ReuseCheck check);

// The loaded resume record when it belongs to this build (byte-equal), else nothing.
std::optional<install::PartialState> partial_for_build(std::optional<install::PartialState> loaded,
                                                       std::string_view build);

struct PendingRange {
  std::uint64_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t len = 0;
  friend bool operator==(const PendingRange&, const PendingRange&) = default;
};

// Every range whose index is not in `done`, in plan order.
std::vector<PendingRange> pending_ranges(std::span<const kespack::manifest::Range> ranges,
                                         std::span<const std::uint64_t> done);

// Refuses, as Verification with the pack reader's text, entry lists that the pack reader would
// refuse once they are committed: paths breaking the index path rules, paths not strictly
// ascending, records the index cannot hold, entries starting inside the header or ending past
// the largest file position, and an index that would end past it. Gives the encoded index.
std::expected<std::vector<std::uint8_t>, CoreError> checked_index(
    std::span<const kespack::reader::IndexEntry> entries);

// ---------------------------------------------------------------------------------------------
// Ranged download phase

// Recorded progress is made to survive a power cut in batches: after a range is recorded, once
// a second has passed or this many bytes were recorded since the last batch.
inline constexpr std::chrono::milliseconds SYNC_INTERVAL{1000};
inline constexpr std::uint64_t SYNC_BYTES = 64ULL * 1024 * 1024;

// When the next batch is due; kept under the resume record's mutex. One task at a time runs a
// batch, outside the mutex: the other tasks go on recording meanwhile.
class SyncBatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SyncBatch(Clock::time_point start = Clock::now()) : last_(start) {}
  // Counts a recorded range of `len` bytes; true when the caller is to run the batch now (and
  // then calls done).
  bool claim(std::uint64_t len, Clock::time_point now);
  void done(Clock::time_point now);

 private:
  Clock::time_point last_;
  std::uint64_t bytes_ = 0;
  bool running_ = false;
};

// The resume record of a run, shared with the range tasks; "partial.json" is written only under
// its mutex.
struct SharedPartial {
  std::mutex mutex;
  install::PartialState state;
  SyncBatch batch;
};

// What one range task needs besides its range.
struct RangeJob {
  const UpdateContext* ctx = nullptr;
  std::string pack_key;
  std::shared_ptr<task::Semaphore> permits;
  Counter done_bytes;
  Counter ranges_done;
  std::shared_ptr<SharedPartial> partial;
};

// Fetches one range into "game.kesp.partial" and records it in "partial.json"; runs the batch
// of syncs when one is due. Cancelled only while waiting for its permit, the network or a pause.
task::Result<std::expected<void, CoreError>> download_range_task(const RangeJob& job,
                                                                 const PendingRange& range,
                                                                 std::stop_token stop);

// Fetches every pending range, at most DOWNLOAD_PERMITS at once; the first error cancels the
// rest and is returned after every task has ended.
std::expected<void, CoreError> download_phase(const RangeJob& job,
                                              std::span<const PendingRange> pending,
                                              std::uint64_t ranges_total, std::stop_token stop);

// ---------------------------------------------------------------------------------------------
// Verification (blocking: run it on the blocking pool)

// Entry pass, then the whole file against `pack_digest`.
std::expected<void, CoreError> verify_pack(const std::filesystem::path& path,
                                           std::span<const kespack::reader::IndexEntry> work,
                                           std::atomic<std::uint64_t>& counter,
                                           const Digest& pack_digest);

// Every entry re-read and hashed on min(max(n, 1), VERIFY_THREADS) threads.
std::expected<void, CoreError> verify_entries(const std::filesystem::path& path,
                                              std::span<const kespack::reader::IndexEntry> work,
                                              std::atomic<std::uint64_t>& counter);

// The error slot shared by the verification threads.
struct VerifySlot {
  std::mutex mutex;
  std::optional<CoreError> error;
};

// One verification thread: takes items by `next` until the list ends or the slot holds an error.
void verify_worker(const std::filesystem::path& path,
                   std::span<const kespack::reader::IndexEntry> work,
                   std::atomic<std::size_t>& next, std::atomic<std::uint64_t>& counter,
                   VerifySlot& slot);

// ---------------------------------------------------------------------------------------------
// Assembly, binary, installation

// Writes the index after the entry data and the header at 0, then syncs the file. Refuses
// (writing nothing) when the entries and the index do not add up to the manifest's pack length.
std::expected<void, CoreError> assemble_pack(const kest_platform::File& file,
                                             std::span<const kespack::reader::IndexEntry> entries,
                                             std::span<const std::uint8_t> index,
                                             std::uint64_t pack_len);

struct FetchedBinary {
  std::string exec;
  // "bin.download", holding the checked executable.
  std::filesystem::path file;
};

// Downloads the binary (three tries, progress restarting at each), hashing the stored bytes and
// decompressing them as they arrive into "bin.download" in bounded blocks; then checks the stored
// digest, the decompression (output beyond or short of `raw_len` is a zstd failure) and the raw
// digest, removing the download file on any of these failures.
std::expected<FetchedBinary, CoreError> fetch_binary(const UpdateContext& ctx,
                                                     const kespack::manifest::BinaryInfo& binary,
                                                     std::stop_token stop = {});

// BadObject "{key}: zstd: {text}".
CoreError zstd_error(const kespack::manifest::BinaryInfo& binary, std::string_view text);

// Where an entry of a tree goes: the install folder joined with the entry path, the prefix
// removed when `strip_prefix`. A destination outside the folder (a rooted or drive-named rest,
// a "." or ".." component) is refused with Verification naming the entry.
std::expected<std::filesystem::path, CoreError> extract_destination(
    const std::filesystem::path& dir, std::string_view path, std::string_view prefix,
    bool strip_prefix);

// Writes the committed pack's "assets/" entries under the install folder, paths kept.
std::expected<void, CoreError> extract_assets(const std::filesystem::path& dir);
// Writes the committed pack's "cef/windows-x86_64/" entries into the install folder, prefix
// removed.
std::expected<void, CoreError> extract_platform_files(const std::filesystem::path& dir);

}  // namespace kest_launcher_core::update
