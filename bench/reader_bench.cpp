// Index parsing throughput and the cost of opening a pack with 100,000 entries.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kespack/reader.hpp"
#include "kest_platform/blake3.hpp"
#include "kest_platform/file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kespack::reader;

constexpr std::size_t ENTRY_COUNT = 100000;
// Each entry's stored and raw length, so the data region spans HEADER_LEN + 100000 × 16 =
// HEADER_LEN + 1,600,000 bytes.
constexpr std::uint64_t ENTRY_LEN = 16;

// Sorted paths shaped like a game's asset tree, with entries laid out back to back from 64.
std::vector<IndexEntry> make_entries(std::size_t count) {
  std::vector<IndexEntry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    IndexEntry e;
    // Each directory holds 1000 entries, and zero padding keeps string order equal to numeric
    // order, so the list stays sorted: i = 12345 gives "assets/textures/d012/tile_012345.ktx2".
    e.path = fmt::format("assets/textures/d{:03}/tile_{:06}.ktx2", i / 1000, i);
    e.offset = HEADER_LEN + i * ENTRY_LEN;
    e.stored_len = ENTRY_LEN;
    e.raw_len = ENTRY_LEN;
    // Every digest byte is the low 8 bits of i, so digests repeat every 256 entries.
    e.blake3.fill(static_cast<std::uint8_t>(i));
    entries.push_back(std::move(e));
  }
  return entries;
}

// Aborts with the error's text, because no benchmark here can run without an encoded index.
std::vector<std::uint8_t> encode_or_die(const std::vector<IndexEntry>& entries) {
  auto index = encode_index(entries);
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().display().c_str());
    std::abort();
  }
  return std::move(*index);
}

void BM_ParseIndex(benchmark::State& state) {
  // The index is encoded once, outside the loop, so only parse_index is timed.
  const auto index = encode_or_die(make_entries(ENTRY_COUNT));
  for (auto _ : state) {
    auto parsed = parse_index(index);
    // The count check also catches a parse that succeeds but returns the wrong number of entries.
    if (!parsed || parsed->size() != ENTRY_COUNT) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(index.size()));
  state.counters["index_bytes"] = static_cast<double>(index.size());
}
BENCHMARK(BM_ParseIndex)->Unit(benchmark::kMillisecond);

void BM_EncodeIndex(benchmark::State& state) {
  const auto entries = make_entries(ENTRY_COUNT);
  std::size_t len = 0;
  for (auto _ : state) {
    auto index = encode_index(entries);
    // The last iteration's length feeds the throughput figure below.
    len = index->size();
    benchmark::DoNotOptimize(index);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(len));
}
BENCHMARK(BM_EncodeIndex)->Unit(benchmark::kMillisecond);

class PackFile {
 public:
  PackFile() {
    // mkdtemp rewrites the XXXXXX suffix in place, which is why the string is mutable.
    std::string tmpl = (fs::temp_directory_path() / "kespack-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    path_ = dir_ / "game.kesp";

    const auto entries = make_entries(ENTRY_COUNT);
    const auto index = encode_or_die(entries);
    // The index starts right after the last entry's bytes, and pack_len ends right after the
    // index.
    const std::uint64_t data_end = HEADER_LEN + ENTRY_COUNT * ENTRY_LEN;
    PackHeader header{
        .index_offset = data_end, .index_len = index.size(), .pack_len = data_end + index.size()};
    header.index_blake3 = kest_platform::blake3_of(index);

    // The data region is filled with 0x5A, and the encoded header is then copied over its first
    // bytes.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(data_end), 0x5A);
    const auto head = header.encode();
    std::copy(head.begin(), head.end(), bytes.begin());
    bytes.insert(bytes.end(), index.begin(), index.end());
    if (!kest_platform::write_file(path_, bytes)) std::abort();
  }
  ~PackFile() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    fs::remove_all(dir_, ec);
  }
  // A copy would remove the same directory when destroyed, leaving the other object pointing at a
  // deleted file.
  PackFile(const PackFile&) = delete;
  PackFile& operator=(const PackFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path dir_;
  fs::path path_;
};

void BM_PackReaderOpen(benchmark::State& state) {
  // The pack is written once per run; only opening it is timed.
  const PackFile pack;
  for (auto _ : state) {
    auto reader = PackReader::open(pack.path());
    if (!reader || reader->entries().size() != ENTRY_COUNT) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(reader);
  }
}
BENCHMARK(BM_PackReaderOpen)->Unit(benchmark::kMillisecond);

void BM_PackReaderLookup(benchmark::State& state) {
  const PackFile pack;
  auto reader = PackReader::open(pack.path());
  if (!reader) {
    state.SkipWithError("open failed");
    return;
  }
  const auto& entries = reader->entries();
  std::size_t i = 0;
  for (auto _ : state) {
    // 7919 is prime and shares no factor with 100000, so the lookups scatter and visit every entry
    // before repeating: 0, 7919, 15838 and so on.
    auto run = reader->list_prefix(entries[i % ENTRY_COUNT].path);
    benchmark::DoNotOptimize(run);
    i += 7919;
  }
}
BENCHMARK(BM_PackReaderLookup);

}  // namespace
