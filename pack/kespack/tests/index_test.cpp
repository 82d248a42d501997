// The index codec, the path rules, the header bytes and the quoted forms used in messages.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kespack/reader.hpp"
#include "support/pack_builder.hpp"
#include "support/system.hpp"

namespace {

using namespace kespack::reader;
using Bytes = std::vector<std::uint8_t>;

// Appends the lowest width bytes of v, least significant first. For example, put_le(out, 0x0102,
// 2) appends 02 01, and any higher bytes are dropped.
void put_le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One index record as raw bytes; `tail` cuts the 57 bytes after the path short.
Bytes record(std::string_view path, std::size_t tail = 57, std::uint64_t offset = 64) {
  Bytes out;
  out.reserve(2 + path.size() + tail);
  put_le(out, path.size(), 2);
  out.insert(out.end(), path.begin(), path.end());
  Bytes rest;
  put_le(rest, offset, 8);
  put_le(rest, 3, 8);
  put_le(rest, 3, 8);
  rest.push_back(FLAG_STORED);
  rest.insert(rest.end(), 32, 0xAB);
  // Only the first tail bytes of rest are copied, which lets a case end the index partway through
  // a record.
  out.insert(out.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(tail));
  return out;
}

// The count is written independently of the records given, so a case can claim more or fewer
// records than follow.
Bytes index_of(std::uint32_t count, std::initializer_list<Bytes> records) {
  Bytes out;
  put_le(out, count, 4);
  for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// a is taken by value, so the caller's vector is untouched and the joined copy is returned.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ParseCase {
  const char* name;
  Bytes bytes;
  std::vector<std::string> paths;  // expected paths when `error` is empty
  std::string error;               // expected Corrupt text
};

TEST(ParseIndex, TableOfCases) {
  const std::string p1024(1024, 'p');
  const std::string p1025(1025, 'p');
  // Expected results: 60 trailing bytes is exactly one extra record for "a". A lone count of
  // 4294967295 still yields only "index truncated". Cutting the second record short makes
  // truncation win over the order error. The case with z before C3 A9 passes only if path bytes
  // compare as unsigned, because C3 > 0x7A. The UTF-8 check wins over the path rules. Path lengths
  // 1 and 1024 are accepted, while 0 and 1025 are refused.
  const std::vector<ParseCase> cases = {
      {"empty index", {0, 0, 0, 0}, {}, ""},
      {"empty index and one more byte", {0, 0, 0, 0, 9}, {}, "1 trailing bytes after the index"},
      {"three bytes", {0, 0, 0}, {}, "index truncated"},
      {"no bytes", {}, {}, "index truncated"},
      {"count 2, one record", index_of(2, {record("a")}), {}, "index truncated"},
      {"count 4294967295, nothing more", {0xFF, 0xFF, 0xFF, 0xFF}, {}, "index truncated"},
      {"count 1, two records",
       index_of(1, {record("a"), record("b")}),
       {},
       "60 trailing bytes after the index"},
      {"one byte of a path length", cat(index_of(1, {}), {5}), {}, "index truncated"},
      {"path shorter than its length",
       cat(index_of(1, {}), {5, 0, 'a', 'b'}),
       {},
       "index truncated"},
      {"tail of 56 bytes", index_of(1, {record("a", 56)}), {}, "index truncated"},
      {"prefix, then slash, then letter",
       index_of(3, {record("a"), record("a/b"), record("ab")}),
       {"a", "a/b", "ab"},
       ""},
      {"descending",
       index_of(2, {record("b"), record("a")}),
       {},
       "index not sorted: \"b\" then \"a\""},
      {"same path twice",
       index_of(2, {record("a"), record("a")}),
       {},
       "index not sorted: \"a\" then \"a\""},
      {"descending and cut short",
       index_of(2, {record("b"), record("a", 20)}),
       {},
       "index truncated"},
      {"bytes compare unsigned",
       index_of(2, {record("z"), record("\xC3\xA9")}),
       {"z", "\xC3\xA9"},
       ""},
      {"path 0xFF", index_of(1, {record("\xFF")}), {}, "entry path is not UTF-8"},
      {"UTF-8 is checked before the path rules",
       index_of(1, {record("/x\xFF")}),
       {},
       "entry path is not UTF-8"},
      {"overlong UTF-8", index_of(1, {record("\xC0\xAF")}), {}, "entry path is not UTF-8"},
      {"UTF-8 surrogate", index_of(1, {record("\xED\xA0\x80")}), {}, "entry path is not UTF-8"},
      {"cut UTF-8 sequence", index_of(1, {record("x\xE6\x97")}), {}, "entry path is not UTF-8"},
      {"path length 0", index_of(1, {record("")}), {}, "entry path length 0 out of range"},
      {"path of 1024 bytes", index_of(1, {record(p1024)}), {p1024}, ""},
      {"path of 1025 bytes",
       index_of(1, {record(p1025)}),
       {},
       "entry path length 1025 out of range"},
      {"path rule applies",
       index_of(1, {record("x//y")}),
       {},
       "entry path \"x//y\" has a dot or empty component"},
  };
  // Each case runs under SCOPED_TRACE so a failure names it. Accepted cases compare only the
  // parsed paths, and refused cases compare kind and exact text.
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_index(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
      std::vector<std::string> paths;
      for (const auto& e : *parsed) paths.push_back(e.path);
      EXPECT_EQ(paths, c.paths);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind(), PackError::Corrupt);
      EXPECT_EQ(parsed.error().text(), c.error);
    }
  }
}

