// Manifest records: reading, writing, hex digests, the manifest diff and range coalescing.

#include "kespack/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/system.hpp"

namespace {

using namespace kespack::manifest;
using ::testing::StartsWith;

// Two 64-character digests that differ only in their letter, so a case can tell which one a record
// carries.
const std::string DIGEST_A(64, 'a');
const std::string DIGEST_B(64, 'b');

// A small manifest whose parts can be swapped out by the cases below.
struct Parts {
  // Pasted into the text without quotes, so a case can put any number here, including one too
  // large for the field.
  std::string version = "3";
  std::string formats = R"({"pack":1,"kest":2,"index":3})";
  std::string pack =
      R"({"key":"packs/b2.kesp","len":4096,"blake3":")" + std::string(64, 'c') + R"("})";
  // Cases edit this text by position: inserting at index 1 lands right after the opening brace,
  // ahead of "path".
  std::string entry = R"({"path":"a.bin","offset":64,"stored_len":10,"raw_len":20,"flags":1,)"
                      R"("blake3":")" +
                      DIGEST_A + R"("})";
  // The short digests "d" and "e" parse without complaint, so binary digests are taken as plain
  // text with no length check.
  std::string binaries = R"({"windows-x86_64":{"key":"bin/game.zst","stored_len":5,"raw_len":9,)"
                         R"("blake3_stored":"d","blake3_raw":"e","exec":"game.exe"}})";
  // Goes right after the closing bracket of "entries", so any non-empty value must start with a
  // comma.
  std::string extra;  // members added at the top level

  std::string text() const {
    return R"({"manifest_version":)" + version +
           R"(,"build":"b2","created_unix":1700000000,"formats":)" + formats + R"(,"pack":)" +
           pack + R"(,"entries":[)" + entry + "]" + extra + R"(,"binaries":)" + binaries + "}";
  }
};

// The value that Parts{}.text() must parse to; the brace initialisers follow field order, which
// the array-form test below also relies on.
Manifest expected_manifest() {
  Manifest m;
  m.manifest_version = 3;
  m.build = "b2";
  m.created_unix = 1700000000;
  m.formats = {1, 2, 3};
  m.pack = {"packs/b2.kesp", 4096, std::string(64, 'c')};
  m.entries = {{"a.bin", 64, 10, 20, 1, DIGEST_A}};
  m.binaries["windows-x86_64"] = {"bin/game.zst", 5, 9, "d", "e", "game.exe"};
  return m;
}

// Success maps to "<accepted>", so a single string comparison can check either outcome.
std::string error_of(const std::string& text) {
  auto r = parse_manifest(text);
  return r ? std::string("<accepted>") : r.error().message();
}

// The byte-span overload must give the same result as the string form used everywhere else.
TEST(ParseManifest, ReadsTheDocumentFromBytes) {
  const std::string text = Parts{}.text();
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  auto m = parse_manifest(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, expected_manifest());
}

// The junk member nests an object, arrays and null, so skipping must step over whole nested values
// and not just scalars.
TEST(ParseManifest, ExtraMembersAtAnyLevelAreSkipped) {
  const std::string junk = R"("extra":[{"x":[1,{"y":null}],"z":"w"}],)";
  auto with_junk = [&](std::string part) { return part.insert(1, junk); };
  std::vector<Parts> variants(5);
  variants[0].entry = with_junk(variants[0].entry);
  variants[1].formats = with_junk(variants[1].formats);
  variants[2].pack = with_junk(variants[2].pack);
  // Inserts after the first ":{", so the junk goes inside the first BinaryInfo object and not into
  // the platform map itself.
  variants[3].binaries.insert(variants[3].binaries.find(":{") + 2, junk);
  variants[4].extra = R"(,"notes":{"a":[true,false,1.5,-3]})";
  for (const auto& p : variants) {
    SCOPED_TRACE(p.text());
    auto m = parse_manifest(p.text());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m, expected_manifest());
  }
}

