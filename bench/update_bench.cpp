// Whole-process figures of the update engine against nginx on 127.0.0.1 (see update_bench.sh,
// which runs the modes below under /usr/bin/time -v and against curl and b3sum).
//
//   update_bench prepare DIR [ENTRIES [SIZE_MIB]]
//       writes two builds of one pack: DIR/cdn-a (build A) and DIR/cdn-b (build B, every 20th
//       entry changed), each a CDN root with "latest.json", the manifest and the pack object.
//       Entry paths are "data/NNNNN.bin": nothing is extracted, so the figures are those of the
//       download, verification and commit.
//   update_bench prepare-large DIR
//       the same two CDN roots for one extracted entry of 1 GiB ("assets/large.bin") and a small
//       one that build B changes: peak memory with an entry of that size (update_bench_memory.sh).
//   update_bench prepare-binary DIR [RAW_MIB]
//       two CDN roots of one small pack and a game binary of RAW_MIB (default 256) MiB: DIR/cdn-bin
//       with its true `raw_len`, DIR/cdn-claim with a `raw_len` that claims 2 GiB (the update then
//       fails with the zstd error): peak memory whatever the binary's size and claim.
//   update_bench install CDN_ROOT INSTALL_DIR [BASE_URL]
//       runs one update into INSTALL_DIR from CDN_ROOT, served by the test fixture's nginx or,
//       with BASE_URL, by a server already serving CDN_ROOT there (bench_nginx.sh); prints the
//       seconds, the bytes the plan requested and the phases (reuse, download, verify, commit,
//       and the wait for the replaced pack's handle to close after the update).
//   update_bench serve CDN_ROOT
//       serves CDN_ROOT with nginx and prints its base URL, until standard input closes.
//   update_bench copy SRC DST [hint|-] [THREADS]
//       copies SRC into a new DST of its length in 1 MiB positioned reads and writes, as the
//       reuse of installed entries does, on THREADS threads (default 1), with "hint" asking for
//       each block's writeback as it is written; prints the seconds of the copy and of the sync
//       after it.
//   update_bench evict FILE...
//       writes each file's dirty pages to disk and drops its pages from the page cache, as
//       after a desktop sat idle; prints the share of each file resident before and after.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kespack/manifest.hpp"
#include "kespack/reader.hpp"
#include "kest_launcher_core/fileio.hpp"
#include "kest_launcher_core/http.hpp"
#include "kest_launcher_core/install.hpp"
#include "kest_launcher_core/progress.hpp"
#include "kest_launcher_core/update.hpp"
#include "kest_platform/blake3.hpp"
#include "kest_platform/file.hpp"
#include "support/nginx.hpp"
#include "support/pack_builder.hpp"

