// The update engine's sequence: fetch the latest manifest, decide whether anything is to be done,
// plan what to copy from the installed pack and what to download, resume an interrupted
// download of the same plan, then hand over to the download, verification, binary and
// installation steps (update_download.cpp, update_verify.cpp, update_install.cpp).
#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "kest_launcher_core/fileio.hpp"
#include "kest_launcher_core/logger.hpp"
#include "kest_launcher_core/logs_folder.hpp"
#include "kest_platform/ascii.hpp"
#include "kest_platform/exec.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/paths.hpp"
#include "kest_platform/try.hpp"
#include "remote.hpp"
#include "update_engine.hpp"

namespace kest_launcher_core::update {

namespace fs = std::filesystem;
using kespack::manifest::Manifest;
using kespack::manifest::ManifestEntry;
using kespack::manifest::Range;
using kespack::reader::IndexEntry;
using kespack::reader::PackReader;
using kest_platform::IoError;

namespace {

constexpr std::string_view LOG_TARGET = "kest_launcher_core::update";

// Whether two names are the same file name on a system that ignores ASCII case (the target's).
bool same_name(std::string_view a, std::string_view b) {
  return kest_platform::ascii::iequals(a, b);
}

// The install folder's own files and folders: no executable or extracted file may take one of
// their names, or the update would destroy its own records, pack or logs.
bool is_own_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> OWN = {
      install::PACK_FILE,    install::PARTIAL_PACK_FILE, install::STATE_FILE,
      install::PARTIAL_FILE, install::STATE_TMP_FILE,    install::PARTIAL_TMP_FILE,
      BINARY_DOWNLOAD_FILE,  logs::LOGS_FOLDER};
  return std::any_of(OWN.begin(), OWN.end(),
                     [name](std::string_view own) { return same_name(name, own); });
}

// The installed record names the new manifest's build and "game.kesp" has the length that the
// installed record's manifest gives. No digest is checked.
bool is_up_to_date(const fs::path& dir, const std::optional<install::InstallState>& installed,
                   const Manifest& next) {
  if (!installed) return false;
  std::error_code ec;
  const auto len = fs::file_size(install::pack_path(dir), ec);
  if (ec) return false;
  if (len != installed->manifest.pack.len) return false;
  return installed->build == next.build;
}

// The executable is written by name into the install folder, so the name must be one plain file
// name there.
std::expected<void, CoreError> check_exec_name(const kespack::manifest::BinaryInfo& binary) {
  const std::string& name = binary.exec;
  const fs::path as_path = kest_platform::path_from_utf8(name);
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find_first_of("/\\") == std::string::npos && !as_path.has_root_name() &&
                     !as_path.has_root_directory() && !as_path.has_parent_path();
  if (!plain) {
    return std::unexpected(CoreError::verification(
        fmt::format("{}: executable name {} is not a file name in the install folder", binary.key,
                    kespack::reader::quote_path(name))));
  }
  if (is_own_name(name)) {
    return std::unexpected(CoreError::verification(
        fmt::format("{}: executable name {} is one of the install folder's own files", binary.key,
                    kespack::reader::quote_path(name))));
  }
  return {};
}

// Extracted destinations must stay inside the folder and off its own files, and the executable
// must not take the name of a file or folder that the extraction writes: "assets", or the first
// folder of a platform file (the executable's rename over a folder fails only at the end).
std::expected<void, CoreError> check_destinations(const fs::path& dir,
                                                  std::span<const IndexEntry> entries,
                                                  const kespack::manifest::BinaryInfo* binary) {
  const auto extracted_folder =
      [binary](std::string_view folder) -> std::expected<void, CoreError> {
    if (binary == nullptr || !same_name(folder, binary->exec)) return {};
    return std::unexpected(CoreError::verification(
        fmt::format("{}: executable name {} is a folder the update extracts into", binary->key,
                    kespack::reader::quote_path(binary->exec))));
  };
  KEST_TRY(extracted_folder(ASSETS_PREFIX.substr(0, ASSETS_PREFIX.size() - 1)));
  for (const IndexEntry& entry : entries) {
    const std::string_view path = entry.path;
    if (path.starts_with(ASSETS_PREFIX)) {
      KEST_TRY(extract_destination(dir, path, ASSETS_PREFIX, false));
      continue;
    }
    if (!path.starts_with(PLATFORM_PREFIX)) continue;
    KEST_TRY(extract_destination(dir, path, PLATFORM_PREFIX, true));
    const std::string_view rest = path.substr(PLATFORM_PREFIX.size());
    const std::size_t slash = rest.find('/');
    if (is_own_name(rest.substr(0, slash))) {
      return std::unexpected(CoreError::verification(
          fmt::format("{}: destination is one of the install folder's own files",
                      kespack::reader::quote_path(path))));
    }
    if (binary != nullptr && same_name(rest, binary->exec)) {
      return std::unexpected(CoreError::verification(fmt::format(
          "{}: destination is the game executable", kespack::reader::quote_path(path))));
    }
    if (slash != std::string_view::npos) {
      KEST_TRY(extracted_folder(rest.substr(0, slash)));
    }
  }
  return {};
}

// A resume candidate needs its pack file: a regular file itself, not a link (one is replaced by
// a file of our own rather than written through), a folder, a device or a pipe.
bool partial_pack_present(const fs::path& dir) {
  const auto kind = kest_platform::entry_kind(install::partial_pack_path(dir));
  return kind && *kind == kest_platform::EntryKind::File;
}

}  // namespace

