#pragma once
// Lays out a pack file in memory: the entries' stored bytes from the end of the header, the
// index (sorted by path) directly after the data, the header at the start, and the manifest that
// describes the result. The one pack writer of the project: the publisher and the tests' pack
// builder both use it; the index and header bytes come from the pack library's encoder.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "kespack/manifest.hpp"
#include "kespack/reader.hpp"

namespace kest_publish {

using Bytes = std::vector<std::uint8_t>;

// Lower-case hex of the bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

// One entry to place.
struct PackItem {
  std::string path;
  Bytes stored;
  std::uint8_t flags = kespack::reader::FLAG_STORED;
  std::uint64_t raw_len = 0;
  // Filler bytes between the previous entry (or the header) and this one.
  std::uint64_t gap_before = 0;
  std::uint8_t fill = 0;
};

struct PackLayout {
  // The pack bytes: after `place_entries` the header's room and the entry data; after
  // `finish_pack` the whole file.
  Bytes bytes;
  // The index records, sorted by path (byte order).
  std::vector<kespack::reader::IndexEntry> index;
  kespack::reader::PackHeader header;
  // Where the entry data ends and the index starts.
  std::uint64_t data_end = 0;
};

// Places the items' stored bytes in the given order from the end of the header, each after its
// gap, then `trailing_gap` filler bytes; the index records are sorted by path. Paths are not
// checked here (`finish_pack` encodes whatever it is given).
PackLayout place_entries(std::span<const PackItem> items, std::uint64_t trailing_gap = 0,
                         std::uint8_t trailing_fill = 0);

// Appends the encoded index and writes the header; the error is the encoder's text.
std::expected<void, std::string> finish_pack(PackLayout& layout);

// The manifest of a finished pack (format versions 1, entries in index order, no binaries).
kespack::manifest::Manifest pack_manifest(const PackLayout& layout, std::string build,
                                          std::string pack_key, std::uint64_t created_unix);

}  // namespace kest_publish
