#pragma once
// The pack file "game.kesp": its header and index codec, the library's error type, and the
// reader that opens a pack, checks its header, index and entry bounds, and serves entries.
//
// Layout: a 64-byte header, the entries' stored bytes, and a binary index. All integers are
// unsigned little-endian; nothing is aligned or padded.
//
//   header  magic "KESP" | version u16 | reserved u16 | index_offset u64 | index_len u64 |
//           pack_len u64 | index_blake3 [32]
//   index   count u32, then per record: path_len u16 | path | offset u64 | stored_len u64 |
//           raw_len u64 | flags u8 | blake3 [32]
//
// Records are in strictly ascending unsigned byte order of their paths. The library is
// synchronous: no threads, no locks, no logging.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kest_platform/blake3.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/io_error.hpp"

namespace kespack::reader {

// Bytes of the header; the lowest valid entry offset; where the index of an empty pack starts.
inline constexpr std::uint64_t HEADER_LEN = 64;
// The only header version that is read or written.
inline constexpr std::uint16_t FORMAT_VERSION = 1;
// The largest index length the reader accepts (2 GiB, inclusive).
inline constexpr std::uint64_t MAX_INDEX_LEN = 2147483648ULL;
// The longest entry path in bytes; the shortest is 1.
inline constexpr std::size_t MAX_PATH_LEN = 1024;
// Stored bytes are the file's bytes.
inline constexpr std::uint8_t FLAG_STORED = 0;
// Stored bytes are zstd-compressed; this library does not decompress them.
inline constexpr std::uint8_t FLAG_ZSTD = 1;
inline constexpr std::array<std::uint8_t, 4> MAGIC = {0x4B, 0x45, 0x53, 0x50};  // "KESP"

// Fixed part of one index record besides its path: path length, three u64, flags, digest.
inline constexpr std::size_t RECORD_FIXED_LEN = 2 + 8 + 8 + 8 + 1 + 32;
// Limits of the index's field widths.
inline constexpr std::uint64_t MAX_INDEX_RECORDS = 4294967295ULL;
inline constexpr std::size_t MAX_ENCODED_PATH_LEN = 65535;

// The library's one error type.
class PackError {
 public:
  enum class Kind {
    Io,           // opening, reading or querying the file failed, or the file ended early
    Corrupt,      // the file contradicts the format
    Unsupported,  // well-formed, but not served by this build (version, zstd, unknown flags)
  };
  using enum Kind;

  static PackError io(kest_platform::IoError error) { return PackError(std::move(error)); }
  static PackError corrupt(std::string text) { return PackError(Corrupt, std::move(text)); }
  static PackError unsupported(std::string text) { return PackError(Unsupported, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  // The text of a Corrupt or Unsupported error; empty for Io.
  const std::string& text() const noexcept { return text_; }
  // The I/O error of an Io error; null otherwise.
  const kest_platform::IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }

  // "pack i/o: {}" (the I/O error's message), "pack corrupt: {}", "pack unsupported: {}".
  std::string display() const;

  friend bool operator==(const PackError&, const PackError&) = default;

 private:
  explicit PackError(kest_platform::IoError error) : kind_(Io), io_(std::move(error)) {}
  PackError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<kest_platform::IoError> io_;
};

// The header as a record, in file order. The magic is a constant, not a field.
struct PackHeader {
  std::uint16_t version = FORMAT_VERSION;
  std::uint16_t reserved = 0;
  std::uint64_t index_offset = 0;
  std::uint64_t index_len = 0;
  std::uint64_t pack_len = 0;
  kest_platform::Digest index_blake3{};

  // The 64 header bytes.
  std::array<std::uint8_t, HEADER_LEN> encode() const;

  // Decodes 64 header bytes. A wrong magic is Corrupt "bad magic [107, 69, 83, 80], expected
  // [75, 69, 83, 80]": the four bytes found, then those of MAGIC, each list in brackets with
  // the bytes in decimal. A version other than FORMAT_VERSION is Unsupported "pack format N,
  // this build reads V" (N found, V FORMAT_VERSION). `reserved` is kept as found.
  static std::expected<PackHeader, PackError> decode(
      std::span<const std::uint8_t, HEADER_LEN> bytes);

