// The update engine's sequence: fetch the latest manifest, decide whether anything is to be done,
// plan what to copy from the installed pack and what to download, resume an interrupted
// download of the same plan, then hand over to the download, verification, binary and
// installation steps (update_download.cpp, update_verify.cpp, update_install.cpp).
#include "kest_launcher_core/update.hpp"

#include <blake3.h>
#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "kest_launcher_core/fileio.hpp"
#include "kest_launcher_core/log.hpp"
#include "kest_launcher_core/remote.hpp"
#include "kest_platform/exec.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/paths.hpp"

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
  if (plain) return {};
  return std::unexpected(CoreError::verification(
      fmt::format("{}: executable name {} is not a file name in the install folder", binary.key,
                  kespack::reader::quote_path(name))));
}

// A resume candidate needs its pack file: readable metadata, and not a folder.
bool partial_pack_present(const fs::path& dir) {
  std::error_code ec;
  const auto status = fs::status(install::partial_pack_path(dir), ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

}  // namespace

std::expected<Digest, CoreError> parse_hash(std::string_view hex, std::string_view name) {
  auto bytes = kespack::manifest::decode_hex(hex);
  if (!bytes || bytes->size() != 32) {
    return std::unexpected(CoreError::verification(fmt::format("{}: bad hash in manifest", name)));
  }
  Digest out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::expected<IndexEntry, CoreError> hashed_entry(const ManifestEntry& entry) {
  auto digest = parse_hash(entry.blake3, entry.path);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return IndexEntry{.path = entry.path,
                    .offset = entry.offset,
                    .stored_len = entry.stored_len,
                    .raw_len = entry.raw_len,
                    .flags = entry.flags,
                    .blake3 = *digest};
}

std::optional<std::vector<std::uint8_t>> reuse_entry(const PackReader* installed,
                                                     std::string_view path,
                                                     const Digest& expected) {
  if (installed == nullptr) return std::nullopt;
  const auto& entries = installed->entries();
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const IndexEntry& e) { return e.path == path; });
  if (it == entries.end()) return std::nullopt;
  auto bytes = installed->read_stored(*it);
  if (!bytes) return std::nullopt;
  if (kespack::reader::blake3_of(*bytes) != expected) return std::nullopt;
  return std::move(*bytes);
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
  for (const IndexEntry& entry : entries) {
    if (entry.offset < kespack::reader::HEADER_LEN) {
      return std::unexpected(CoreError::verification(
          kespack::reader::PackError::corrupt(
              fmt::format("entry {} outside the file", kespack::reader::quote_path(entry.path)))
              .display()));
    }
  }
  return std::move(*index);
}

