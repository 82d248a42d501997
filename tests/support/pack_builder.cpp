#include "support/pack_builder.hpp"

#include <blake3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kest_platform/file.hpp"

namespace kest_test {

namespace {

using kespack::reader::IndexEntry;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "pack builder: %s\n", what.c_str());
  std::abort();
}

}  // namespace

std::array<std::uint8_t, 32> blake3_digest(std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, 32> out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::string blake3_hex(std::span<const std::uint8_t> bytes) {
  return to_hex(blake3_digest(bytes));
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

std::vector<std::uint8_t> pattern_bytes(std::size_t len, std::uint32_t seed) {
  std::vector<std::uint8_t> out(len);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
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
  fail("no entry " + std::string(path));
}

std::span<const std::uint8_t> BuiltPack::stored(std::string_view path) const {
  const auto& e = entry(path);
  if (e.offset > bytes.size() || e.stored_len > bytes.size() - e.offset) {
    fail("entry " + std::string(path) + " lies outside the pack bytes");
  }
  return std::span<const std::uint8_t>(bytes).subspan(e.offset, e.stored_len);
}

void BuiltPack::write_to(const std::filesystem::path& path) const {
  if (auto r = kest_platform::write_file(path, bytes); !r) {
    fail("writing " + path.string() + ": " + r.error().message());
  }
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
  const std::uint64_t raw = raw_len.value_or(stored.size());
  items_.push_back({std::move(path), std::move(stored), flags, raw, pending_gap_, pending_fill_});
  pending_gap_ = 0;
  return *this;
}

PackBuilder& PackBuilder::add(std::string path, std::string_view text, std::uint8_t flags,
                              std::optional<std::uint64_t> raw_len) {
  return add(std::move(path), bytes_of(text), flags, raw_len);
}

PackBuilder& PackBuilder::gap(std::uint64_t len, std::uint8_t fill) {
  pending_gap_ += len;
  pending_fill_ = fill;
  return *this;
}

PackBuilder& PackBuilder::tweak_index(std::function<void(std::vector<IndexEntry>&)> f) {
  tweak_ = std::move(f);
  return *this;
}

BuiltPack PackBuilder::build() const {
  using kespack::reader::HEADER_LEN;
  BuiltPack pack;
  pack.bytes.assign(HEADER_LEN, 0);
  for (const Item& item : items_) {
    pack.bytes.insert(pack.bytes.end(), item.gap_before, item.fill);
    pack.index.push_back({.path = item.path,
                          .offset = pack.bytes.size(),
                          .stored_len = item.stored.size(),
                          .raw_len = item.raw_len,
                          .flags = item.flags,
                          .blake3 = blake3_digest(item.stored)});
    pack.bytes.insert(pack.bytes.end(), item.stored.begin(), item.stored.end());
  }
  // A gap after the last entry puts filler before the index.
  pack.bytes.insert(pack.bytes.end(), pending_gap_, pending_fill_);
  pack.data_end = pack.bytes.size();

  std::sort(pack.index.begin(), pack.index.end(),
            [](const IndexEntry& a, const IndexEntry& b) { return a.path < b.path; });
  if (tweak_) tweak_(pack.index);
  auto index = kespack::reader::encode_index(pack.index);
  if (!index) fail(index.error().display());

  pack.header = {.version = kespack::reader::FORMAT_VERSION,
                 .reserved = 0,
                 .index_offset = pack.data_end,
                 .index_len = index->size(),
                 .pack_len = pack.data_end + index->size(),
                 .index_blake3 = blake3_digest(*index)};
  pack.bytes.insert(pack.bytes.end(), index->begin(), index->end());
  const auto head = pack.header.encode();
  std::copy(head.begin(), head.end(), pack.bytes.begin());

  auto& m = pack.manifest;
  m.manifest_version = 1;
  m.build = build_;
  m.created_unix = created_unix_;
  m.formats = {.pack = 1, .kest = 1, .index = 1};
  m.pack = {.key = pack_key_, .len = pack.bytes.size(), .blake3 = blake3_hex(pack.bytes)};
  for (const IndexEntry& e : pack.index) {
    m.entries.push_back({.path = e.path,
                         .offset = e.offset,
                         .stored_len = e.stored_len,
                         .raw_len = e.raw_len,
                         .flags = e.flags,
                         .blake3 = to_hex(e.blake3)});
  }
  return pack;
}

}  // namespace kest_test
