/*
 * Builds a pack in memory in two steps. place_entries fills zeros for the header, appends each
 * item's filler and stored bytes, records an index entry with offset, lengths and BLAKE3 hash for
 * each one, and sorts those entries by path. finish_pack encodes the index, appends it at data_end
 * and writes the encoded header over the zeroed start. pack_manifest reads a finished layout, so
 * it must follow finish_pack: the pack length and hash it records cover the index and header.
 */
#include "kest_publish/pack_layout.hpp"

#include <algorithm>

namespace kest_publish {

using kespack::reader::HEADER_LEN;
using kespack::reader::IndexEntry;

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // The high nibble comes first, so 0x3f becomes "3f" and an empty span gives "".
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

PackLayout place_entries(std::span<const PackItem> items, std::uint64_t trailing_gap,
                         std::uint8_t trailing_fill) {
  PackLayout layout;
  layout.bytes.assign(HEADER_LEN, 0);
  for (const PackItem& item : items) {
    layout.bytes.insert(layout.bytes.end(), item.gap_before, item.fill);
    layout.index.push_back({.path = item.path,
                            .offset = layout.bytes.size(),
                            .stored_len = item.stored.size(),
                            .raw_len = item.raw_len,
                            .flags = item.flags,
                            .blake3 = kest_platform::blake3_of(item.stored)});
    layout.bytes.insert(layout.bytes.end(), item.stored.begin(), item.stored.end());
  }
  layout.bytes.insert(layout.bytes.end(), trailing_gap, trailing_fill);
  // data_end includes the trailing filler, so the index starts after it.
  layout.data_end = layout.bytes.size();
  // The sort happens after the bytes are placed. Offsets keep the order the items were given in,
  // while the index follows path order.
  std::sort(layout.index.begin(), layout.index.end(),
            [](const IndexEntry& a, const IndexEntry& b) { return a.path < b.path; });
  return layout;
}

std::expected<void, std::string> finish_pack(PackLayout& layout) {
  auto index = kespack::reader::encode_index(layout.index);
  // On an encoder error, the layout is returned unchanged.
  if (!index) return std::unexpected(index.error().display());
  // Cutting back to data_end drops any index appended by an earlier call, so a second finish_pack
  // rebuilds the tail instead of adding a second index.
  layout.bytes.resize(layout.data_end);
  layout.header = {.version = kespack::reader::FORMAT_VERSION,
                   .reserved = 0,
                   .index_offset = layout.data_end,
                   .index_len = index->size(),
                   .pack_len = layout.data_end + index->size(),
                   .index_blake3 = kest_platform::blake3_of(*index)};
  layout.bytes.insert(layout.bytes.end(), index->begin(), index->end());
  const auto head = layout.header.encode();
  // The header goes into the HEADER_LEN bytes that place_entries zeroed at the start.
  std::copy(head.begin(), head.end(), layout.bytes.begin());
  return {};
}

kespack::manifest::Manifest pack_manifest(const PackLayout& layout, std::string build,
                                          std::string pack_key, std::uint64_t created_unix) {
  kespack::manifest::Manifest m;
  m.manifest_version = 1;
  m.build = std::move(build);
  m.created_unix = created_unix;
  m.formats = {.pack = 1, .kest = 1, .index = 1};
  m.pack = {.key = std::move(pack_key),
            .len = layout.bytes.size(),
            .blake3 = to_hex(kest_platform::blake3_of(layout.bytes))};
  for (const IndexEntry& e : layout.index) {
    m.entries.push_back({.path = e.path,
                         .offset = e.offset,
                         .stored_len = e.stored_len,
                         .raw_len = e.raw_len,
                         .flags = e.flags,
                         .blake3 = to_hex(e.blake3)});
  }
  return m;
}

}  // namespace kest_publish
