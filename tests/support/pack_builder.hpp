#pragma once
// Builds valid pack files and their manifests for tests.
//
//   auto pack = kest_test::PackBuilder()
//                   .build_name("b2")
//                   .add("assets/a.txt", "alpha")
//                   .gap(100)                        // filler bytes before the next entry
//                   .add("assets/b.bin", bytes, kespack::reader::FLAG_ZSTD, 4096)
//                   .build();
//   pack.write_to(dir / "game.kesp");
//   pack.manifest.binaries["windows-x86_64"] = kest_test::binary_info(...);
//
// Entries are stored in the order they are added, at increasing offsets from 64 (with any gaps
// in between); the index lists them sorted by path and follows the last entry's bytes directly,
// so the pack is exactly what the update engine assembles from the manifest.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kespack/manifest.hpp"
#include "kespack/reader.hpp"
#include "kest_publish/pack_layout.hpp"
#include "kest_tools/sample_data.hpp"

namespace kest_test {

// Lower-case hex of the BLAKE3 digest.
std::string blake3_hex(std::span<const std::uint8_t> bytes);
// Lower-case hex of any bytes.
using kest_publish::to_hex;
// The bytes of a text; `len` bytes of a repeatable pseudo-random pattern chosen by `seed`.
using kest_tools::bytes_of;
using kest_tools::pattern_bytes;

// A binary record for a manifest: lengths and digests of the stored (compressed) object and the
// raw executable.
kespack::manifest::BinaryInfo binary_info(std::string key, std::span<const std::uint8_t> stored,
                                          std::span<const std::uint8_t> raw, std::string exec);

struct BuiltPack {
  std::vector<std::uint8_t> bytes;                 // the whole pack file
  kespack::manifest::Manifest manifest;            // entries sorted by path, binaries empty
  std::vector<kespack::reader::IndexEntry> index;  // as encoded, sorted by path
  kespack::reader::PackHeader header;
  std::uint64_t data_end = 0;  // where the index starts

  // The manifest entry with this path; aborts when there is none.
  const kespack::manifest::ManifestEntry& entry(std::string_view path) const;
  // The stored bytes of the entry with this path, a view into `bytes`.
  std::span<const std::uint8_t> stored(std::string_view path) const;
  // Writes the pack file (created or truncated); aborts with a report when that fails.
  void write_to(const std::filesystem::path& path) const;
};

class PackBuilder {
 public:
  PackBuilder& build_name(std::string name);
  PackBuilder& pack_key(std::string key);  // default "game.kesp"
  PackBuilder& created_unix(std::uint64_t secs);

  // An entry stored as is (raw length = stored length unless given).
  PackBuilder& add(std::string path, std::vector<std::uint8_t> stored,
                   std::uint8_t flags = kespack::reader::FLAG_STORED,
                   std::optional<std::uint64_t> raw_len = std::nullopt);
  PackBuilder& add(std::string path, std::string_view text,
                   std::uint8_t flags = kespack::reader::FLAG_STORED,
                   std::optional<std::uint64_t> raw_len = std::nullopt);
  // `len` filler bytes between the previous entry (or the header) and the next one.
  PackBuilder& gap(std::uint64_t len, std::uint8_t fill = 0xEE);
  // Changes the index records after layout and before encoding, for packs that a publisher
  // would never write (an offset inside the header, a wrong raw length, ...). The header
  // digest and the manifest follow the changed records.
  PackBuilder& tweak_index(std::function<void(std::vector<kespack::reader::IndexEntry>&)> f);

  BuiltPack build() const;

 private:
  std::string build_ = "build-1";
  std::string pack_key_ = "game.kesp";
  std::uint64_t created_unix_ = 1700000000;
  std::vector<kest_publish::PackItem> items_;
  std::uint64_t pending_gap_ = 0;
  std::uint8_t pending_fill_ = 0xEE;
  std::function<void(std::vector<kespack::reader::IndexEntry>&)> tweak_;
};

}  // namespace kest_test