// Only the start of each message is fixed; the position suffix is checked separately in the loop.
TEST(ParseManifest, RefusesBadDocumentsWithTheReadersMessage) {
  struct Case {
    std::string name;
    Parts parts;
    std::string message_start;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, auto change, std::string message) {
    Parts p;
    change(p);
    cases.push_back({std::move(name), p, std::move(message)});
  };
  // `"flags":1` is exactly 9 characters, so the replace swaps only the value and leaves the comma
  // after it.
  add(
      "flags 256",
      [](Parts& p) { p.entry.replace(p.entry.find("\"flags\":1"), 9, "\"flags\":256"); },
      "invalid value: integer `256`, expected u8");
  add(
      "flags 1.0",
      [](Parts& p) { p.entry.replace(p.entry.find("\"flags\":1"), 9, "\"flags\":1.0"); },
      "invalid type: floating point `1.0`, expected u8");
  // Exponent notation counts as floating point even when the value is whole, and the message shows
  // it as `1.0`.
  add(
      "flags 1e0",
      [](Parts& p) { p.entry.replace(p.entry.find("\"flags\":1"), 9, "\"flags\":1e0"); },
      "invalid type: floating point `1.0`, expected u8");
  add(
      "flags \"1\"",
      [](Parts& p) { p.entry.replace(p.entry.find("\"flags\":1"), 9, "\"flags\":\"1\""); },
      R"(invalid type: string "1", expected u8)");
  // 4294967296 is 2^32, one past the largest u32.
  add(
      "version 2^32", [](Parts& p) { p.version = "4294967296"; },
      "invalid value: integer `4294967296`, expected u32");
  // Inserting at 1 puts a second "offset" ahead of the original, and a repeat is an error, not an
  // overwrite.
  add(
      "offset twice", [](Parts& p) { p.entry.insert(1, R"("offset":1,)"); },
      "duplicate field `offset`");
  // Erases 18 characters, `,"exec":"game.exe"` (1 + 6 + 1 + 10), which drops only the last member
  // of the binary.
  add(
      "no exec", [](Parts& p) { p.binaries.erase(p.binaries.find(R"(,"exec")"), 18); },
      "missing field `exec`");
  add(
      "entry as number", [](Parts& p) { p.entry = "5"; },
      "invalid type: integer `5`, expected struct ManifestEntry");
  add(
      "pack as text", [](Parts& p) { p.pack = R"("x")"; },
      R"(invalid type: string "x", expected struct PackInfo)");
  add(
      "formats null", [](Parts& p) { p.formats = "null"; },
      "invalid type: null, expected struct Formats");
  add(
      "binary as true", [](Parts& p) { p.binaries = R"({"w":true})"; },
      "invalid type: boolean `true`, expected struct BinaryInfo");
  add(
      "binaries as list", [](Parts& p) { p.binaries = "[]"; },
      "invalid type: sequence, expected a map");
  // A struct may also be written as an array in field order; too few elements gives a length error
  // that names the expected count.
  add(
      "short formats", [](Parts& p) { p.formats = "[1,2]"; },
      "invalid length 2, expected struct Formats with 3 elements");
  add(
      "short pack", [](Parts& p) { p.pack = R"(["k",1])"; },
      "invalid length 2, expected struct PackInfo with 3 elements");
  add(
      "short binary", [](Parts& p) { p.binaries = R"({"w":["k",1,2,"a","b"]})"; },
      "invalid length 5, expected struct BinaryInfo with 6 elements");
  add(
      "short entry", [](Parts& p) { p.entry = R"(["p",1,2,3,0])"; },
      "invalid length 5, expected struct ManifestEntry with 6 elements");
  // A seventh element is not a length error; the reader stops after six and reports what is left
  // over.
  add(
      "long entry", [](Parts& p) { p.entry = R"(["p",1,2,3,0,"d","x"])"; }, "trailing characters");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = error_of(c.parts.text());
    EXPECT_THAT(message, StartsWith(c.message_start));
    // MatchesRegex must match the whole string, so every message has to end with the position and
    // nothing after it.
    EXPECT_THAT(message, ::testing::MatchesRegex(std::string(".* at line 1 column ") +
                                                 kest_test::RE_DIGITS));
  }
}