TEST(EntryPath, Rules) {
  const std::string relative = "is not relative-with-slashes";
  const std::string dotted = "has a dot or empty component";
  struct Case {
    std::string path;
    std::string error;  // empty: valid
  };
  // A backslash appears doubled in the expected text because the message quotes the path with
  // quote_path. The last five valid cases show that leading dots, dots inside a name, a component
  // of three dots, spaces, colons, control bytes and mixed case all pass these rules.
  const std::vector<Case> cases = {
      {"/x", "entry path \"/x\" " + relative},
      {"x/", "entry path \"x/\" " + relative},
      {"/", "entry path \"/\" " + relative},
      {"x\\y", "entry path \"x\\\\y\" " + relative},
      {"x//y", "entry path \"x//y\" " + dotted},
      {"./x", "entry path \"./x\" " + dotted},
      {"x/..", "entry path \"x/..\" " + dotted},
      {"x/./y", "entry path \"x/./y\" " + dotted},
      {".", "entry path \".\" " + dotted},
      {"..", "entry path \"..\" " + dotted},
      {"", "entry path length 0 out of range"},
      {std::string(1025, 'a'), "entry path length 1025 out of range"},
      {std::string(1024, 'a'), ""},
      {".x", ""},
      {"x..y", ""},
      {"...", ""},
      {"a b:c/D\x01", ""},
      {"assets/ui/Button.PNG", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    auto r = validate_entry_path(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), PackError::Corrupt);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// With no records, only the 4-byte count of zero is written.
TEST(EncodeIndex, EmptyListIsFourZeroBytes) {
  auto bytes = encode_index({});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, (Bytes{0, 0, 0, 0}));
}

TEST(EncodeIndex, ParseGivesTheRecordsBack) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The paths are in ascending byte order, so parse_index accepts them. The values cover 0, the
  // u64 maximum, a mixed-byte offset and every flag byte from 7 to 255.
  std::vector<IndexEntry> entries = {
      {"a", 64, 0, 0, FLAG_STORED, kest_platform::blake3_of(kest_test::bytes_of("a"))},
      {"a/b", 0x0102030405060708ULL, max, 17, FLAG_ZSTD, {}},
      {"ab", max, 1, max, 7, kest_platform::blake3_of(kest_test::bytes_of("ab"))},
      {std::string(1024, 'z'), 99, 98, 97, 255, {}},
  };
  entries[1].blake3.fill(0xFF);
  auto bytes = encode_index(entries);
  ASSERT_TRUE(bytes.has_value());
  // Each record has 59 fixed bytes (2 for length plus the 57-byte tail) plus its path: 4 + 4 * 59
  // + 1030 = 1270.
  EXPECT_EQ(bytes->size(), 4 + 4 * 59 + (1 + 3 + 2 + 1024));
  // The record layout: count, then path length, path, offset ... of the first record.
  EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 7), (Bytes{4, 0, 0, 0, 1, 0, 'a'}));
  // Bytes 7..14 hold the first record's offset, 64, in little-endian order.
  EXPECT_EQ(Bytes(bytes->begin() + 7, bytes->begin() + 15), (Bytes{64, 0, 0, 0, 0, 0, 0, 0}));
  auto parsed = parse_index(*bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ(*parsed, entries);
}

TEST(EncodeIndex, PathLengthBeyondTheFieldIsRefused) {
  // The encoder checks no path rule, only what the u16 field can hold.
  std::vector<IndexEntry> entries(1);
  entries[0].path.assign(65535, 'x');
  auto fits = encode_index(entries);
  ASSERT_TRUE(fits.has_value());
  // A 65535-byte path fills the u16 length field at bytes 4 and 5 with FF FF.
  EXPECT_EQ((*fits)[4], 0xFF);
  EXPECT_EQ((*fits)[5], 0xFF);
  // One more byte makes 65536, which the field cannot hold, so encoding is refused.
  entries[0].path.push_back('x');
  auto refused = encode_index(entries);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), PackError::Corrupt);
  EXPECT_EQ(refused.error().text(),
            "an entry path of 65536 bytes exceeds the index limit of 65535");
}

