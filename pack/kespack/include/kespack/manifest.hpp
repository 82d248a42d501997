#pragma once
// The build manifest: its five records, their strict JSON reading and their JSON writing, the
// hex decoder for digest texts, the manifest diff and the coalescing of byte ranges; and the
// record of "latest.json", which names the current build's manifest.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kespack/json.hpp"

namespace kespack::manifest {

struct Formats {
  std::uint16_t pack = 0;
  std::uint16_t kest = 0;
  std::uint16_t index = 0;
  friend bool operator==(const Formats&, const Formats&) = default;
};

struct PackInfo {
  std::string key;
  std::uint64_t len = 0;
  std::string blake3;
  friend bool operator==(const PackInfo&, const PackInfo&) = default;
};

struct BinaryInfo {
  std::string key;
  std::uint64_t stored_len = 0;
  std::uint64_t raw_len = 0;
  std::string blake3_stored;
  std::string blake3_raw;
  std::string exec;
  friend bool operator==(const BinaryInfo&, const BinaryInfo&) = default;
};

struct ManifestEntry {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t stored_len = 0;
  std::uint64_t raw_len = 0;
  std::uint8_t flags = 0;
  std::string blake3;
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct Manifest {
  std::uint32_t manifest_version = 0;
  std::string build;
  std::uint64_t created_unix = 0;
  Formats formats;
  PackInfo pack;
  std::vector<ManifestEntry> entries;
  // Keyed by platform key; std::map keeps ascending byte order of the keys.
  std::map<std::string, BinaryInfo> binaries;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// "latest.json": the current build and the object name of its manifest.
struct Latest {
  std::string build;
  std::string manifest;
  friend bool operator==(const Latest&, const Latest&) = default;
};

// Planning constants shared by the update and the update check: neighbouring entries closer
// than MAX_GAP bytes travel in one range request, and no merged range exceeds MAX_RANGE bytes.
inline constexpr std::uint64_t MAX_GAP = 131072;
inline constexpr std::uint64_t MAX_RANGE = 8388608;

// Reads the manifest object as downloaded (the whole text must be one JSON value).
std::expected<Manifest, json::ReadError> parse_manifest(std::span<const std::uint8_t> bytes);
std::expected<Manifest, json::ReadError> parse_manifest(std::string_view text);

std::string write_manifest_compact(const Manifest& manifest);
std::string write_manifest_pretty(const Manifest& manifest);

// The bytes a hex text stands for (either case), or none when the text is not hex. The length
// of the result is not checked.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

struct ManifestDiff {
  std::vector<ManifestEntry> reuse;  // same path and same digest text as installed
  std::vector<ManifestEntry> fetch;  // everything else, in the new manifest's order
  std::vector<std::string> removed;  // installed paths the new manifest drops, ascending

  // Sums of stored_len, modulo 2^64.
  std::uint64_t fetch_bytes() const noexcept;
  std::uint64_t reuse_bytes() const noexcept;

  friend bool operator==(const ManifestDiff&, const ManifestDiff&) = default;
};

// `installed` is null on a first install.
ManifestDiff diff_manifests(const Manifest* installed, const Manifest& next);
inline ManifestDiff diff_manifests(const std::optional<Manifest>& installed, const Manifest& next) {
  return diff_manifests(installed ? &*installed : nullptr, next);
}

// A byte range of the pack file.
struct Range {
  std::uint64_t start = 0;
  std::uint64_t len = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// Merges the entries' stored byte ranges, in ascending offset order, into ranges that bridge
// gaps of at most `max_gap` bytes and span at most `max_range` bytes; an entry is never split.
std::vector<Range> coalesce_ranges(std::span<const ManifestEntry> entries, std::uint64_t max_gap,
                                   std::uint64_t max_range);

}  // namespace kespack::manifest

template <>
struct kespack::json::Describe<kespack::manifest::Formats> {
  using T = kespack::manifest::Formats;
  static constexpr std::string_view name = "Formats";
  static constexpr auto fields =
      std::tuple{field("pack", &T::pack), field("kest", &T::kest), field("index", &T::index)};
};

template <>
struct kespack::json::Describe<kespack::manifest::PackInfo> {
  using T = kespack::manifest::PackInfo;
  static constexpr std::string_view name = "PackInfo";
  static constexpr auto fields =
      std::tuple{field("key", &T::key), field("len", &T::len), field("blake3", &T::blake3)};
};

template <>
struct kespack::json::Describe<kespack::manifest::BinaryInfo> {
  using T = kespack::manifest::BinaryInfo;
  static constexpr std::string_view name = "BinaryInfo";
  static constexpr auto fields = std::tuple{field("key", &T::key),
                                            field("stored_len", &T::stored_len),
                                            field("raw_len", &T::raw_len),
                                            field("blake3_stored", &T::blake3_stored),
                                            field("blake3_raw", &T::blake3_raw),
                                            field("exec", &T::exec)};
};

template <>
struct kespack::json::Describe<kespack::manifest::ManifestEntry> {
  using T = kespack::manifest::ManifestEntry;
  static constexpr std::string_view name = "ManifestEntry";
  static constexpr auto fields = std::tuple{field("path", &T::path),
                                            field("offset", &T::offset),
                                            field("stored_len", &T::stored_len),
                                            field("raw_len", &T::raw_len),
                                            field("flags", &T::flags),
                                            field("blake3", &T::blake3)};
};

template <>
struct kespack::json::Describe<kespack::manifest::Manifest> {
  using T = kespack::manifest::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{field("manifest_version", &T::manifest_version),
                                            field("build", &T::build),
                                            field("created_unix", &T::created_unix),
                                            field("formats", &T::formats),
                                            field("pack", &T::pack),
                                            field("entries", &T::entries),
                                            field("binaries", &T::binaries)};
};

template <>
struct kespack::json::Describe<kespack::manifest::Latest> {
  using T = kespack::manifest::Latest;
  static constexpr std::string_view name = "Latest";
  static constexpr auto fields =
      std::tuple{field("build", &T::build), field("manifest", &T::manifest)};
};