TEST(ParseManifest, EveryFieldIsRequired) {
  const std::string text = Parts{}.text();
  // Drop ",\"binaries\":{...}" entirely: the message names it at the closing brace.
  const std::string without = text.substr(0, text.find(R"(,"binaries")")) + "}";
  EXPECT_EQ(error_of(without),
            "missing field `binaries` at line 1 column " + std::to_string(without.size()));
  // The comma before "formats" stays and "pack" follows it directly, so the text is still well
  // formed and only the member is missing.
  const std::string no_formats =
      text.substr(0, text.find(R"("formats")")) + text.substr(text.find(R"("pack":{)"));
  EXPECT_THAT(error_of(no_formats), StartsWith("missing field `formats`"));
  // With every member absent, the first field in declaration order is the one named.
  EXPECT_THAT(error_of("{}"), StartsWith("missing field `manifest_version`"));
}

// 4294967295 is the largest u32 and 18446744073709551615 the largest u64; both are kept exactly.
// The replaced `"offset":64` is 11 characters.
TEST(ParseManifest, BoundaryValuesAndEmptyMapAreAccepted) {
  Parts p;
  p.version = "4294967295";
  p.binaries = "{}";
  p.entry.replace(p.entry.find("\"offset\":64"), 11, "\"offset\":18446744073709551615");
  auto m = parse_manifest(p.text());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->manifest_version, 4294967295u);
  EXPECT_EQ(m->entries.at(0).offset, 18446744073709551615u);
  EXPECT_TRUE(m->binaries.empty());
}

// The top level may be an array of seven values in field order. Here the entry inside it is still
// in object form, so the two forms can be mixed.
TEST(ParseManifest, ArrayFormReadsLikeTheObjectForm) {
  const std::string values = R"(3,"b2",1700000000,[1,2,3],["packs/b2.kesp",4096,")" +
                             std::string(64, 'c') + R"("],[)" + Parts{}.entry + "]";
  const std::string binaries = Parts{}.binaries;
  auto seven = parse_manifest("[" + values + "," + binaries + "]");
  ASSERT_TRUE(seven) << seven.error().message();
  EXPECT_EQ(*seven, expected_manifest());

  // Six values give a length error, while an eighth value gives "trailing characters", the same
  // split as for the nested structs.
  EXPECT_THAT(error_of("[" + values + "]"),
              StartsWith("invalid length 6, expected struct Manifest with 7 elements"));
  EXPECT_THAT(error_of("[" + values + "," + binaries + ",1]"), StartsWith("trailing characters"));
}

TEST(ParseManifest, OnlyWhitespaceMayFollowTheDocument) {
  const std::string text = Parts{}.text();
  // Whitespace before and after, including \r and \t, is allowed around the document.
  EXPECT_EQ(error_of(" \r\n\t" + text + "\n\n  \n"), "<accepted>");
  EXPECT_THAT(error_of(text + "\n{}"), StartsWith("trailing characters at line 2 column 1"));
  EXPECT_THAT(error_of(text + " 5"), StartsWith("trailing characters"));
  EXPECT_THAT(error_of(""), ::testing::EndsWith(" at line 1 column 0"));
}