namespace {

namespace fs = std::filesystem;
using kespack::manifest::Manifest;
using kespack::reader::IndexEntry;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "update_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<std::uint8_t> text_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// One entry of a generated build: its path, size and the seed of its pseudo-random bytes.
struct EntryShape {
  std::string path;
  std::uint64_t size = 0;
  std::uint32_t seed = 0;
};

// Pseudo-random bytes from a 64-bit state (splitmix64). Streams of different seeds share no
// run of bytes, so no part of a changed entry can be found elsewhere in the old pack (the test
// fixture's 32-bit generator walks one cycle from every seed, so its streams overlap, which a
// rolling-checksum peer would find and use).
std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::vector<std::uint8_t> random_bytes(std::size_t len, std::uint64_t seed) {
  std::vector<std::uint8_t> out(len);
  // The seed picks a scattered start in the 2^64 states, so two streams never meet.
  std::uint64_t state = mix64(seed + 1);
  for (std::size_t at = 0; at < len; at += 8) {
    const std::uint64_t z = mix64(state += 0x9e3779b97f4a7c15ULL);
    std::memcpy(out.data() + at, &z, std::min<std::size_t>(8, len - at));
  }
  return out;
}

// Writes one build's pack streaming (entries back to back from offset 64, then the index), and
// its manifest and "latest.json", into `root`. An entry's bytes are generated and hashed 64 MiB
// at a time, so entries of any size can be written.
void write_build(const fs::path& root, const std::string& build,
                 const std::vector<EntryShape>& shapes,
                 const std::optional<kespack::manifest::BinaryInfo>& binary = std::nullopt) {
  fs::create_directories(root / "packs");
  fs::create_directories(root / "manifests");
  const fs::path pack_path = root / "packs" / (build + ".kesp");
  auto file = kest_platform::File::open(
      pack_path, {.read = true, .write = true, .create = true, .truncate = true});
  if (!file) die("creating " + pack_path.string());
  std::vector<IndexEntry> index;
  std::uint64_t offset = kespack::reader::HEADER_LEN;
  constexpr std::uint64_t PIECE = 64ULL * 1024 * 1024;
  for (const EntryShape& shape : shapes) {
    kest_platform::Blake3 hasher;
    for (std::uint64_t done = 0, piece = 0; done < shape.size; ++piece) {
      const auto bytes = random_bytes(static_cast<std::size_t>(std::min(PIECE, shape.size - done)),
                                      (std::uint64_t{shape.seed} << 20) + piece);
      if (!kest_launcher_core::fileio::write_all_at(*file, bytes, offset + done)) {
        die("writing the pack");
      }
      hasher.update(bytes);
      done += bytes.size();
    }
    IndexEntry entry{.path = shape.path,
                     .offset = offset,
                     .stored_len = shape.size,
                     .raw_len = shape.size,
                     .flags = 0,
                     .blake3 = hasher.finalize()};
    index.push_back(std::move(entry));
    offset += shape.size;
  }
  auto encoded = kespack::reader::encode_index(index);
  if (!encoded) die("encoding the index");
  if (!kest_launcher_core::fileio::write_all_at(*file, *encoded, offset)) die("writing the index");
  kespack::reader::PackHeader header{.index_offset = offset,
                                     .index_len = encoded->size(),
                                     .pack_len = offset + encoded->size(),
                                     .index_blake3 = kest_platform::blake3_of(*encoded)};
  if (!kest_launcher_core::fileio::write_all_at(*file, header.encode(), 0)) die("header");
  auto digest = kest_launcher_core::fileio::hash_file(*file);
  if (!digest) die("hashing the pack");

  Manifest m;
  m.manifest_version = 1;
  m.build = build;
  m.created_unix = 1700000000;
  m.formats = {1, 1, 1};
  m.pack = {.key = "packs/" + build + ".kesp",
            .len = header.pack_len,
            .blake3 = kest_test::to_hex(*digest)};
  for (const IndexEntry& e : index) {
    m.entries.push_back(
        {e.path, e.offset, e.stored_len, e.raw_len, e.flags, kest_test::to_hex(e.blake3)});
  }
  if (binary) m.binaries[std::string(kest_launcher_core::update::PLATFORM_KEY)] = *binary;
  const std::string manifest_name = "manifests/" + build + ".json";
  if (!kest_platform::write_file(root / manifest_name,
                                 text_bytes(kespack::manifest::write_manifest_compact(m)))) {
    die("writing the manifest");
  }
  const std::string latest =
      fmt::format(R"({{"build":"{}","manifest":"{}"}})", build, manifest_name);
  if (!kest_platform::write_file(root / "latest.json", text_bytes(latest))) die("latest.json");
  std::printf("%s: %zu entries, %llu bytes\n", pack_path.c_str(), index.size(),
              static_cast<unsigned long long>(header.pack_len));
}

int prepare(const fs::path& dir, std::size_t entries, std::uint64_t size_mib) {
  // Entry sizes spread around the mean, summing to about SIZE_MIB; build B changes every 20th.
  const std::uint64_t mean = size_mib * 1024 * 1024 / entries;
  std::vector<EntryShape> a;
  std::vector<EntryShape> b;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::uint64_t size = mean / 2 + (i * 7919 % entries) * mean / entries;
    const std::string path = fmt::format("data/{:05}.bin", i);
    a.push_back({path, size, static_cast<std::uint32_t>(i + 1)});
    b.push_back({path, size, static_cast<std::uint32_t>(i % 20 == 7 ? 1000000 + i : i + 1)});
  }
  write_build(dir / "cdn-a", "A", a);
  write_build(dir / "cdn-b", "B", b);
  return 0;
}

