// Pack header and index codec, and the pack reader.
#include "kespack/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "kespack/text.hpp"
#include "kest_platform/bytes.hpp"
#include "kest_platform/try.hpp"

namespace kespack::reader {

namespace {

using kest_platform::IoError;
using kest_platform::IoKind;

// Reads little-endian: bytes {0x34, 0x12} give 0x1234.
std::uint16_t load_u16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t load_u32(const std::uint8_t* p) noexcept {
  std::uint32_t v = 0;
  // Walks from the highest byte down, so bytes {1, 0, 0, 0} give 1, the little-endian reading.
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t load_u64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Writes the low `width` bytes of v, least significant first. Higher bytes of v are dropped.
void store_le(std::uint8_t* p, std::uint64_t v, std::size_t width) noexcept {
  for (std::size_t i = 0; i < width; ++i) {
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

void append_le(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

// Wraps a Corrupt error so that functions returning std::expected can return it directly.
std::unexpected<PackError> corrupt(std::string text) {
  return std::unexpected(PackError::corrupt(std::move(text)));
}

constexpr std::string_view SHORT_PACK_TEXT = "pack shorter than its index says";

IoError short_read() {
  return IoError::custom(IoKind::UnexpectedEof, std::string(SHORT_PACK_TEXT));
}

// The file's bytes at the offset; a file that ends first is short_read().
std::expected<void, IoError> read_pack_at(const kest_platform::File& file,
                                          std::span<std::uint8_t> buf, std::uint64_t offset) {
  return kest_platform::read_exact_at(file, buf, offset, SHORT_PACK_TEXT);
}

// Whether start + len lies inside [HEADER_LEN, limit] without overflowing.
bool entry_inside(std::uint64_t start, std::uint64_t len, std::uint64_t limit) noexcept {
  if (start < HEADER_LEN) return false;
  std::uint64_t end = 0;
  if (__builtin_add_overflow(start, len, &end)) return false;
  return end <= limit;
}

// Comparator for lower_bound over entries sorted by path with plain byte-wise string_view
// ordering, the same ordering parse_index enforces.
bool path_less(const IndexEntry& entry, std::string_view path) noexcept {
  return std::string_view(entry.path) < path;
}

}  // namespace

std::string PackError::display() const {
  switch (kind_) {
    case Io:
      // An Io error with no stored io_ still prints its prefix.
      return "pack i/o: " + (io_ ? io_->message() : std::string());
    case Corrupt:
      return "pack corrupt: " + text_;
    case Unsupported:
      return "pack unsupported: " + text_;
  }
  // Reached only for a kind_ that no case names, and gives an empty string.
  return {};
}

// Layout: magic at 0, version at 4, reserved at 6, index offset at 8, index length at 16, pack
// length at 24, all little-endian, then the index digest at 32.
std::array<std::uint8_t, HEADER_LEN> PackHeader::encode() const {
  std::array<std::uint8_t, HEADER_LEN> out{};
  std::memcpy(out.data(), MAGIC.data(), MAGIC.size());
  store_le(out.data() + 4, version, 2);
  store_le(out.data() + 6, reserved, 2);
  store_le(out.data() + 8, index_offset, 8);
  store_le(out.data() + 16, index_len, 8);
  store_le(out.data() + 24, pack_len, 8);
  std::memcpy(out.data() + 32, index_blake3.data(), index_blake3.size());
  return out;
}

std::expected<PackHeader, PackError> PackHeader::decode(
    std::span<const std::uint8_t, HEADER_LEN> bytes) {
  const auto magic = bytes.first<4>();
  // The magic is checked before the version, so a file of another kind reports bad magic, not an
  // unsupported format.
  if (!std::equal(magic.begin(), magic.end(), MAGIC.begin())) {
    return corrupt(
        fmt::format("bad magic {}, expected {}", quote_bytes(magic), quote_bytes(MAGIC)));
  }
  PackHeader header;
  header.version = load_u16(bytes.data() + 4);
  // A version other than FORMAT_VERSION gives Unsupported, not Corrupt, and stops before the
  // remaining fields are read. The reserved field is read but never checked.
  if (header.version != FORMAT_VERSION) {
    return std::unexpected(PackError::unsupported(
        fmt::format("pack format {}, this build reads {}", header.version, FORMAT_VERSION)));
  }
  header.reserved = load_u16(bytes.data() + 6);
  header.index_offset = load_u64(bytes.data() + 8);
  header.index_len = load_u64(bytes.data() + 16);
  header.pack_len = load_u64(bytes.data() + 24);
  std::memcpy(header.index_blake3.data(), bytes.data() + 32, header.index_blake3.size());
  return header;
}

std::expected<void, PackError> validate_entry_path(std::string_view path) {
  const std::size_t n = path.size();
  if (n == 0 || n > MAX_PATH_LEN) {
    return corrupt(fmt::format("entry path length {} out of range", n));
  }
  // Rejects absolute paths, trailing slashes and backslashes before the per-component walk.
  if (path.front() == '/' || path.back() == '/' || path.find('\\') != std::string_view::npos) {
    return corrupt(fmt::format("entry path {} is not relative-with-slashes", quote_path(path)));
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Each slash-separated piece is checked, so "a//b", "./a", "a/../b" and "a/." all fail. A name
    // like ".x" passes.
    if (piece.empty() || piece == "." || piece == "..") {
      return corrupt(fmt::format("entry path {} has a dot or empty component", quote_path(path)));
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::expected<std::vector<IndexEntry>, PackError> parse_index(std::span<const std::uint8_t> bytes) {
  // The record tail holds offset (8), stored_len (8), raw_len (8), flags (1) and then the digest
  // from byte 25.
  constexpr std::size_t TAIL_LEN = RECORD_FIXED_LEN - 2;  // offset, lengths, flags, digest
  constexpr std::size_t MIN_RECORD_LEN = RECORD_FIXED_LEN + 1;
  // The 4-byte record count comes first. pos never exceeds size, so each `size - pos` check cannot
  // wrap.
  if (bytes.size() < 4) return corrupt("index truncated");
  const std::uint32_t count = load_u32(bytes.data());
  const std::uint8_t* const data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t pos = 4;

  std::vector<IndexEntry> entries;
  // A size hint only: never more than the remaining bytes could hold.
  entries.reserve(std::min<std::size_t>(count, (size - pos) / MIN_RECORD_LEN));

  for (std::uint32_t i = 0; i < count; ++i) {
    if (size - pos < 2) return corrupt("index truncated");
    const std::size_t path_len = load_u16(data + pos);
    pos += 2;
    if (size - pos < path_len) return corrupt("index truncated");
    const std::string_view path = kest_platform::as_text(bytes.subspan(pos, path_len));
    if (!text::is_utf8(path)) return corrupt("entry path is not UTF-8");
    KEST_TRY(validate_entry_path(path));
    pos += path_len;
    if (size - pos < TAIL_LEN) return corrupt("index truncated");
    // Paths must be strictly ascending, which rejects duplicates and lets find and list_prefix
    // binary-search. The check runs only after the tail is known to be present.
    if (!entries.empty() && !(std::string_view(entries.back().path) < path)) {
      return corrupt(fmt::format("index not sorted: {} then {}", quote_path(entries.back().path),
                                 quote_path(path)));
    }
    IndexEntry& entry = entries.emplace_back();
    // The entry copies its path, so entries do not depend on the index buffer after parsing.
    entry.path.assign(path);
    entry.offset = load_u64(data + pos);
    entry.stored_len = load_u64(data + pos + 8);
    entry.raw_len = load_u64(data + pos + 16);
    entry.flags = data[pos + 24];
    std::memcpy(entry.blake3.data(), data + pos + 25, entry.blake3.size());
    pos += TAIL_LEN;
  }
  // Every byte must belong to a record. Extra bytes after the last record are corrupt, not
  // ignored.
  if (pos != size) return corrupt(fmt::format("{} trailing bytes after the index", size - pos));
  return entries;
}

std::expected<std::vector<std::uint8_t>, PackError> encode_index(
    std::span<const IndexEntry> entries) {
  // Limits are checked before their length fields are written. On failure, the partly built buffer
  // is discarded.
  if (entries.size() > MAX_INDEX_RECORDS) {
    return corrupt(fmt::format("an index of {} records exceeds the limit of {}", entries.size(),
                               MAX_INDEX_RECORDS));
  }
  std::vector<std::uint8_t> out;
  // 96 bytes per record is only a reservation hint. Longer paths simply grow the vector.
  out.reserve(4 + 96 * entries.size());
  // The count is written in 4 bytes, matching what parse_index reads.
  append_le(out, entries.size(), 4);
  for (const IndexEntry& entry : entries) {
    if (entry.path.size() > MAX_ENCODED_PATH_LEN) {
      return corrupt(fmt::format("an entry path of {} bytes exceeds the index limit of {}",
                                 entry.path.size(), MAX_ENCODED_PATH_LEN));
    }
    append_le(out, entry.path.size(), 2);
    out.insert(out.end(), entry.path.begin(), entry.path.end());
    append_le(out, entry.offset, 8);
    append_le(out, entry.stored_len, 8);
    append_le(out, entry.raw_len, 8);
    out.push_back(entry.flags);
    out.insert(out.end(), entry.blake3.begin(), entry.blake3.end());
  }
  return out;
}

std::expected<PackReader, PackError> PackReader::open(const std::filesystem::path& path,
                                                      const kest_platform::OpenOptions& options) {
  // Every early return below drops `file`, which closes it.
  auto file = kest_platform::File::open(path, options);
  if (!file) return std::unexpected(PackError::io(std::move(file.error())));

  std::array<std::uint8_t, HEADER_LEN> head{};
  if (auto r = read_pack_at(*file, head, 0); !r) {
    return std::unexpected(PackError::io(std::move(r.error())));
  }
  // Order matters: the header must decode before its pack_len and index fields can be trusted for
  // the checks that follow.
  const PackHeader header = KEST_TRY(PackHeader::decode(head));

  const auto file_len = file->length();
  if (!file_len) return std::unexpected(PackError::io(file_len.error()));
  // The file length must equal the header's pack_len exactly, so a file with extra data appended
  // is rejected too.
  if (*file_len != header.pack_len) {
    return corrupt(fmt::format("file is {} bytes, header says {} \u2014 truncated or overwritten",
                               *file_len, header.pack_len));
  }

  std::uint64_t index_end = 0;
  if (__builtin_add_overflow(header.index_offset, header.index_len, &index_end) ||
      index_end > header.pack_len || header.index_len > MAX_INDEX_LEN) {
    return corrupt("index range outside the file");
  }

  // The read overwrites every byte, so the buffer is not zeroed first.
  const auto index_len = static_cast<std::size_t>(header.index_len);
  auto index_buf = std::make_unique_for_overwrite<std::uint8_t[]>(index_len);
  const std::span<std::uint8_t> index(index_buf.get(), index_len);
  if (auto r = read_pack_at(*file, index, header.index_offset); !r) {
    return std::unexpected(PackError::io(std::move(r.error())));
  }
  // The digest is checked over the raw index bytes before any parsing, so parse_index only sees
  // bytes that match the header.
  if (kest_platform::blake3_of(index) != header.index_blake3) return corrupt("index hash mismatch");

  std::vector<IndexEntry> entries = KEST_TRY(parse_index(index));
  // The index bytes are freed early, since entries hold their own copies of paths.
  index_buf.reset();

  for (const IndexEntry& entry : entries) {
    // Every entry must lie between the header and pack_len. Later reads of these records then pass
    // their own range checks.
    if (!entry_inside(entry.offset, entry.stored_len, header.pack_len)) {
      return corrupt(fmt::format("entry {} outside the file", quote_path(entry.path)));
    }
  }
  return PackReader(std::move(*file), std::move(entries), header);
}

std::expected<std::vector<std::uint8_t>, PackError> PackReader::read_stored(
    const IndexEntry& entry) const {
  // A zero-length entry returns at once without touching the file, whatever its offset.
  if (entry.stored_len == 0) return std::vector<std::uint8_t>{};
  // The reader's own records end inside the file. A record that ends beyond it would only run
  // into the end of the file, so it gets that error without first allocating its claimed length.
  std::uint64_t end = 0;
  if (__builtin_add_overflow(entry.offset, entry.stored_len, &end) || end > header_.pack_len) {
    return std::unexpected(PackError::io(short_read()));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(entry.stored_len));
  if (auto r = read_pack_at(file_, bytes, entry.offset); !r) {
    return std::unexpected(PackError::io(std::move(r.error())));
  }
  return bytes;
}

std::expected<void, PackError> PackReader::read_stored_at(const IndexEntry& entry,
                                                          std::uint64_t within,
                                                          std::span<std::uint8_t> buf) const {
  std::uint64_t end = 0;
  // The first sum bounds the read within the entry. The second reuses end as an absolute file
  // position. For example, stored_len 100, within 90 and a 20-byte buf give end 110 > 100, which
  // is reported as a short read.
  if (__builtin_add_overflow(within, buf.size(), &end) || end > entry.stored_len ||
      __builtin_add_overflow(entry.offset, end, &end) || end > header_.pack_len) {
    return std::unexpected(PackError::io(short_read()));
  }
  if (auto r = read_pack_at(file_, buf, entry.offset + within); !r) {
    return std::unexpected(PackError::io(std::move(r.error())));
  }
  return {};
}

std::expected<void, PackError> PackReader::check_plain(const IndexEntry& entry) {
  // Only FLAG_STORED entries can be returned as plain bytes, and they must have stored_len equal
  // to raw_len. Zstd and unknown flags are Unsupported.
  switch (entry.flags) {
    case FLAG_STORED:
      if (entry.stored_len != entry.raw_len) {
        return corrupt(fmt::format("{}: stored {} != raw {} on an uncompressed entry",
                                   quote_path(entry.path), entry.stored_len, entry.raw_len));
      }
      return {};
    case FLAG_ZSTD:
      return std::unexpected(PackError::unsupported(
          fmt::format("{} is zstd-compressed and this build has no zstd", quote_path(entry.path))));
    default:
      return std::unexpected(PackError::unsupported(
          fmt::format("{} has unknown flags {}", quote_path(entry.path), entry.flags)));
  }
}

const IndexEntry* PackReader::find(std::string_view path) const noexcept {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), path, path_less);
  // lower_bound finds the first path not less than the key. Paths are unique, so an exact match is
  // the only candidate.
  return it != entries_.end() && it->path == path ? &*it : nullptr;
}

std::expected<std::optional<std::vector<std::uint8_t>>, PackError> PackReader::read(
    std::string_view path) const {
  const IndexEntry* entry = find(path);
  // A missing path is an empty optional, not an error. Errors mean a present entry could not be
  // read or is not plain.
  if (entry == nullptr) return std::optional<std::vector<std::uint8_t>>{};

  // The bytes are read before the flags are checked, so an unsupported entry still costs a full
  // read.
  std::vector<std::uint8_t> bytes = KEST_TRY(read_stored(*entry));
  KEST_TRY(check_plain(*entry));
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

std::span<const IndexEntry> PackReader::list_prefix(std::string_view prefix) const noexcept {
  const auto first = std::lower_bound(entries_.begin(), entries_.end(), prefix, path_less);
  // In sorted order, paths starting with prefix form one run beginning at the prefix's lower
  // bound, so partition_point finds its end. An empty prefix returns every entry.
  const auto last = std::partition_point(first, entries_.end(), [prefix](const IndexEntry& e) {
    return std::string_view(e.path).starts_with(prefix);
  });
  return {first, last};
}

}  // namespace kespack::reader