// "windows-x86_64" appears twice, the first time with an unknown "junk" member. The later array
// form wins, and the map ends with 2 keys.
TEST(ParseManifest, RepeatedPlatformKeyKeepsTheLaterValue) {
  Parts p;
  p.binaries = R"({"windows-x86_64":{"key":"old","stored_len":1,"raw_len":1,"blake3_stored":"s",)"
               R"("blake3_raw":"r","exec":"old.exe","junk":1},"linux":["l",1,2,"s","r","l"],)"
               R"("windows-x86_64":["new",2,3,"s2","r2","new.exe"]})";
  auto m = parse_manifest(p.text());
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->binaries.size(), 2u);
  EXPECT_EQ(m->binaries.at("windows-x86_64"), (BinaryInfo{"new", 2, 3, "s2", "r2", "new.exe"}));
}

// Layout: two-space indent, ": " after keys, the quotes in the path escaped, members in
// declaration order.
TEST(WriteManifest, PrettyFormMatchesTheInstallRecordLayout) {
  Manifest m = expected_manifest();
  m.pack.blake3 = "cc";
  m.entries[0].blake3 = "aa";
  m.entries.push_back({"b/\"q\".txt", 74, 0, 0, 0, "bb"});
  EXPECT_EQ(write_manifest_pretty(m),
            R"({
  "manifest_version": 3,
  "build": "b2",
  "created_unix": 1700000000,
  "formats": {
    "pack": 1,
    "kest": 2,
    "index": 3
  },
  "pack": {
    "key": "packs/b2.kesp",
    "len": 4096,
    "blake3": "cc"
  },
  "entries": [
    {
      "path": "a.bin",
      "offset": 64,
      "stored_len": 10,
      "raw_len": 20,
      "flags": 1,
      "blake3": "aa"
    },
    {
      "path": "b/\"q\".txt",
      "offset": 74,
      "stored_len": 0,
      "raw_len": 0,
      "flags": 0,
      "blake3": "bb"
    }
  ],
  "binaries": {
    "windows-x86_64": {
      "key": "bin/game.zst",
      "stored_len": 5,
      "raw_len": 9,
      "blake3_stored": "d",
      "blake3_raw": "e",
      "exec": "game.exe"
    }
  }
})");
  // Empty containers print as [] and {} on the same line as their key, not as open and close
  // lines.
  m.entries.clear();
  m.binaries.clear();
  EXPECT_THAT(write_manifest_pretty(m),
              ::testing::HasSubstr("\"entries\": [],\n  \"binaries\": {}\n}"));
}

// Platforms are parsed in z, a order but written a before z, and a path with non-ASCII text, a
// backslash and a tab must survive both writers.
TEST(WriteManifest, WrittenTextReadsBackEqualWithSortedPlatforms) {
  Parts p;
  p.binaries = R"({"z-plat":["z",1,1,"s","r","z"],"a-plat":["a",2,2,"s","r","a"]})";
  auto m = parse_manifest(p.text());
  ASSERT_TRUE(m) << m.error().message();
  m->entries.push_back({"dir/é \\ \t.txt", 1, 2, 3, 0, DIGEST_B});
  for (const std::string& text : {write_manifest_compact(*m), write_manifest_pretty(*m)}) {
    EXPECT_LT(text.find("\"a-plat\""), text.find("\"z-plat\""));
    auto back = parse_manifest(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, *m);
  }
}

// Upper- and lower-case digits decode alike, the empty string gives no bytes, and an odd digit
// count, a sign, a space or a non-hex letter gives nullopt.
TEST(DecodeHex, DecodesEvenLengthHexOnly) {
  using Bytes = std::vector<std::uint8_t>;
  std::string wide = std::string(62, '0');
  wide.insert(30, "é");  // a two-byte character among 62 digits: 64 bytes
  struct Case {
    std::string text;
    std::optional<Bytes> result;
  };
  // The wide case has an even byte count (64) but two non-hex bytes, so it is refused on content,
  // not on length.
  const Case cases[] = {
      {"", Bytes{}},         {"0aFf", Bytes{0x0A, 0xFF}}, {"00ff10", Bytes{0x00, 0xFF, 0x10}},
      {"abc", std::nullopt}, {"+0af", std::nullopt},      {"0a f", std::nullopt},
      {"0g", std::nullopt},  {wide, std::nullopt},        {std::string(64, 'F'), Bytes(32, 0xFF)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_hex(c.text), c.result);
  }
}