std::expected<kest_platform::Digest, CoreError> parse_hash(std::string_view hex,
                                                           std::string_view name) {
  auto bytes = kespack::manifest::decode_hex(hex);
  if (!bytes || bytes->size() != 32) {
    return std::unexpected(CoreError::verification(fmt::format("{}: bad hash in manifest", name)));
  }
  kest_platform::Digest out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::expected<IndexEntry, CoreError> hashed_entry(const ManifestEntry& entry) {
  const kest_platform::Digest digest = KEST_TRY(parse_hash(entry.blake3, entry.path));
  return IndexEntry{.path = entry.path,
                    .offset = entry.offset,
                    .stored_len = entry.stored_len,
                    .raw_len = entry.raw_len,
                    .flags = entry.flags,
                    .blake3 = digest};
}

std::expected<bool, CoreError> reuse_entry(const PackReader* installed, const IndexEntry& entry,
                                           const kest_platform::File& partial,
                                           std::span<std::uint8_t> block, ReuseCheck check) {
  if (installed == nullptr || block.empty()) return false;
  const IndexEntry* source = installed->find(entry.path);
  if (source == nullptr || source->stored_len != entry.stored_len) return false;
  const std::uint64_t len = entry.stored_len;
  const auto part = [&](std::uint64_t pos) {
    return block.first(static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), len - pos)));
  };
  const auto read = [&](std::uint64_t pos, std::span<std::uint8_t> bytes) {
    return static_cast<bool>(installed->read_stored_at(*source, pos, bytes));
  };
  const auto write = [&](std::uint64_t pos,
                         std::span<const std::uint8_t> bytes) -> std::expected<void, CoreError> {
    KEST_TRY(fileio::write_all_at(partial, bytes, entry.offset + pos));
    // As the download does: the disk starts on the block now, so the sync before verification
    // does not have to write every copied entry at once.
    partial.start_writeback(entry.offset + pos, bytes.size());
    return {};
  };
  kest_platform::Blake3 hasher;
  if (check == ReuseCheck::WhileCopying) {
    // One read per byte: each block is hashed and written at once. Bytes that then fail the
    // digest stay behind, to be overwritten by the entry's download.
    for (std::uint64_t pos = 0; pos < len;) {
      const auto bytes = part(pos);
      if (!read(pos, bytes)) return false;
      hasher.update(bytes);
      KEST_TRY(write(pos, bytes));
      pos += bytes.size();
    }
    return hasher.finalize() == entry.blake3;
  }
  for (std::uint64_t pos = 0; pos < len;) {
    const auto bytes = part(pos);
    if (!read(pos, bytes)) return false;
    hasher.update(bytes);
    pos += bytes.size();
  }
  if (hasher.finalize() != entry.blake3) return false;
  for (std::uint64_t pos = 0; pos < len;) {
    const auto bytes = part(pos);
    if (!read(pos, bytes)) return false;
    KEST_TRY(write(pos, bytes));
    pos += bytes.size();
  }
  return true;
}