// Two builds of one extracted entry of 1 GiB and a small one; build B changes only the small
// one, so its update reuses, verifies and extracts the large entry again.
int prepare_large(const fs::path& dir) {
  const std::uint64_t gib = 1024ULL * 1024 * 1024;
  write_build(dir / "cdn-a", "A", {{"assets/large.bin", gib, 1}, {"assets/small.bin", 4096, 2}});
  write_build(dir / "cdn-b", "B", {{"assets/large.bin", gib, 1}, {"assets/small.bin", 4096, 3}});
  return 0;
}

// A game binary of `raw_mib` MiB (pseudo-random, every 4 KiB a run of zeros so that zstd has
// something to do), compressed into DIR/cdn-bin and DIR/cdn-claim; the second's manifest claims a
// raw length of 2 GiB.
int prepare_binary(const fs::path& dir, std::uint64_t raw_mib) {
  std::vector<std::uint8_t> raw = random_bytes(static_cast<std::size_t>(raw_mib << 20), 7);
  for (std::size_t at = 0; at + 1024 <= raw.size(); at += 4096) {
    std::fill_n(raw.begin() + static_cast<std::ptrdiff_t>(at), 1024, 0);
  }
  std::vector<std::uint8_t> stored(ZSTD_compressBound(raw.size()));
  const std::size_t n = ZSTD_compress(stored.data(), stored.size(), raw.data(), raw.size(), 1);
  if (ZSTD_isError(n) != 0) die(ZSTD_getErrorName(n));
  stored.resize(n);
  const kespack::manifest::BinaryInfo info{
      .key = "bin/kestrelune.exe.zst",
      .stored_len = stored.size(),
      .raw_len = raw.size(),
      .blake3_stored = kest_test::to_hex(kest_platform::blake3_of(stored)),
      .blake3_raw = kest_test::to_hex(kest_platform::blake3_of(raw)),
      .exec = "kestrelune.exe"};
  for (const auto& [name, claimed] :
       {std::pair{"cdn-bin", info.raw_len}, std::pair{"cdn-claim", std::uint64_t{2048} << 20}}) {
    kespack::manifest::BinaryInfo published = info;
    published.raw_len = claimed;
    const fs::path root = dir / name;
    fs::create_directories(root / "bin");
    if (!kest_platform::write_file(root / info.key, stored)) die("writing the binary");
    write_build(root, "A", {{"data/one.bin", 1 << 20, 1}}, published);
  }
  std::printf("binary: %llu bytes raw, %zu stored\n", static_cast<unsigned long long>(raw.size()),
              stored.size());
  return 0;
}

