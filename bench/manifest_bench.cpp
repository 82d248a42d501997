// Manifest reading and writing, the manifest diff and range coalescing at the size of a real
// build (100,000 entries).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "kespack/manifest.hpp"

namespace {

using namespace kespack::manifest;

constexpr std::size_t ENTRIES = 100000;

// Builds a 64-character hex string with four xorshift rounds of 16 hex digits each; the multiply
// and +1 make seed 0 start from state 1 rather than 0, which xorshift would never leave.
std::string digest(std::uint64_t seed) {
  std::string out;
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (out.size() < 64) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += fmt::format("{:016x}", x);
  }
  return out;
}

// Lays entries end to end from offset 64, each 512 to 66047 bytes long. For example, entry 0 is
// 512 bytes at 64 and entry 1 is 512+7919=8431 bytes at 576. The pack's size is the end of the
// last entry plus 4096.
Manifest make_manifest(std::size_t entries, std::uint64_t digest_salt_every = 0) {
  Manifest m;
  m.manifest_version = 1;
  m.build = "2024.06.01-1234";
  m.created_unix = 1717200000;
  m.formats = {1, 1, 1};
  std::uint64_t offset = 64;
  m.entries.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::uint64_t len = 512 + (i * 7919) % 65536;
    // Every digest_salt_every-th entry, counting from 0, gets a shifted digest seed; with 20 that
    // is entries 0, 20, 40… (5,000 of 100,000), and with 0 none change.
    const bool changed = digest_salt_every != 0 && i % digest_salt_every == 0;
    m.entries.push_back(ManifestEntry{fmt::format("data/set{:03}/asset{:06}.bin", i / 1000, i),
                                      offset, len, len * 2, static_cast<std::uint8_t>(i % 2),
                                      digest(i + (changed ? 1000000007 : 0))});
    offset += len;
  }
  m.pack = {"packs/2024.06.01-1234.kesp", offset + 4096, digest(42)};
  m.binaries["windows-x86_64"] = {"bin/kestrelune.exe.zst", 1000000, 3000000, digest(1), digest(2),
                                  "kestrelune.exe"};
  return m;
}

void BM_ParseManifest(benchmark::State& state) {
  // The text is written once outside the loop, so only parsing is timed.
  const std::string text = write_manifest_compact(make_manifest(ENTRIES));
  for (auto _ : state) {
    auto m = parse_manifest(text);
    if (!m) state.SkipWithError(m.error().message().c_str());
    benchmark::DoNotOptimize(m);
  }
  // Bytes per iteration times iterations gives the reported parse throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseManifest)->Unit(benchmark::kMillisecond);

void BM_WriteManifestPretty(benchmark::State& state) {
  const Manifest m = make_manifest(ENTRIES);
  // Kept from the last iteration, since every write of the same manifest gives the same length.
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = write_manifest_pretty(m);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}
BENCHMARK(BM_WriteManifestPretty)->Unit(benchmark::kMillisecond);

// 5% of the entries changed their digest.
void BM_DiffManifests(benchmark::State& state) {
  const Manifest installed = make_manifest(ENTRIES);
  // Same paths and lengths as `installed`, differing only in the salted digests.
  const Manifest next = make_manifest(ENTRIES, 20);
  for (auto _ : state) {
    ManifestDiff diff = diff_manifests(&installed, next);
    benchmark::DoNotOptimize(diff);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(ENTRIES));
}
BENCHMARK(BM_DiffManifests)->Unit(benchmark::kMillisecond);

void BM_CoalesceRanges(benchmark::State& state) {
  const Manifest m = make_manifest(ENTRIES);
  std::size_t ranges = 0;
  for (auto _ : state) {
    auto r = coalesce_ranges(m.entries, MAX_GAP, MAX_RANGE);
    ranges = r.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(ENTRIES));
  // Reports how many ranges the 100,000 back-to-back entries merge into under MAX_GAP and
  // MAX_RANGE.
  state.counters["ranges"] = static_cast<double>(ranges);
}
BENCHMARK(BM_CoalesceRanges)->Unit(benchmark::kMicrosecond);

}  // namespace