TEST(PackHeaderCodec, EncodeBytes) {
  PackHeader header{.version = 1,
                    .reserved = 0,
                    .index_offset = 64,
                    .index_len = 4,
                    .pack_len = 68,
                    .index_blake3 = {}};
  for (std::size_t i = 0; i < 32; ++i) header.index_blake3[i] = static_cast<std::uint8_t>(i + 1);
  const auto bytes = header.encode();
  // The layout is: 4 magic bytes; 01 00 00 00 carrying version 1 and reserved 0; index_offset 64
  // (0x40) as 8 bytes; index_len 4 as 8 bytes; pack_len 68 (0x44) as 8 bytes. The 32-byte hash
  // follows at offset 32, so the header is 64 bytes. pack_len 68 is that header plus a 4-byte
  // empty index.
  const Bytes expected_start = {0x4B, 0x45, 0x53, 0x50, 0x01, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 32), expected_start);
  EXPECT_EQ(Bytes(bytes.begin() + 32, bytes.end()),
            Bytes(header.index_blake3.begin(), header.index_blake3.end()));
}

TEST(PackHeaderCodec, DecodeKeepsReservedAndChecksMagicThenVersion) {
  PackHeader header{.version = 1,
                    .reserved = 0xBEEF,
                    .index_offset = 0x1122334455667788ULL,
                    .index_len = 5,
                    .pack_len = 6,
                    .index_blake3 = {}};
  header.index_blake3.fill(0x5A);
  auto bytes = header.encode();
  auto decoded = PackHeader::decode(bytes);
  ASSERT_TRUE(decoded.has_value());
  // A non-zero reserved value and a full 64-bit offset come back unchanged.
  EXPECT_EQ(*decoded, header);

  // Byte 4 holds the version, so writing 2 gives an unsupported error rather than a corrupt one.
  bytes[4] = 2;
  auto version = PackHeader::decode(bytes);
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().display(), "pack unsupported: pack format 2, this build reads 1");
  // Changing the first magic byte turns the error into a corrupt one, listing the found and
  // expected bytes in decimal.
  bytes[0] = 'k';  // a bad magic is reported even when the version is wrong too
  auto magic = PackHeader::decode(bytes);
  ASSERT_FALSE(magic.has_value());
  EXPECT_EQ(magic.error().display(),
            "pack corrupt: bad magic [107, 69, 83, 80], expected [75, 69, 83, 80]");
}

TEST(Quoting, Paths) {
  struct Case {
    std::string path;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"assets/a.txt", "\"assets/a.txt\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"it's", "\"it's\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0end", 7), "\"nul\\0end\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"c1\xC2\x85", "\"c1\\u{85}\""},               // U+0085, a C1 control
      {"zw\xE2\x80\x8B", "\"zw\\u{200b}\""},         // U+200B zero width space
      {"bom\xEF\xBB\xBF", "\"bom\\u{feff}\""},       // U+FEFF
      {"tag\xF3\xA0\x80\x81", "\"tag\\u{e0001}\""},  // U+E0001 language tag
      {"caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC", "\"caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC\""},
      {"\xF0\x9F\x90\xA6", "\"\xF0\x9F\x90\xA6\""},  // a bird outside the BMP
      {"bad\xFFz", "\"bad\\xFFz\""},
      {"\xE6\x97", "\"\\xE6\\x97\""},  // a cut sequence, byte by byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote_path(c.path), c.quoted) << c.quoted;
  }
}

TEST(Quoting, ByteLists) {
  EXPECT_EQ(quote_bytes({}), "[]");
  // The expected list is the MAGIC bytes written in decimal.
  EXPECT_EQ(quote_bytes(MAGIC), "[75, 69, 83, 80]");
  const Bytes b = {0, 9, 255};
  EXPECT_EQ(quote_bytes(b), "[0, 9, 255]");
}

TEST(PackErrorDisplay, EachKindHasItsPrefix) {
  using kest_platform::IoError;
  using kest_platform::IoKind;
  EXPECT_EQ(
      PackError::io(IoError::custom(IoKind::UnexpectedEof, "pack shorter than its index says"))
          .display(),
      "pack i/o: pack shorter than its index says");
  // The system's own text for "not found" (2 on both systems).
  std::string not_found = "No such file or directory (os error 2)";
  // The expected text for error 2 is a fixed string on one system. On Windows it is taken from
  // IoError's own message for that code.
  if constexpr (kest_test::ON_WINDOWS) not_found = IoError::from_os(2).message();
  EXPECT_EQ(PackError::io(IoError::from_os(ENOENT)).display(), "pack i/o: " + not_found);
  EXPECT_EQ(PackError::corrupt("index truncated").display(), "pack corrupt: index truncated");
  EXPECT_EQ(PackError::unsupported("x").display(), "pack unsupported: x");
  // An I/O error keeps its underlying IoError, and ENOENT maps to NotFound. The other kinds return
  // a null io_error().
  EXPECT_EQ(PackError::io(IoError::from_os(ENOENT)).io_error()->kind(), IoKind::NotFound);
  EXPECT_EQ(PackError::corrupt("x").io_error(), nullptr);
}

}  // namespace