// Stored and raw lengths are both len and flags are 0, so only path, digest, offset and length
// vary between cases.
ManifestEntry entry(std::string path, std::string digest, std::uint64_t offset = 0,
                    std::uint64_t len = 1) {
  return ManifestEntry{std::move(path), offset, len, len, 0, std::move(digest)};
}

Manifest with_entries(std::vector<ManifestEntry> entries) {
  Manifest m;
  m.entries = std::move(entries);
  return m;
}

// Lets the diff checks compare only the order and makeup of paths.
std::vector<std::string> paths(const std::vector<ManifestEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.path);
  return out;
}

// nullptr and an empty optional both mean nothing is installed. The fetch list keeps next's order,
// b before a, and is not sorted.
TEST(DiffManifests, FirstInstallFetchesEverything) {
  const Manifest next = with_entries({entry("b", "1"), entry("a", "2")});
  const ManifestDiff diff = diff_manifests(nullptr, next);
  EXPECT_EQ(diff.fetch, next.entries);
  EXPECT_TRUE(diff.reuse.empty());
  EXPECT_TRUE(diff.removed.empty());
  EXPECT_EQ(diff_manifests(std::optional<Manifest>{}, next), diff);
}

TEST(DiffManifests, IdenticalManifestsReuseEverything) {
  const Manifest m = with_entries({entry("a", "1"), entry("b", "2")});
  const ManifestDiff diff = diff_manifests(&m, m);
  EXPECT_EQ(diff.reuse, m.entries);
  EXPECT_TRUE(diff.fetch.empty());
  EXPECT_TRUE(diff.removed.empty());
}

// Offsets and lengths don't count: "moved" is reused even though its offset and length changed.
// Digests compare as text, so "ef" and "EF" differ and "caps" is fetched.
TEST(DiffManifests, OnlyPathAndDigestTextDecide) {
  const Manifest installed =
      with_entries({entry("same", "ab", 0, 5), entry("moved", "cd", 5, 5), entry("caps", "ef"),
                    entry("b/x", "1"), entry("a/y", "2"), entry("twice", "d1"),
                    entry("twice", "d2"), entry("dup", "77")});
  const Manifest next = with_entries({entry("same", "ab", 0, 5), entry("moved", "cd", 100, 7),
                                      entry("caps", "EF"), entry("new", "9"), entry("twice", "d2"),
                                      entry("dup", "77"), entry("dup", "77")});
  const ManifestDiff diff = diff_manifests(&installed, next);
  // The reuse order follows next. Next lists "dup" twice, so one copy is reused and the other
  // fetched.
  EXPECT_EQ(paths(diff.reuse), (std::vector<std::string>{"same", "moved", "twice", "dup"}));
  EXPECT_EQ(paths(diff.fetch), (std::vector<std::string>{"caps", "new", "dup"}));
  // Only paths that are gone from next are removed, and they come sorted. "twice" is not removed
  // even though its d1 record goes unused.
  EXPECT_EQ(diff.removed, (std::vector<std::string>{"a/y", "b/x"}));
  // Copies carry the new manifest's values.
  EXPECT_EQ(diff.reuse[1].offset, 100u);
  EXPECT_EQ(diff.reuse[1].stored_len, 7u);

  // With installed listing "twice" as d1 then d2, a next asking for d1 fetches it: only the later
  // installed record for a repeated path counts.
  const Manifest earlier_digest = with_entries({entry("twice", "d1")});
  EXPECT_EQ(paths(diff_manifests(&installed, earlier_digest).fetch),
            (std::vector<std::string>{"twice"}));
}