int install(const fs::path& root, const fs::path& dir, const std::string& base_url) {
  const auto process_start = std::chrono::steady_clock::now();
  std::unique_ptr<kest_test::Nginx> nginx;
  if (base_url.empty()) {
    auto started = kest_test::Nginx::start(root);
    if (!started) die(started.error());
    nginx = std::move(*started);
  }
  auto http = kest_launcher_core::shared_http_client();
  kest_launcher_core::Endpoint cdn(nginx ? nginx->base_url() : base_url, http);

  // What the plan will request, from the same diff and coalescing the engine uses.
  const auto installed = kest_launcher_core::install::load_state(dir);
  const auto latest = kest_platform::read_file(root / "latest.json");
  if (!latest) die("reading latest.json");
  const std::string latest_text(latest->begin(), latest->end());
  const auto name_at = latest_text.find("manifests/");
  const auto manifest_bytes = kest_platform::read_file(
      root / latest_text.substr(name_at, latest_text.find('"', name_at) - name_at));
  if (!manifest_bytes) die("reading the manifest");
  const auto next = kespack::manifest::parse_manifest(*manifest_bytes);
  if (!next) die("parsing the manifest");
  const auto diff =
      kespack::manifest::diff_manifests(installed ? &installed->manifest : nullptr, *next);
  std::uint64_t range_bytes = 0;
  for (const auto& r :
       kespack::manifest::coalesce_ranges(diff.fetch, kest_launcher_core::update::MAX_GAP,
                                          kest_launcher_core::update::MAX_RANGE)) {
    range_bytes += r.len;
  }

  auto [ctx, rx] = kest_launcher_core::update::UpdateContext::create(cdn, dir);
  auto check = kest_launcher_core::update::check(ctx);
  if (!check) die(check.error().display());

  // Phase times from the progress values: when each state is first seen.
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, double>> phases;
  std::jthread watcher([&, receiver = std::move(rx)](std::stop_token stop) mutable {
    std::string last;
    while (receiver.changed(stop)) {
      const std::string state(kest_launcher_core::progress_state(receiver.borrow()));
      if (state == last) continue;
      last = state;
      const std::chrono::duration<double> at = std::chrono::steady_clock::now() - started;
      phases.emplace_back(state, at.count());
    }
  });
  auto result = kest_launcher_core::update::run(ctx);
  const auto ended = std::chrono::steady_clock::now();
  const std::chrono::duration<double> took = ended - started;
  watcher.request_stop();
  watcher.join();
  // The replaced pack's handle closes on a thread of its own; the process waits for it at exit.
  kest_launcher_core::install::wait_for_retired_packs();
  const std::chrono::duration<double> retired = std::chrono::steady_clock::now() - ended;
  for (const auto& [state, at] : phases) std::printf("  %-15s from %.3f s\n", state.c_str(), at);
  if (!result) die(result.error().display());
  // Phases from the first appearance of each state: reuse until `downloading`, download until
  // `verifying`, verification until `fetching_binary` or `installing`, the rest (binary, commit,
  // extraction, "install.json") until the run returned.
  const auto first_at = [&](std::initializer_list<std::string_view> states) {
    for (const auto& [state, at] : phases) {
      for (const std::string_view s : states) {
        if (state == s) return at;
      }
    }
    return took.count();
  };
  const double download_at = first_at({"downloading"});
  const double verify_at = first_at({"verifying"});
  const double after_verify = first_at({"fetching_binary", "installing"});
  std::printf(
      "phases: reuse %.3f download %.3f verify %.3f commit %.3f retire %.3f; run ended %.3f s "
      "after the process started\n",
      download_at, verify_at - download_at, after_verify - verify_at, took.count() - after_verify,
      retired.count(), std::chrono::duration<double>(ended - process_start).count());
  std::printf(
      "update to %s: %.3f s; changed %llu entries, %llu bytes; requested %llu bytes in "
      "%llu ranges; reused %llu entries, %llu bytes\n",
      result->c_str(), took.count(), static_cast<unsigned long long>(check->fetch_entries),
      static_cast<unsigned long long>(check->fetch_bytes),
      static_cast<unsigned long long>(range_bytes),
      static_cast<unsigned long long>(check->range_requests),
      static_cast<unsigned long long>(check->reuse_entries),
      static_cast<unsigned long long>(check->reuse_bytes));
  return 0;
}