std::optional<install::PartialState> partial_for_build(std::optional<install::PartialState> loaded,
                                                       std::string_view build) {
  if (!loaded || loaded->build != build) return std::nullopt;
  return loaded;
}

std::vector<PendingRange> pending_ranges(std::span<const Range> ranges,
                                         std::span<const std::uint64_t> done) {
  const std::unordered_set<std::uint64_t> finished(done.begin(), done.end());
  std::vector<PendingRange> out;
  for (std::uint64_t i = 0; i < ranges.size(); ++i) {
    if (finished.contains(i)) continue;
    out.push_back({.index = i, .start = ranges[i].start, .len = ranges[i].len});
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, CoreError> checked_index(
    std::span<const IndexEntry> entries) {
  // The committed pack is reopened by the reader; an index it would refuse must not replace a
  // working install. Encoding and parsing back applies exactly the reader's path and order rules.
  auto index = kespack::reader::encode_index(entries);
  if (!index) return std::unexpected(CoreError::verification(index.error().display()));
  if (auto parsed = kespack::reader::parse_index(*index); !parsed) {
    return std::unexpected(CoreError::verification(parsed.error().display()));
  }
  std::uint64_t data_end = entries.empty() ? kespack::reader::HEADER_LEN : 0;
  for (const IndexEntry& entry : entries) {
    std::uint64_t end = 0;
    if (entry.offset < kespack::reader::HEADER_LEN ||
        __builtin_add_overflow(entry.offset, entry.stored_len, &end)) {
      return std::unexpected(CoreError::verification(
          kespack::reader::PackError::corrupt(
              fmt::format("entry {} outside the file", kespack::reader::quote_path(entry.path)))
              .display()));
    }
    data_end = std::max(data_end, end);
  }
  // The index goes right after the data: its end must be a file position too.
  if (std::uint64_t index_end = 0; __builtin_add_overflow(data_end, index->size(), &index_end)) {
    return std::unexpected(CoreError::verification(
        kespack::reader::PackError::corrupt("index range outside the file").display()));
  }
  return std::move(*index);
}

namespace {

// ---------------------------------------------------------------------------------------------
// The stages of a run, in order. Each gives what the later ones need, or the error that ends
// the run.

// The build to install, as the check found it.
struct Target {
  remote::Latest latest;
  Manifest manifest;
  std::optional<install::InstallState> installed;
  bool up_to_date = false;
};

// What the plan judged before any file is touched.
struct Plan {
  kespack::manifest::ManifestDiff diff;
  // One record per manifest entry, in manifest order: the new pack's index and the verification
  // work list.
  std::vector<IndexEntry> entries;
  std::vector<std::uint8_t> index;
  // The binary of this platform in the target's manifest; none when the build ships none.
  const kespack::manifest::BinaryInfo* binary = nullptr;
};

// The partial pack of this run, and what the reuse left to download.
struct Partial {
  kest_platform::File file;
  // The resume record of an interrupted run of this build.
  std::optional<install::PartialState> candidate;
  std::vector<ManifestEntry> fetch;
};

// Publishes `checking`, fetches "latest.json" and the manifest it names, reads "install.json";
// when the install is already current, publishes `up_to_date`.
std::expected<Target, CoreError> check_stage(const UpdateContext& ctx, std::stop_token stop) {
  // Nothing precedes the first request but `checking`.
  Offer offer = KEST_TRY(fetch_offer(ctx, std::move(stop)));
  Target target{.latest = std::move(offer.latest),
                .manifest = std::move(offer.manifest),
                .installed = install::load_state(ctx.install_dir)};
  // Already current: nothing is written.
  target.up_to_date = is_up_to_date(ctx.install_dir, target.installed, target.manifest);
  if (target.up_to_date) publish(ctx, progress::UpToDate{target.manifest.build});
  return target;
}

// The diff against the installed manifest and the entry list. Every digest, path and the
// executable's name are judged here, before any file is touched.
std::expected<Plan, CoreError> plan_stage(const fs::path& dir, const Target& target) {
  const Manifest& manifest = target.manifest;
  Plan plan;
  plan.diff = kespack::manifest::diff_manifests(
      target.installed ? &target.installed->manifest : nullptr, manifest);
  plan.entries.reserve(manifest.entries.size());
  for (const ManifestEntry& entry : manifest.entries) {
    plan.entries.push_back(KEST_TRY(hashed_entry(entry)));
  }
  plan.index = KEST_TRY(checked_index(plan.entries));
  if (const auto it = manifest.binaries.find(std::string(PLATFORM_KEY));
      it != manifest.binaries.end()) {
    plan.binary = &it->second;
    KEST_TRY(check_exec_name(*plan.binary));
  }
  KEST_TRY(check_destinations(dir, plan.entries, plan.binary));
  return plan;
}

// Creates the install folder, opens "game.kesp.partial" (kept when an interrupted run of this
// build left it, else new) at the pack's length, and copies the unchanged entries into it from
// the installed pack, each checked against its digest.
std::expected<Partial, CoreError> reuse_stage(const fs::path& dir, const Manifest& manifest,
                                              const Plan& plan) {
  const auto log = logger(LOG_TARGET);
  KEST_TRY(fileio::create_dirs(dir));

  // A resume record counts only for this build and with its partial pack still there.
  std::optional<install::PartialState> candidate =
      partial_for_build(install::load_partial(dir), manifest.build);
  if (candidate && !partial_pack_present(dir)) candidate.reset();

  const fs::path partial_path = install::partial_pack_path(dir);
  // A resumed partial pack keeps its bytes; otherwise a new file replaces whatever is there, and
  // a record left beside it goes first: it would name bytes that the new file does not hold.
  const auto open_partial = [&]() -> std::expected<kest_platform::File, CoreError> {
    if (!candidate) {
      KEST_TRY(fileio::remove_if_exists(dir / install::PARTIAL_FILE));
      return fileio::create_replacing(partial_path, true);
    }
    auto kept = kest_platform::File::open(
        partial_path, {.read = true, .write = true, .no_follow = true, .regular_only = true});
    if (!kept) return std::unexpected(CoreError::io(std::move(kept.error())));
    return std::move(*kept);
  };
  kest_platform::File opened = KEST_TRY(open_partial());
  Partial partial{.file = std::move(opened), .candidate = std::move(candidate), .fetch = {}};
  if (auto sized = partial.file.set_length(manifest.pack.len); !sized) {
    return std::unexpected(CoreError::io(std::move(sized.error())));
  }

  // The pack on disk is judged by its own index too: after a crash or a failure between the
  // commit and the saving of "install.json", the record is missing or names the build before,
  // while "game.kesp" already holds the entries of this one.
  const kespack::manifest::ManifestDiff& diff = plan.diff;
  std::vector<ManifestEntry> unverified;
  if (!diff.reuse.empty() || !diff.fetch.empty()) {
    std::optional<PackReader> reader;
    if (auto r = PackReader::open(install::pack_path(dir), fileio::READ_REGULAR); r) {
      reader.emplace(std::move(*r));
    }
    std::vector<std::uint8_t> block(fileio::HASH_BLOCK);
    // A resumed pack may hold recorded ranges where a reused entry goes: there only verified
    // bytes may be written.
    const ReuseCheck check = partial.candidate ? ReuseCheck::Before : ReuseCheck::WhileCopying;
    const auto reuse = [&](const ManifestEntry& entry) -> std::expected<bool, CoreError> {
      const IndexEntry hashed = KEST_TRY(hashed_entry(entry));
      return reuse_entry(reader ? &*reader : nullptr, hashed, partial.file, block, check);
    };
    for (const ManifestEntry& entry : diff.reuse) {
      const bool reused = KEST_TRY(reuse(entry));
      if (!reused) unverified.push_back(entry);
    }
    for (const ManifestEntry& entry : diff.fetch) {
      const IndexEntry* on_disk = reader ? reader->find(entry.path) : nullptr;
      const kest_platform::Digest digest = KEST_TRY(parse_hash(entry.blake3, entry.path));
      if (on_disk == nullptr || on_disk->blake3 != digest) {
        partial.fetch.push_back(entry);
        continue;
      }
      const bool reused = KEST_TRY(reuse(entry));
      if (!reused) unverified.push_back(entry);
    }
  }
  for (const ManifestEntry& entry : unverified) {
    log->warn("{}: reusable entry did not verify; refetching", entry.path);
    partial.fetch.push_back(entry);
  }
  return partial;
}

// Coalesces the fetch list into ranges, takes over what an interrupted run of the same plan
// finished, records the plan in "partial.json" and fetches the pending ranges while the
// download ticker publishes `downloading`.
std::expected<void, CoreError> download_stage(const UpdateContext& ctx, const Manifest& manifest,
                                              Partial& partial, std::stop_token stop) {
  const auto log = logger(LOG_TARGET);
  const std::vector<Range> ranges =
      kespack::manifest::coalesce_ranges(partial.fetch, MAX_GAP, MAX_RANGE);
  const install::PlanKey plan{.max_gap = MAX_GAP, .max_range = MAX_RANGE, .ranges = ranges.size()};
  std::vector<std::uint64_t> done_ranges;
  if (partial.candidate) {
    if (partial.candidate->matches(manifest.build, plan)) {
      done_ranges = std::move(partial.candidate->done_ranges);
    } else {
      log->info("the download plan changed; refetching this build's ranges");
    }
  }

  std::uint64_t total_bytes = 0;
  for (const Range& range : ranges) total_bytes += range.len;
  std::uint64_t done_bytes = 0;
  for (const std::uint64_t i : done_ranges) {
    if (i < ranges.size()) done_bytes += ranges[i].len;
  }

  // The record is on disk before any range is requested.
  auto record = std::make_shared<SharedPartial>();
  record->state = {.build = manifest.build, .done_ranges = std::move(done_ranges), .plan = plan};
  std::uint64_t recorded = 0;
  std::vector<PendingRange> pending;
  {
    std::lock_guard lock(record->mutex);
    KEST_TRY(install::save_partial(ctx.install_dir, record->state));
    recorded = record->state.done_ranges.size();
  }

  auto done_counter = std::make_shared<std::atomic<std::uint64_t>>(done_bytes);
  auto ranges_counter = std::make_shared<std::atomic<std::uint64_t>>(recorded);
  Ticker ticker = spawn_ticker(ctx, done_counter, total_bytes, ranges_counter, ranges.size());
  {
    std::lock_guard lock(record->mutex);
    pending = pending_ranges(ranges, record->state.done_ranges);
  }

  std::expected<void, CoreError> downloaded;
  if (!pending.empty()) {
    const RangeJob job{.ctx = &ctx,
                       .pack_key = manifest.pack.key,
                       .permits = std::make_shared<task::Semaphore>(DOWNLOAD_PERMITS),
                       .done_bytes = done_counter,
                       .ranges_done = ranges_counter,
                       .partial = record};
    downloaded = download_phase(job, pending, ranges.size(), stop);
  }
  stop_ticker(std::move(ticker));
  return downloaded;
}

// Writes the index and header and closes the partial pack, then verifies every entry and the
// whole file on the blocking pool while the verify ticker publishes `verifying`.
std::expected<void, CoreError> verify_stage(const UpdateContext& ctx, const Manifest& manifest,
                                            const Plan& plan, kest_platform::File file) {
  KEST_TRY(assemble_pack(file, plan.entries, plan.index, manifest.pack.len));
  file.close();

  const kest_platform::Digest pack_digest = KEST_TRY(parse_hash(manifest.pack.blake3, "pack"));
  std::uint64_t verify_total = manifest.pack.len;
  for (const IndexEntry& entry : plan.entries) verify_total += entry.stored_len;
  const fs::path partial_path = install::partial_pack_path(ctx.install_dir);
  const std::vector<IndexEntry>& entries = plan.entries;
  auto verify_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  Ticker verify_ticker = spawn_verify_ticker(ctx, verify_counter, verify_total);
  auto verify_outcome =
      task::run_blocking([&partial_path, &entries, &verify_counter, &pack_digest] {
        return verify_pack(partial_path, entries, *verify_counter, pack_digest);
      }).join();
  stop_ticker(std::move(verify_ticker));
  if (verify_outcome.is_failure()) {
    return std::unexpected(
        CoreError::install(fmt::format("verify task: {}", verify_outcome.failure())));
  }
  return std::move(verify_outcome.value());
}

// The game binary of this platform, fetched and checked; none (with a warning) when the build
// ships none.
std::expected<std::optional<FetchedBinary>, CoreError> binary_stage(const UpdateContext& ctx,
                                                                    const Manifest& manifest,
                                                                    const Plan& plan,
                                                                    std::stop_token stop) {
  if (plan.binary == nullptr) {
    logger(LOG_TARGET)
        ->warn("build {} ships no {} binary; pack only", manifest.build, PLATFORM_KEY);
    return std::nullopt;
  }
  return KEST_TRY(fetch_binary(ctx, *plan.binary, stop));
}

// Publishes `installing`, then writes the executable, commits the pack, extracts the two trees
// and saves "install.json" last.
std::expected<void, CoreError> install_stage(const UpdateContext& ctx, const Target& target,
                                             std::optional<FetchedBinary> binary) {
  const fs::path& dir = ctx.install_dir;
  publish(ctx, progress::Installing{});
  if (binary) {
    KEST_TRY(install::replace_file(dir, binary->exec, binary->file));
    if (auto exec =
            kest_platform::set_executable(dir / kest_platform::path_from_utf8(binary->exec));
        !exec) {
      return std::unexpected(CoreError::io(std::move(exec.error())));
    }
  }
  KEST_TRY(install::commit_pack(dir));
  KEST_TRY(extract_assets(dir));
  KEST_TRY(extract_platform_files(dir));
  const install::InstallState next{
      .build = target.manifest.build,
      .previous_build =
          target.installed ? std::optional<std::string>(target.installed->build) : std::nullopt,
      .manifest = target.manifest};
  return install::save_state(dir, next);
}

std::expected<std::string, CoreError> run_stages(const UpdateContext& ctx, std::stop_token stop) {
  const Target target = KEST_TRY(check_stage(ctx, stop));
  if (target.up_to_date) return target.manifest.build;
  const Manifest& manifest = target.manifest;

  const Plan plan = KEST_TRY(plan_stage(ctx.install_dir, target));
  Partial partial = KEST_TRY(reuse_stage(ctx.install_dir, manifest, plan));
  KEST_TRY(download_stage(ctx, manifest, partial, stop));
  // Nothing is installed before the whole pack has verified.
  KEST_TRY(verify_stage(ctx, manifest, plan, std::move(partial.file)));
  std::optional<FetchedBinary> binary = KEST_TRY(binary_stage(ctx, manifest, plan, stop));
  KEST_TRY(install_stage(ctx, target, std::move(binary)));
  return target.latest.build;
}

}  // namespace

std::expected<std::string, CoreError> run(const UpdateContext& ctx, std::stop_token stop) {
  // Whatever a step throws (memory that cannot be had, a thread that cannot be started) ends the
  // run as its error, like every other failure: the caller publishes it and keeps going.
  try {
    return run_stages(ctx, std::move(stop));
  } catch (...) {
    return std::unexpected(
        CoreError::install(fmt::format("update: {}", task::describe_current_exception())));
  }
}

}  // namespace kest_launcher_core::update