  friend bool operator==(const PackHeader&, const PackHeader&) = default;
};

// One index record in memory.
struct IndexEntry {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t stored_len = 0;
  std::uint64_t raw_len = 0;
  std::uint8_t flags = FLAG_STORED;
  kest_platform::Digest blake3{};

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// Index bytes to records, checking structure, UTF-8, the path rules and the order of paths.
// Offsets, lengths and flags are not judged. Every failure is Corrupt; no partial list.
std::expected<std::vector<IndexEntry>, PackError> parse_index(std::span<const std::uint8_t> bytes);

// The path rules of an index entry: 1 to MAX_PATH_LEN bytes; no leading or trailing "/", no
// backslash; no empty, "." or ".." component. Failure is Corrupt naming the broken rule.
std::expected<void, PackError> validate_entry_path(std::string_view path);

// Records to index bytes, in the order given. The caller passes records that satisfy the index
// rules; nothing else is checked except what the field widths cannot hold: more than
// MAX_INDEX_RECORDS records, or a path longer than MAX_ENCODED_PATH_LEN bytes, is refused with
// a Corrupt error (such a list cannot describe a pack) instead of writing a truncated field.
std::expected<std::vector<std::uint8_t>, PackError> encode_index(
    std::span<const IndexEntry> entries);

// The quoted form of a path in messages: enclosed in double quotes; \" \\ \t \r \n \0 escaped;
// other control and invisible characters as \u{hex} (lower case, no leading zeros): C0 and C1
// controls, DEL, and the Unicode format and separator characters U+00AD, U+061C, U+180E,
// U+200B to U+200F, U+2028 to U+202E, U+2060 to U+206F, U+FEFF, U+FFF9 to U+FFFB, U+FFFE,
// U+FFFF, U+E0000 to U+E0FFF. A byte that is not part of valid UTF-8 is written as \xHH.
std::string quote_path(std::string_view path);

// The quoted form of a byte list: decimal bytes separated by ", " in square brackets.
std::string quote_bytes(std::span<const std::uint8_t> bytes);

// An opened pack whose header, index and entry bounds passed every check. It holds the file
// open for reading until destroyed and never changes after opening.
class PackReader {
 public:
  // Opens and checks the pack, opening the file with `options` (for reading; the launcher's
  // install opens only a regular file and never through a link). On failure nothing stays open.
  static std::expected<PackReader, PackError> open(const std::filesystem::path& path,
                                                   const kest_platform::OpenOptions& options = {
                                                       .read = true});

  // The entry's file bytes by exact path, or none when no entry has that path. A stored entry
  // whose length differs from its raw length is Corrupt; zstd or unknown flags are Unsupported
  // (judged after the bytes were read). The digest is not checked.
  std::expected<std::optional<std::vector<std::uint8_t>>, PackError> read(
      std::string_view path) const;

  // The record with exactly this path (byte-wise), or null: a binary search of the sorted index.
  const IndexEntry* find(std::string_view path) const noexcept;

  // The stored bytes of one of this reader's records, whatever its flags; errors are Io.
  std::expected<std::vector<std::uint8_t>, PackError> read_stored(const IndexEntry& entry) const;

  // Part of the stored bytes of one of this reader's records: the whole buffer, from `within`
  // bytes into the entry. A part that does not lie inside the entry is Io (the file would end
  // there for all the caller knows); so are read errors. For reading large entries in blocks.
  std::expected<void, PackError> read_stored_at(const IndexEntry& entry, std::uint64_t within,
                                                std::span<std::uint8_t> buf) const;

  // Whether `read` gives the stored bytes of this record as the file's bytes: a stored entry
  // whose length differs from its raw length is Corrupt, zstd or unknown flags are Unsupported.
  static std::expected<void, PackError> check_plain(const IndexEntry& entry);

  // The run of entries whose paths begin with the prefix (byte-wise), in index order; a view
  // into entries(). An empty prefix gives every entry.
  std::span<const IndexEntry> list_prefix(std::string_view prefix) const noexcept;

  // The index records, sorted by path.
  const std::vector<IndexEntry>& entries() const noexcept { return entries_; }
  // The header as read, `reserved` included.
  const PackHeader& header() const noexcept { return header_; }

 private:
  PackReader(kest_platform::File file, std::vector<IndexEntry> entries, PackHeader header)
      : file_(std::move(file)), entries_(std::move(entries)), header_(header) {}

  kest_platform::File file_;
  std::vector<IndexEntry> entries_;
  PackHeader header_;
};

}  // namespace kespack::reader
