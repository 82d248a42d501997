// PackReader against real pack files: every refusal of open, reading by path, prefix listing,
// and that a failed open keeps no handle.
#include "kespack/reader.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kest_platform/file.hpp"
#include "support/pack_builder.hpp"
#include "support/scratch_dir.hpp"
#include "support/system.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kespack::reader;
using kest_platform::File;
using kest_platform::IoError;
using kest_platform::IoKind;
using kest_test::bytes_of;
using kest_test::PackBuilder;
using Bytes = std::vector<std::uint8_t>;

// The same text comes back for a file shorter than its header at open and for a read that runs
// past the end of the file later.
constexpr const char* SHORT_READ = "pack shorter than its index says";

// A fresh temporary folder, removed with its contents at the end.
struct TempDir : kest_test::ScratchDir {
  TempDir() : ScratchDir("kespack-reader") {}
};

// Writes v little-endian into the 8 bytes at pos; the header cases use this to overwrite its u64
// fields in place.
void put_u64(Bytes& bytes, std::size_t pos, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) bytes[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  ASSERT_TRUE(kest_platform::write_file(path, bytes).has_value());
}

// One entry "a" holding "alpha" at 64: data ends at 69, the index takes 64 bytes, the pack 133.
kest_test::BuiltPack one_entry_pack(std::function<void(std::vector<IndexEntry>&)> tweak = nullptr) {
  PackBuilder b;
  b.add("a", "alpha");
  // The tweak changes records before the pack is written, so the index digest still matches and
  // open gets past the hash check to the later checks.
  if (tweak) b.tweak_index(std::move(tweak));
  return b.build();
}

// Data is laid out in add order after the 64-byte header: gap 3 puts z at 67–69, 5 bytes of 0x11
// follow, then m/n at 74–77 and a at 77–78. The manifest lists the same entries sorted by path.
TEST(PackBuilderFixture, LaysOutEntriesInGivenOrderWithGaps) {
  const auto pack = PackBuilder()
                        .build_name("b7")
                        .gap(3)
                        .add("z", "zz")
                        .gap(5, 0x11)
                        .add("m/n", "mmm")
                        .add("a", "a")
                        .build();
  EXPECT_EQ(pack.manifest.build, "b7");
  ASSERT_EQ(pack.manifest.entries.size(), 3u);
  EXPECT_EQ(pack.manifest.entries[0].path, "a");
  EXPECT_EQ(pack.manifest.entries[1].path, "m/n");
  EXPECT_EQ(pack.manifest.entries[2].path, "z");
  EXPECT_EQ(pack.entry("z").offset, 67u);
  EXPECT_EQ(pack.entry("m/n").offset, 74u);
  EXPECT_EQ(pack.entry("a").offset, 77u);
  EXPECT_EQ(pack.bytes[69], 0x11);
  EXPECT_EQ(pack.data_end, 78u);
  EXPECT_EQ(pack.manifest.pack.len, pack.bytes.size());
  EXPECT_EQ(pack.data_end + pack.header.index_len, pack.manifest.pack.len);
  EXPECT_EQ(pack.manifest.pack.blake3, kest_test::blake3_hex(pack.bytes));
  EXPECT_EQ(pack.entry("m/n").blake3, kest_test::blake3_hex(bytes_of("mmm")));
  EXPECT_EQ(Bytes(pack.stored("m/n").begin(), pack.stored("m/n").end()), bytes_of("mmm"));
}

// One way open can fail: make builds the file at the given path, and io_kind is checked only for
// Io failures.
struct OpenFailure {
  const char* name;
  std::function<void(const fs::path&)> make;
  PackError::Kind kind;
  std::string text;  // Corrupt/Unsupported text, or the I/O error's message
  std::optional<IoKind> io_kind = std::nullopt;
};