// A default diff sums to 0. The reuse sum is the u64 maximum plus 2, which wraps to 1 instead of
// saturating.
TEST(DiffManifests, ByteSumsWrapAround) {
  ManifestDiff diff;
  EXPECT_EQ(diff.fetch_bytes(), 0u);
  EXPECT_EQ(diff.reuse_bytes(), 0u);
  diff.fetch = {entry("a", "", 0, 10), entry("b", "", 0, 20)};
  diff.reuse = {entry("c", "", 0, 18446744073709551615u), entry("d", "", 0, 2)};
  EXPECT_EQ(diff.fetch_bytes(), 30u);
  EXPECT_EQ(diff.reuse_bytes(), 1u);
}

// Ranges are {offset, length} pairs. MAX_GAP is the 131072-byte gap these cases measure: 100 +
// 131072 + 50 gives one range of 131222, and one more byte of gap splits it.
TEST(CoalesceRanges, MergesNeighboursWithinGapAndRangeLimits) {
  constexpr std::uint64_t M = MAX_RANGE;
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
    std::uint64_t gap;
    std::uint64_t max;
    std::vector<Range> ranges;
  };
  // Beyond the gap rule, a merge is refused if the range would exceed max. {0, M-8} plus 8 bytes
  // reaches exactly M and merges, plus 9 does not. An entry already longer than M stays whole and
  // takes no neighbour.
  const Case cases[] = {
      {"empty", {}, MAX_GAP, M, {}},
      {"gap of exactly G", {{0, 100}, {100 + 131072, 50}}, MAX_GAP, M, {{0, 131222}}},
      {"gap of G + 1", {{0, 100}, {100 + 131073, 50}}, MAX_GAP, M, {{0, 100}, {100 + 131073, 50}}},
      {"touching, G = 0", {{0, 10}, {10, 10}}, 0, M, {{0, 20}}},
      {"one byte apart, G = 0", {{0, 10}, {11, 10}}, 0, M, {{0, 10}, {11, 10}}},
      {"exactly M", {{0, M - 8}, {M - 8, 8}}, MAX_GAP, M, {{0, M}}},
      {"M + 1", {{0, M - 8}, {M - 8, 9}}, MAX_GAP, M, {{0, M - 8}, {M - 8, 9}}},
      {"one entry longer than M", {{0, 10000000}}, MAX_GAP, M, {{0, 10000000}}},
      {"longer than M, then a neighbour",
       {{0, 10000000}, {10000000, 1}},
       MAX_GAP,
       M,
       {{0, 10000000}, {10000000, 1}}},
      {"unsorted", {{300, 10}, {0, 10}, {100, 10}}, 1000, M, {{0, 310}}},
      {"zero length alone", {{0, 10}, {500000, 0}}, MAX_GAP, M, {{0, 10}, {500000, 0}}},
      {"inside the previous", {{0, 100}, {10, 20}}, MAX_GAP, M, {{0, 100}}},
      {"wrapping length", {{0, 10}, {5, 18446744073709551615u}}, 0, M, {{0, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ManifestEntry> list;
    for (const auto& [offset, len] : c.entries) list.push_back(entry("p", "", offset, len));
    EXPECT_EQ(coalesce_ranges(list, c.gap, c.max), c.ranges);
  }
}

// The stride 7919 scatters offsets over 1000 pages of 4096 and repeats them. Every thirteenth
// length is 0, so duplicates and empty entries both reach the sort.
TEST(CoalesceRanges, SameListGivesSameRanges) {
  std::vector<ManifestEntry> list;
  for (std::uint64_t i = 0; i < 2000; ++i) {
    list.push_back(entry("p", "", (i * 7919) % 1000 * 4096, (i % 13) * 1000));
  }
  EXPECT_EQ(coalesce_ranges(list, MAX_GAP, MAX_RANGE), coalesce_ranges(list, MAX_GAP, MAX_RANGE));
}

}  // namespace
