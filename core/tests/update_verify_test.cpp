// Verification of the rebuilt pack: in the engine (corrupted bytes served by the CDN, a bad
// pack digest) and on its own (short files, counters, error kinds).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update_engine.hpp"
#include "update_test_support.hpp"

namespace {

using namespace update_test;
using core::CoreError;
using kespack::reader::IndexEntry;

// Entries with small gaps between them, so that the gaps travel inside the ranges.
BuiltPack gapped_pack() {
  kest_test::PackBuilder builder;
  builder.build_name("v").pack_key("packs/v.kesp");
  // The 0xEE fill makes gap bytes non-zero. No entry hash covers a gap, so a changed gap byte can
  // be caught only by the digest of the whole rebuilt pack.
  builder.add("a.bin", kest_test::pattern_bytes(3000, 1)).gap(500, 0xEE);
  builder.add("b.bin", kest_test::pattern_bytes(5000, 2)).gap(700, 0xEE);
  builder.add("c.bin", kest_test::pattern_bytes(4000, 3));
  return builder.build();
}

// Each case corrupts a copy of the served bytes or of the manifest, publishes the result and runs
// a full update. The run must fail with a Verification error carrying the case's text.
TEST(UpdateVerify, EngineRefusesWhatDoesNotMatch) {
  struct Case {
    const char* name;
    std::function<void(Bytes& served, Manifest& m, const BuiltPack& p)> change;
    std::string text;
  };
  // The third case checks the digest's form before any comparison. The fourth uses a well-formed
  // digest, that of empty input, which simply belongs to another pack.
  const std::vector<Case> cases = {
      {"one byte inside an entry",
       [](Bytes& served, Manifest&, const BuiltPack& p) {
         // b.bin is 5000 bytes long, so offset 1234 lies inside it. Only b.bin's own hash fails,
         // and the error names that entry.
         served[p.entry("b.bin").offset + 1234] ^= 0x01;
       },
       "b.bin: hash mismatch"},
      {"one byte in a gap between entries",
       [](Bytes& served, Manifest&, const BuiltPack& p) {
         // a.bin is 3000 bytes long, so this is the eleventh byte of the 500-byte gap after it.
         // Every entry still matches, and only the whole-pack check can fail.
         served[p.entry("a.bin").offset + 3000 + 10] ^= 0x01;
       },
       "rebuilt pack does not match the published hash"},
      {"a pack digest that is not 64 hex digits",
       [](Bytes&, Manifest& m, const BuiltPack&) { m.pack.blake3 = "abc"; },
       "pack: bad hash in manifest"},
      {"a pack digest of another pack",
       [](Bytes&, Manifest& m, const BuiltPack&) { m.pack.blake3 = kest_test::blake3_hex({}); },
       "rebuilt pack does not match the published hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pack, server and install folder for each case keep one case's files and CDN counters
    // out of the next.
    const BuiltPack pack = gapped_pack();
    Server server;
    Install inst;
    Bytes served = pack.bytes;
    // The manifest is copied unchanged for byte-corruption cases, so its digests still describe
    // the pack as built rather than as served.
    Manifest m = pack.manifest;
    c.change(served, m, pack);
    server.publish(served, m);
    auto [ctx, rx] = inst.context(server);
    auto result = update::run(ctx);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreError::Kind::Verification);
    EXPECT_EQ(result.error().text(), c.text);
    // The download and assembly happened; nothing was installed.
    EXPECT_GT(server.cdn.requests(pack.manifest.pack.key), 0u);
    EXPECT_TRUE(std::filesystem::exists(inst / "game.kesp.partial"));
    EXPECT_FALSE(std::filesystem::exists(inst / "game.kesp"));
    EXPECT_FALSE(std::filesystem::exists(inst / "install.json"));
  }
}

// Turns each manifest entry into the reader's index form through update::hashed_entry.
// Dereferencing assumes every built entry carries a well-formed hash.
std::vector<IndexEntry> work_of(const BuiltPack& pack) {
  std::vector<IndexEntry> out;
  for (const auto& e : pack.manifest.entries) out.push_back(*update::hashed_entry(e));
  return out;
}

kest_platform::Digest pack_digest(const BuiltPack& pack) {
  return kest_platform::blake3_of(pack.bytes);
}

// The counter rises by every entry's stored length in the entry pass and again by the full file
// size in the whole-file pass. The expected total is the sum of both.
TEST(VerifyPack, CountsBothPasses) {
  // Seven entries: four threads, each taking items until the list is exhausted.
  kest_test::PackBuilder builder;
  for (std::uint32_t i = 0; i < 7; ++i) {
    const std::string number = std::to_string(i);
    builder.add("e" + number, kest_test::pattern_bytes(1000 + 100 * i, 10 + i));
  }
  const BuiltPack pack = builder.build();
  kest_test::ScratchDir dir;
  pack.write_to(dir / "p");
  std::atomic<std::uint64_t> counter{0};
  ASSERT_TRUE(update::verify_pack(dir / "p", work_of(pack), counter, pack_digest(pack)));
  std::uint64_t entries = 0;
  for (const auto& e : pack.manifest.entries) entries += e.stored_len;
  EXPECT_EQ(counter.load(), entries + pack.bytes.size());
}

TEST(VerifyPack, EmptyListHashesHeaderAndIndex) {
  const BuiltPack pack = kest_test::PackBuilder().build();
  kest_test::ScratchDir dir;
  pack.write_to(dir / "p");
  std::atomic<std::uint64_t> counter{0};
  ASSERT_TRUE(update::verify_pack(dir / "p", {}, counter, pack_digest(pack)));
  // With no entries, only the whole-file pass counts, so this is the byte size of an empty pack.
  EXPECT_EQ(counter.load(), 68u);
}

// Which failures are Verification (the update task then discards the download) and which are
// not (kept for a resume).
TEST(VerifyPack, ErrorKinds) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& file, std::vector<IndexEntry>& work)> change;
    CoreError::Kind kind;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"the file ends inside an entry",
       [](const std::filesystem::path& file, std::vector<IndexEntry>&) {
         // At 2000 bytes the file ends before all of a.bin's 3000 bytes are present, so reading
         // that entry comes up short.
         std::filesystem::resize_file(file, 2000);
       },
       CoreError::Kind::Io, "io: short read"},
      {"the file is missing",
       [](const std::filesystem::path& file, std::vector<IndexEntry>&) {
         std::filesystem::remove(file);
       },
       CoreError::Kind::Io, ""},
      {"an entry's bytes differ",
       [](const std::filesystem::path&, std::vector<IndexEntry>& work) { work[2].blake3[0] ^= 1; },
       CoreError::Kind::Verification,
       "verification failed: c.bin: hash mismatch \u2014 the download was discarded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BuiltPack pack = gapped_pack();
    kest_test::ScratchDir dir;
    pack.write_to(dir / "p");
    auto work = work_of(pack);
    c.change(dir / "p", work);
    std::atomic<std::uint64_t> counter{0};
    // The digest comes from the unmodified pack, so only the case's own change can cause the
    // failure.
    auto result = update::verify_pack(dir / "p", work, counter, pack_digest(pack));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    if (!c.display.empty()) {
      EXPECT_EQ(result.error().display(), c.display);
    }
  }
}

// Every entry bad: one error is reported and the whole-file pass never runs.
TEST(VerifyPack, EntryFailureSkipsTheWholeFilePass) {
  kest_test::PackBuilder builder;
  for (std::uint32_t i = 0; i < 200; ++i) {
    builder.add(fmt::format("e{:03}", i), kest_test::pattern_bytes(4096, 100 + i));
  }
  const BuiltPack pack = builder.build();
  kest_test::ScratchDir dir;
  pack.write_to(dir / "p");
  auto work = work_of(pack);
  for (auto& w : work) w.blake3[0] ^= 1;
  std::atomic<std::uint64_t> counter{0};
  auto result = update::verify_pack(dir / "p", work, counter, pack_digest(pack));
  ASSERT_FALSE(result);
  // Any of the 200 entries may be the one reported, so only the message's ending is fixed.
  EXPECT_THAT(result.error().text(), ::testing::EndsWith(": hash mismatch"));
  EXPECT_EQ(counter.load(), 0u);  // nothing verified, no whole-file pass
}

}  // namespace