std::expected<std::string, CoreError> run(const UpdateContext& ctx, std::stop_token stop) {
  const fs::path& dir = ctx.install_dir;
  const auto log = logger(LOG_TARGET);

  // Nothing precedes the first request but `checking`.
  publish(ctx, progress::Checking{});
  auto latest = remote::fetch_latest(ctx.cdn, stop);
  if (!latest) return std::unexpected(std::move(latest.error()));
  auto fetched_manifest = remote::fetch_manifest(ctx.cdn, latest->manifest, stop);
  if (!fetched_manifest) return std::unexpected(std::move(fetched_manifest.error()));
  const Manifest manifest = std::move(*fetched_manifest);

  // Already current: nothing is written.
  const std::optional<install::InstallState> installed = install::load_state(dir);
  if (is_up_to_date(dir, installed, manifest)) {
    publish(ctx, progress::UpToDate{manifest.build});
    return manifest.build;
  }

  const kespack::manifest::ManifestDiff diff =
      kespack::manifest::diff_manifests(installed ? &installed->manifest : nullptr, manifest);

  // Every digest, path and the executable's name are judged before any file is touched.
  std::vector<IndexEntry> entries;
  entries.reserve(manifest.entries.size());
  for (const ManifestEntry& entry : manifest.entries) {
    auto hashed = hashed_entry(entry);
    if (!hashed) return std::unexpected(std::move(hashed.error()));
    entries.push_back(std::move(*hashed));
  }
  auto index = checked_index(entries);
  if (!index) return std::unexpected(std::move(index.error()));
  const auto binary_it = manifest.binaries.find(std::string(PLATFORM_KEY));
  if (binary_it != manifest.binaries.end()) {
    if (auto ok = check_exec_name(binary_it->second); !ok) return std::unexpected(ok.error());
  }

  if (auto made = fileio::create_dirs(dir); !made) return std::unexpected(made.error());

  // A resume record counts only for this build and with its partial pack still there.
  std::optional<install::PartialState> candidate =
      partial_for_build(install::load_partial(dir), manifest.build);
  if (candidate && !partial_pack_present(dir)) candidate.reset();

  const fs::path partial_path = install::partial_pack_path(dir);
  auto opened = kest_platform::File::open(
      partial_path, {.read = true, .write = true, .create = true, .truncate = !candidate});
  if (!opened) return std::unexpected(CoreError::io(std::move(opened.error())));
  kest_platform::File pack_file = std::move(*opened);
  if (auto sized = pack_file.set_length(manifest.pack.len); !sized) {
    return std::unexpected(CoreError::io(std::move(sized.error())));
  }

  // Unchanged entries are copied from the installed pack, each checked against its digest.
  std::vector<ManifestEntry> fetch = diff.fetch;
  if (!diff.reuse.empty()) {
    std::optional<PackReader> reader;
    if (auto r = PackReader::open(install::pack_path(dir)); r) reader.emplace(std::move(*r));
    for (const ManifestEntry& entry : diff.reuse) {
      auto digest = parse_hash(entry.blake3, entry.path);
      if (!digest) return std::unexpected(std::move(digest.error()));
      auto bytes = reuse_entry(reader ? &*reader : nullptr, entry.path, *digest);
      if (!bytes) {
        log->warn("{}: reusable entry did not verify; refetching", entry.path);
        fetch.push_back(entry);
        continue;
      }
      if (auto w = fileio::write_all_at(pack_file, *bytes, entry.offset); !w) {
        return std::unexpected(std::move(w.error()));
      }
    }
  }

  // The download plan, and how much of it an interrupted run of the same plan finished.
  const std::vector<Range> ranges = kespack::manifest::coalesce_ranges(fetch, MAX_GAP, MAX_RANGE);
  const install::PlanKey plan{.max_gap = MAX_GAP, .max_range = MAX_RANGE, .ranges = ranges.size()};
  std::vector<std::uint64_t> done_ranges;
  if (candidate) {
    if (candidate->matches(manifest.build, plan)) {
      done_ranges = std::move(candidate->done_ranges);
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
  auto partial = std::make_shared<SharedPartial>();
  partial->state = {.build = manifest.build, .done_ranges = std::move(done_ranges), .plan = plan};
  std::uint64_t recorded = 0;
  std::vector<PendingRange> pending;
  {
    std::lock_guard lock(partial->mutex);
    if (auto saved = install::save_partial(dir, partial->state); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    recorded = partial->state.done_ranges.size();
  }

  auto done_counter = std::make_shared<std::atomic<std::uint64_t>>(done_bytes);
  auto ranges_counter = std::make_shared<std::atomic<std::uint64_t>>(recorded);
  Ticker ticker = spawn_ticker(ctx, done_counter, total_bytes, ranges_counter, ranges.size());
  {
    std::lock_guard lock(partial->mutex);
    pending = pending_ranges(ranges, partial->state.done_ranges);
  }

  std::expected<void, CoreError> downloaded;
  if (!pending.empty()) {
    const RangeJob job{.ctx = &ctx,
                       .pack_key = manifest.pack.key,
                       .permits = std::make_shared<task::Semaphore>(DOWNLOAD_PERMITS),
                       .done_bytes = done_counter,
                       .ranges_done = ranges_counter,
                       .partial = partial};
    downloaded = download_phase(job, pending, ranges.size(), stop);
  }
  stop_ticker(std::move(ticker));
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));

  // Index and header, then the whole file is verified before anything is installed.
  if (auto assembled = assemble_pack(pack_file, entries, *index, manifest.pack.len); !assembled) {
    return std::unexpected(std::move(assembled.error()));
  }
  pack_file.close();

  auto pack_digest = parse_hash(manifest.pack.blake3, "pack");
  if (!pack_digest) return std::unexpected(std::move(pack_digest.error()));
  std::uint64_t verify_total = manifest.pack.len;
  for (const IndexEntry& entry : entries) verify_total += entry.stored_len;
  auto verify_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  Ticker verify_ticker = spawn_verify_ticker(ctx, verify_counter, verify_total);
  auto verify_outcome =
      task::run_blocking([&partial_path, &entries, &verify_counter, &pack_digest] {
        return verify_pack(partial_path, entries, *verify_counter, *pack_digest);
      }).join();
  stop_ticker(std::move(verify_ticker));
  if (verify_outcome.is_failure()) {
    return std::unexpected(
        CoreError::install(fmt::format("verify task: {}", verify_outcome.failure())));
  }
  if (auto& verified = verify_outcome.value(); !verified) {
    return std::unexpected(std::move(verified.error()));
  }

  std::optional<FetchedBinary> binary;
  if (binary_it == manifest.binaries.end()) {
    log->warn("build {} ships no {} binary; pack only", manifest.build, PLATFORM_KEY);
  } else {
    auto got = fetch_binary(ctx, binary_it->second, stop);
    if (!got) return std::unexpected(std::move(got.error()));
    binary = std::move(*got);
  }

  publish(ctx, progress::Installing{});

  // Executable, commit, trees, and the install record last.
  if (binary) {
    if (auto replaced = install::replace_file(dir, binary->exec, binary->bytes); !replaced) {
      return std::unexpected(std::move(replaced.error()));
    }
    if (auto exec =
            kest_platform::set_executable(dir / kest_platform::path_from_utf8(binary->exec));
        !exec) {
      return std::unexpected(CoreError::io(std::move(exec.error())));
    }
    binary->bytes = {};
  }
  if (auto committed = install::commit_pack(dir); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  if (auto assets = extract_assets(dir); !assets) return std::unexpected(assets.error());
  if (auto platform = extract_platform_files(dir); !platform) {
    return std::unexpected(platform.error());
  }
  install::InstallState next{
      .build = manifest.build,
      .previous_build = installed ? std::optional<std::string>(installed->build) : std::nullopt,
      .manifest = manifest};
  if (auto saved = install::save_state(dir, next); !saved) {
    return std::unexpected(std::move(saved.error()));
  }

  return latest->build;
}

}  // namespace kest_launcher_core::update