int serve(const fs::path& root) {
  auto nginx = kest_test::Nginx::start(root);
  if (!nginx) die(nginx.error());
  std::printf("%s\n", (*nginx)->base_url().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// THREADS workers take the 1 MiB blocks in order, each with handles of its own.
int copy_blocks(const fs::path& src, const fs::path& dst, bool hint, unsigned threads) {
  const auto size = fs::file_size(src);
  {
    auto out = kest_platform::File::create(dst);
    if (!out || !out->set_length(size)) die("creating " + dst.string());
  }
  constexpr std::uint64_t BLOCK = 1024 * 1024;
  std::atomic<std::uint64_t> next{0};
  const auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        auto in = kest_platform::File::open_read(src);
        auto out = kest_platform::File::open_write(dst);
        if (!in || !out) die("opening the files");
        std::vector<std::uint8_t> block(BLOCK);
        for (std::uint64_t pos = BLOCK * next++; pos < size; pos = BLOCK * next++) {
          const auto n = static_cast<std::size_t>(std::min(BLOCK, size - pos));
          const auto bytes = std::span(block).first(n);
          for (std::size_t got = 0; got < n;) {
            const auto r = in->read_at(bytes.subspan(got), pos + got);
            if (!r || *r == 0) die("reading " + src.string());
            got += *r;
          }
          if (!kest_launcher_core::fileio::write_all_at(*out, bytes, pos)) die("writing");
          if (hint) out->start_writeback(pos, n);
        }
      });
    }
  }
  const auto copied = std::chrono::steady_clock::now();
  auto out = kest_platform::File::open_write(dst);
  if (!out || !out->sync_all()) die("sync");
  const auto synced = std::chrono::steady_clock::now();
  std::printf("copy on %u thread%s%s: %.3f s, then sync %.3f s\n", threads, threads == 1 ? "" : "s",
              hint ? ", writeback per block" : "",
              std::chrono::duration<double>(copied - started).count(),
              std::chrono::duration<double>(synced - copied).count());
  return 0;
}

// The share of the file's pages in the page cache, from mincore over a read-only mapping.
double resident_share(int fd, std::uint64_t size) {
  if (size == 0) return 0;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) die("mapping for mincore");
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((size + page - 1) / page);
  if (::mincore(map, size, pages.data()) != 0) die("mincore");
  ::munmap(map, size);
  std::uint64_t resident = 0;
  for (const unsigned char p : pages) resident += p & 1;
  return static_cast<double>(resident) / static_cast<double>(pages.size());
}

// Dirty pages go to disk first: the system drops only clean, unmapped pages.
int evict(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("opening " + path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) die("stat " + path);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const double before = resident_share(fd, size);
    if (::fdatasync(fd) != 0) die("fdatasync " + path);
    if (::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) die("posix_fadvise " + path);
    const double after = resident_share(fd, size);
    ::close(fd);
    std::printf("%s: resident %.1f%% before, %.1f%% after\n", path.c_str(), before * 100,
                after * 100);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "prepare") {
    const std::size_t entries = args.size() > 2 ? std::stoul(args[2]) : 2000;
    const std::uint64_t mib = args.size() > 3 ? std::stoull(args[3]) : 2048;
    return prepare(args[1], entries, mib);
  }
  if (args.size() == 2 && args[0] == "prepare-large") return prepare_large(args[1]);
  if ((args.size() == 2 || args.size() == 3) && args[0] == "prepare-binary") {
    return prepare_binary(args[1], args.size() == 3 ? std::stoull(args[2]) : 256);
  }
  if ((args.size() == 3 || args.size() == 4) && args[0] == "install") {
    return install(args[1], args[2], args.size() == 4 ? args[3] : std::string());
  }
  if (args.size() == 2 && args[0] == "serve") return serve(args[1]);
  if (args.size() >= 3 && args.size() <= 5 && args[0] == "copy") {
    const bool hint = args.size() >= 4 && args[3] == "hint";
    const unsigned threads = args.size() == 5 ? static_cast<unsigned>(std::stoul(args[4])) : 1;
    return copy_blocks(args[1], args[2], hint, std::max(1U, threads));
  }
  if (args.size() >= 2 && args[0] == "evict") return evict({args.begin() + 1, args.end()});
  std::fprintf(stderr,
               "usage: update_bench prepare DIR [ENTRIES [SIZE_MIB]] | prepare-large DIR | "
               "prepare-binary DIR [RAW_MIB] | install CDN_ROOT INSTALL_DIR [BASE_URL] | serve "
               "CDN_ROOT | copy SRC DST [hint|-] "
               "[THREADS] | "
               "evict FILE...\n");
  return 2;
}