TEST(PackReaderOpen, EachRefusal) {
  const auto base = one_entry_pack();
  ASSERT_EQ(base.bytes.size(), 133u);
  // Each maker copies the valid 133-byte pack, so every case starts from a pack that opens and
  // differs by one change.
  const auto with = [&](std::function<void(Bytes&)> change) {
    return [&base, change](const fs::path& p) {
      Bytes bytes = base.bytes;
      change(bytes);
      write_bytes(p, bytes);
    };
  };
  // Moves the built pack into the maker, so the pack outlives the case list that holds it.
  const auto built = [](kest_test::BuiltPack pack) {
    return [pack = std::move(pack)](const fs::path& p) { pack.write_to(p); };
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();

  const std::vector<OpenFailure> cases = {
      // The system's own texts: Windows refuses to open a folder as a file at all.
      {"missing file", [](const fs::path&) {}, PackError::Io,
       kest_test::ON_WINDOWS ? IoError::from_os(2).message()
                             : "No such file or directory (os error 2)",
       IoKind::NotFound},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, PackError::Io,
       kest_test::ON_WINDOWS ? IoError::from_os(5).message() : "Is a directory (os error 21)",
       kest_test::ON_WINDOWS ? IoKind::PermissionDenied : IoKind::IsADirectory},
      {"ten bytes", [](const fs::path& p) { write_bytes(p, Bytes(10, 'K')); }, PackError::Io,
       SHORT_READ, IoKind::UnexpectedEof},
      {"bad magic",
       [](const fs::path& p) {
         Bytes bytes(64, 0);
         bytes[0] = 80, bytes[1] = 75, bytes[2] = 3, bytes[3] = 4;
         write_bytes(p, bytes);
       },
       PackError::Corrupt, "bad magic [80, 75, 3, 4], expected [75, 69, 83, 80]"},
      {"version 2", with([](Bytes& b) { b[4] = 2; }), PackError::Unsupported,
       "pack format 2, this build reads 1"},
      {"one byte appended", with([](Bytes& b) { b.push_back(0); }), PackError::Corrupt,
       "file is 134 bytes, header says 133 \u2014 truncated or overwritten"},
      {"one byte cut", with([](Bytes& b) { b.pop_back(); }), PackError::Corrupt,
       "file is 132 bytes, header says 133 \u2014 truncated or overwritten"},
      {"index ends one byte past the file", with([](Bytes& b) { put_u64(b, 16, 65); }),
       PackError::Corrupt, "index range outside the file"},
      {"index range overflows", with([](Bytes& b) { put_u64(b, 8, max - 1); }), PackError::Corrupt,
       "index range outside the file"},
      {"index longer than 2 GiB in a file that holds it",
       [](const fs::path& p) {
         // Only the header is written before the file is extended without data; an index one byte
         // over MAX_INDEX_LEN is refused with the same text even though the file is long enough.
         const std::uint64_t index_len = MAX_INDEX_LEN + 1;
         PackHeader header{.index_offset = 64, .index_len = index_len, .pack_len = 64 + index_len};
         const auto head = header.encode();
         write_bytes(p, Bytes(head.begin(), head.end()));
         auto file = File::open_write(p);
         ASSERT_TRUE(file.has_value());
         ASSERT_TRUE(file->set_length(header.pack_len).has_value());  // sparse
       },
       PackError::Corrupt, "index range outside the file"},
      // The count byte changes too, so a parse would fail differently: the digest comes first.
      {"one index byte changed", with([](Bytes& b) { b[69] ^= 0x40; }), PackError::Corrupt,
       "index hash mismatch"},
      {"index digest of other bytes", with([](Bytes& b) { b[40] ^= 1; }), PackError::Corrupt,
       "index hash mismatch"},
      {"published index out of order",
       built(PackBuilder()
                 .add("a", "1")
                 .add("b", "2")
                 .tweak_index([](auto& idx) { std::swap(idx[0], idx[1]); })
                 .build()),
       PackError::Corrupt, "index not sorted: \"b\" then \"a\""},
      {"entry at offset 63", built(one_entry_pack([](auto& idx) { idx[0].offset = 63; })),
       PackError::Corrupt, "entry \"a\" outside the file"},
      {"entry ends one byte past the file",
       built(one_entry_pack([](auto& idx) { idx[0].offset = 129; })), PackError::Corrupt,
       "entry \"a\" outside the file"},
      {"entry length overflows",
       built(one_entry_pack([max](auto& idx) { idx[0].stored_len = max; })), PackError::Corrupt,
       "entry \"a\" outside the file"},
      {"first bad entry in index order is named",
       built(PackBuilder()
                 .add("b\tx", "1")
                 .add("c", "2")
                 .tweak_index([](auto& idx) {
                   // Both entries are out of bounds, and the first in index order is named, with
                   // its tab escaped as \t.
                   idx[0].offset = 0;
                   idx[1].offset = 1;
                 })
                 .build()),
       PackError::Corrupt, "entry \"b\\tx\" outside the file"},
  };

  // Each case gets its own folder, so a file left by one maker cannot affect the next case.
  for (const OpenFailure& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "game.kesp";
    c.make(path);
    auto reader = PackReader::open(path);
    ASSERT_FALSE(reader.has_value());
    // handles_on counts the handles open on the path; a refusal at any step must close the file
    // before returning.
    EXPECT_EQ(kest_test::handles_on(path), 0u) << "a failed open left a handle open";
    const PackError& err = reader.error();
    EXPECT_EQ(err.kind(), c.kind) << err.display();
    // Io errors carry the underlying IoError, and display adds the "pack i/o: " prefix; the other
    // kinds are compared by their bare text.
    if (c.kind == PackError::Io) {
      const kest_platform::IoError* io = err.io_error();
      ASSERT_NE(io, nullptr);
      EXPECT_EQ(io->message(), c.text);
      EXPECT_EQ(io->kind(), c.io_kind);
      EXPECT_EQ(err.display(), "pack i/o: " + c.text);
    } else {
      EXPECT_EQ(err.text(), c.text);
    }
    // Nothing holds the file: it can be moved and deleted at once.
    if (fs::is_regular_file(path)) {
      fs::rename(path, dir.path() / "moved");
      EXPECT_TRUE(fs::remove(dir.path() / "moved"));
    }
  }
}

