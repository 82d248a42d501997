/*
 * Builds test packs. PackBuilder collects entries and pending gaps, and build hands them to the
 * publisher's layout code, applies any index tweak, finishes the pack and derives the manifest
 * from the same layout. BuiltPack keeps the bytes, index, header and manifest, and its lookups
 * abort through fatal when an entry is missing or lies outside the bytes.
 */
#include "support/pack_builder.hpp"

#include <algorithm>

#include "kest_platform/blake3.hpp"
#include "kest_platform/fatal.hpp"
#include "kest_platform/file.hpp"

namespace kest_test {

namespace {

using kespack::reader::IndexEntry;

}  // namespace

std::string blake3_hex(std::span<const std::uint8_t> bytes) {
  return to_hex(kest_platform::blake3_of(bytes));
}

kespack::manifest::BinaryInfo binary_info(std::string key, std::span<const std::uint8_t> stored,
                                          std::span<const std::uint8_t> raw, std::string exec) {
  return {.key = std::move(key),
          .stored_len = stored.size(),
          .raw_len = raw.size(),
          .blake3_stored = blake3_hex(stored),
          .blake3_raw = blake3_hex(raw),
          .exec = std::move(exec)};
}

const kespack::manifest::ManifestEntry& BuiltPack::entry(std::string_view path) const {
  for (const auto& e : manifest.entries) {
    if (e.path == path) return e;
  }
  kest_platform::fatal("pack builder: no entry " + std::string(path));
}

std::span<const std::uint8_t> BuiltPack::stored(std::string_view path) const {
  const auto& e = entry(path);
  // Checked as offset first, then remaining length, so offset plus length cannot overflow; with
  // 100 bytes, offset 90 and length 20 fail since 20 exceeds 10.
  KEST_CHECK(e.offset <= bytes.size() && e.stored_len <= bytes.size() - e.offset,
             "pack builder: entry " + std::string(path) + " lies outside the pack bytes");
  return std::span<const std::uint8_t>(bytes).subspan(e.offset, e.stored_len);
}

void BuiltPack::write_to(const std::filesystem::path& path) const {
  auto r = kest_platform::write_file(path, bytes);
  KEST_CHECK(r, "pack builder: writing " + path.string() + ": " + r.error().message());
}

PackBuilder& PackBuilder::build_name(std::string name) {
  build_ = std::move(name);
  return *this;
}

PackBuilder& PackBuilder::pack_key(std::string key) {
  pack_key_ = std::move(key);
  return *this;
}

PackBuilder& PackBuilder::created_unix(std::uint64_t secs) {
  created_unix_ = secs;
  return *this;
}

PackBuilder& PackBuilder::add(std::string path, std::vector<std::uint8_t> stored,
                              std::uint8_t flags, std::optional<std::uint64_t> raw_len) {
  // Without raw_len the raw length equals the stored size, as for an uncompressed entry.
  const std::uint64_t raw = raw_len.value_or(stored.size());
  items_.push_back({.path = std::move(path),
                    .stored = std::move(stored),
                    .flags = flags,
                    .raw_len = raw,
                    .gap_before = pending_gap_,
                    .fill = pending_fill_});
  // The gap belongs to this entry only and is reset, while the fill byte stays as last set.
  pending_gap_ = 0;
  return *this;
}

PackBuilder& PackBuilder::add(std::string path, std::string_view text, std::uint8_t flags,
                              std::optional<std::uint64_t> raw_len) {
  return add(std::move(path), bytes_of(text), flags, raw_len);
}

PackBuilder& PackBuilder::gap(std::uint64_t len, std::uint8_t fill) {
  // Gaps add up until the next add: gap(50) then gap(30) puts 80 filler bytes before it, all of
  // the last fill given.
  pending_gap_ += len;
  pending_fill_ = fill;
  return *this;
}

PackBuilder& PackBuilder::tweak_index(std::function<void(std::vector<IndexEntry>&)> f) {
  tweak_ = std::move(f);
  return *this;
}

BuiltPack PackBuilder::build() const {
  kest_publish::PackLayout layout =
      kest_publish::place_entries(items_, pending_gap_, pending_fill_);
  // The tweak runs before finish_pack and pack_manifest, so the encoded index, the header and the
  // manifest all reflect the changed records.
  if (tweak_) tweak_(layout.index);
  auto done = kest_publish::finish_pack(layout);
  KEST_CHECK(done, "pack builder: " + done.error());
  BuiltPack pack;
  pack.manifest = kest_publish::pack_manifest(layout, build_, pack_key_, created_unix_);
  pack.bytes = std::move(layout.bytes);
  pack.index = std::move(layout.index);
  pack.header = layout.header;
  pack.data_end = layout.data_end;
  return pack;
}

}  // namespace kest_test
