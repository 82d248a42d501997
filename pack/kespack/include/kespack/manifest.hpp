#pragma once
// The build manifest: its five records, their strict JSON reading and their JSON writing, the
// hex decoder for digest texts, the manifest diff and the coalescing of byte ranges.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace kespack::manifest