// Checks that bounds are inclusive at the end: 128 + 5 and 64 + 69 both end at byte 133, the file
// size.
TEST(PackReaderOpen, BoundsThatEndExactlyAtTheFileEndPass) {
  struct Case {
    const char* name;
    std::function<void(std::vector<IndexEntry>&)> tweak;
  };
  const std::vector<Case> cases = {
      {"ordinary pack", nullptr},
      // Overlapping the index is not the reader's concern; only the bounds are.
      {"entry at 128 ends at the file end", [](auto& idx) { idx[0].offset = 128; }},
      {"entry at 64 covers the rest of the file",
       [](auto& idx) {
         idx[0].stored_len = 69;
         idx[0].raw_len = 69;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto pack = one_entry_pack(c.tweak);
    pack.write_to(dir.path() / "p");
    {
      auto reader = PackReader::open(dir.path() / "p");
      ASSERT_TRUE(reader.has_value()) << reader.error().display();
      // The open reader holds exactly one handle, and it is released when the reader goes out of
      // scope at the closing brace.
      EXPECT_EQ(kest_test::handles_on(dir.path() / "p"), 1u);
      EXPECT_EQ(reader->entries(), pack.index);
      EXPECT_EQ(reader->header(), pack.header);
      auto bytes = reader->read("a");
      ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
      const auto& e = pack.index[0];
      EXPECT_EQ(**bytes,
                Bytes(pack.bytes.begin() + static_cast<std::ptrdiff_t>(e.offset),
                      pack.bytes.begin() + static_cast<std::ptrdiff_t>(e.offset + e.stored_len)));
    }
    EXPECT_EQ(kest_test::handles_on(dir.path() / "p"), 0u) << "the reader closes its file";
  }
}

// A pack with no entries is 68 bytes: the 64-byte header and a 4-byte index.
TEST(PackReaderOpen, EmptyPackAndReservedKept) {
  TempDir dir;
  auto pack = PackBuilder().build();
  ASSERT_EQ(pack.bytes.size(), 68u);
  pack.bytes[6] = 0x34;  // reserved is neither checked nor covered by a digest
  pack.write_to(dir.path() / "p");
  auto reader = PackReader::open(dir.path() / "p");
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  EXPECT_TRUE(reader->entries().empty());
  EXPECT_EQ(reader->header().reserved, 0x34);
  EXPECT_EQ(reader->header().index_offset, 64u);
  EXPECT_EQ(reader->header().index_len, 4u);
  EXPECT_TRUE(reader->list_prefix("").empty());
}

// Entries are added out of order with a 7-byte gap. The last argument of add gives raw_len: "zst"
// claims 100 raw bytes, and "odd" has 3 stored against 4 raw under FLAG_STORED.
class PackReaderRead : public ::testing::Test {
 protected:
  void SetUp() override {
    pack_ = PackBuilder()
                .add("z/last", "zzz")
                .gap(7)
                .add("a/1", "one")
                .add("empty", Bytes{})
                .add("zst", "compressed?", FLAG_ZSTD, 100)
                .add("odd", "abc", FLAG_STORED, 4)
                .add("flags7", "x", 7)
                .build();
    path_ = dir_.path() / "game.kesp";
    pack_.write_to(path_);
  }

  // A failed open records its reason and then aborts, since there is no reader to return.
  PackReader open() {
    auto reader = PackReader::open(path_);
    if (!reader) {
      ADD_FAILURE() << reader.error().display();
      std::abort();
    }
    return std::move(*reader);
  }

  TempDir dir_;
  fs::path path_;
  kest_test::BuiltPack pack_;
};

// Lookup is exact and case-sensitive. A path that is absent is a success holding nullopt, while
// bad flags or lengths on a present entry are errors.
TEST_F(PackReaderRead, ByPath) {
  struct Case {
    std::string path;
    std::optional<Bytes> bytes;  // expected result when `text` is empty
    std::optional<PackError::Kind> kind = std::nullopt;
    std::string text = {};
  };
  const std::vector<Case> cases = {
      {"z/last", bytes_of("zzz")},
      {"a/1", bytes_of("one")},
      {"empty", Bytes{}},
      {"missing", std::nullopt},
      {"a", std::nullopt},  // a prefix of a listed path
      {"a/", std::nullopt},
      {"A/1", std::nullopt},
      {"odd", std::nullopt, PackError::Corrupt,
       "\"odd\": stored 3 != raw 4 on an uncompressed entry"},
      {"zst", std::nullopt, PackError::Unsupported,
       "\"zst\" is zstd-compressed and this build has no zstd"},
      {"flags7", std::nullopt, PackError::Unsupported, "\"flags7\" has unknown flags 7"},
  };
  const PackReader reader = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = reader.read(c.path);
    if (c.kind) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.kind);
      EXPECT_EQ(r.error().text(), c.text);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, c.bytes);
    }
  }
}

// read_stored returns the stored bytes even for the three entries that read refuses, so flags and
// the raw length play no part.
TEST_F(PackReaderRead, ReadStoredIgnoresFlags) {
  const PackReader reader = open();
  for (const IndexEntry& e : reader.entries()) {
    SCOPED_TRACE(e.path);
    auto stored = reader.read_stored(e);
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
    const auto expected = pack_.stored(e.path);
    EXPECT_EQ(*stored, Bytes(expected.begin(), expected.end()));
  }
}

// The reader is opened before a separate handle cuts the file to 0 bytes, so each read finds the
// file shorter than its index says.
TEST_F(PackReaderRead, FileCutAfterOpening) {
  const PackReader reader = open();
  auto writer = File::open_write(path_);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->set_length(0).has_value());

  // An empty entry is served without touching the file.
  auto empty = reader.read("empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, Bytes{});
  // The bytes are read before the flags are judged: a zstd entry reports the short read.
  for (const char* path : {"a/1", "zst", "flags7"}) {
    SCOPED_TRACE(path);
    auto r = reader.read(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), PackError::Io);
    EXPECT_EQ(r.error().display(), std::string("pack i/o: ") + SHORT_READ);
    const kest_platform::IoError* io = r.error().io_error();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->kind(), IoKind::UnexpectedEof);
  }
}

// The record is passed in directly rather than found by path, and read_stored reports its huge
// length as a short read, not a bounds error.
TEST_F(PackReaderRead, ReadStoredOfARecordBeyondTheFile) {
  const PackReader reader = open();
  IndexEntry foreign = reader.entries().front();
  foreign.stored_len = std::numeric_limits<std::uint64_t>::max() / 2;
  auto r = reader.read_stored(foreign);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), std::string("pack i/o: ") + SHORT_READ);
}

// Paths are added out of order. Each listing is the sorted run that starts with the prefix, so "a"
// also matches "ab", and "0", which sorts before every path, matches none.
TEST(PackReaderListPrefix, Runs) {
  TempDir dir;
  PackBuilder()
      .add("b", "4")
      .add("ab", "3")
      .add("a/2", "2")
      .add("a/1", "1")
      .build()
      .write_to(dir.path() / "p");
  auto reader = PackReader::open(dir.path() / "p");
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  struct Case {
    std::string prefix;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"a/", {"a/1", "a/2"}},
      {"a", {"a/1", "a/2", "ab"}},
      {"c", {}},
      {"", {"a/1", "a/2", "ab", "b"}},
      {"a/1", {"a/1"}},
      {"a/10", {}},
      {"b/", {}},
      {"0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const auto run = reader->list_prefix(c.prefix);
    std::vector<std::string> paths;
    for (const auto& e : run) paths.push_back(e.path);
    EXPECT_EQ(paths, c.paths);
    if (!run.empty()) {  // a view into entries(), not a copy
      EXPECT_GE(run.data(), reader->entries().data());
      EXPECT_LE(run.data() + run.size(), reader->entries().data() + reader->entries().size());
    }
  }
}

}  // namespace
