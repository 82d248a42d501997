// The update check: counts of what an update would fetch and reuse, and its JSON form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update_test_support.hpp"

namespace {

using namespace update_test;
using core::CoreError;
using update::UpdateCheck;

// The three entries total 1000 + 2000 + 3000 = 6000 bytes, the fetch_bytes expected against an
// empty install.
const std::vector<Spec> SPECS = {
    {"a.bin", 1000, 1, 0}, {"b.bin", 2000, 2, 0}, {"c.bin", 3000, 3, 0}};

TEST(UpdateCheck, AgainstTheInstall) {
  const BuiltPack pack = make_pack("3", SPECS);
  struct Case {
    const char* name;
    std::function<void(Install&)> prepare;
    UpdateCheck want;
  };
  const std::vector<Case> cases = {
      {"no install.json", [](Install&) {}, {std::nullopt, "latest-3", 3, 6000, 0, 0, 1}},
      {"an unreadable install.json",
       [](Install& i) { write_bytes(i / "install.json", kest_test::bytes_of("{}")); },
       {std::nullopt, "latest-3", 3, 6000, 0, 0, 1}},
      {"the same build installed",
       [&](Install& i) {
         // Saving the same manifest as installed makes all three entries reused: 3 entries, 6000
         // bytes, no range requests.
         ASSERT_TRUE(install::save_state(i.dir, {"3", "2", pack.manifest}));
       },
       {"3", "latest-3", 0, 0, 3, 6000, 0}},
      // The pack file is not looked at (no game.kesp exists here at all).
      {"an older build with one changed entry",
       [&](Install& i) {
         Manifest old = pack.manifest;
         old.build = "2";
         // Only b.bin differs from the new build, so it alone is fetched (1 entry, 2000 bytes, one
         // range), a and c are reused (2 entries, 4000 bytes), and z.bin appears in neither count.
         old.entries[1].blake3 = kest_test::blake3_hex({});
         old.entries.push_back({"z.bin", 64, 1, 1, 0, kest_test::blake3_hex({})});
         ASSERT_TRUE(install::save_state(i.dir, {"2", std::nullopt, old}));
       },
       {"2", "latest-3", 1, 2000, 2, 4000, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    Install inst;
    std::filesystem::create_directories(inst.dir);
    server.publish(pack, "latest-3");
    c.prepare(inst);
    // Records whether the folder was empty, so the check below shows update::check wrote no files.
    const auto before =
        std::filesystem::directory_iterator(inst.dir) == std::filesystem::directory_iterator();
    auto [ctx, rx] = inst.context(server);
    auto got = update::check(ctx);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.want);
    // The check requests nothing from the pack object itself.
    EXPECT_EQ(server.cdn.requests(pack.manifest.pack.key), 0u);
    // Only the variant is compared: the last progress published is Checking.
    EXPECT_EQ(rx.borrow().index(), core::Progress(core::progress::Checking{}).index());
    EXPECT_EQ(
        std::filesystem::directory_iterator(inst.dir) == std::filesystem::directory_iterator(),
        before);  // nothing written
  }
}

// The check counts ranges as the engine plans them.
TEST(UpdateCheck, CoalescingBoundaries) {
  struct Case {
    const char* name;
    std::vector<Spec> specs;
    std::uint64_t ranges;
  };
  const std::vector<Case> cases = {
      {"a gap of exactly 131072 bytes is bridged", {{"a", 100, 1, 0}, {"b", 50, 2, 131072}}, 1},
      {"a gap of 131073 bytes is not", {{"a", 100, 1, 0}, {"b", 50, 2, 131073}}, 2},
      {"a merged range of exactly 8388608 bytes", {{"a", 8388608 - 8, 1, 0}, {"b", 8, 2, 0}}, 1},
      {"one byte more", {{"a", 8388608 - 8, 1, 0}, {"b", 9, 2, 0}}, 2},
      {"an entry larger than 8388608 bytes stands alone",
       {{"a", 100, 1, 0}, {"b", 8388609, 2, 0}, {"c", 100, 3, 0}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    Install inst;
    const BuiltPack pack = make_pack("1", c.specs);
    server.publish(pack);
    auto [ctx, rx] = inst.context(server);
    auto got = update::check(ctx);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->range_requests, c.ranges);
    // The install is empty, so every entry is to be fetched.
    EXPECT_EQ(got->fetch_entries, c.specs.size());
  }
}

TEST(UpdateCheck, FailuresOfTheCdn) {
  Server server;
  Install inst;
  // latest.json names a manifest object that the fake CDN does not hold.
  server.cdn.put("latest.json", R"({"build":"4","manifest":"manifests/missing.json"})");
  auto [ctx, rx] = inst.context(server);
  auto got = update::check(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Network);
  // The manifest was asked for three times before the Network error.
  EXPECT_EQ(server.cdn.requests("manifests/missing.json"), 3u);

  // Now present but not JSON, it fails as Verification instead.
  server.cdn.put("manifests/missing.json", "not json");
  got = update::check(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Verification);
  // A failed check never created the install folder.
  EXPECT_FALSE(std::filesystem::exists(inst.dir));
}

TEST(UpdateCheck, JsonForm) {
  // The fields follow the aggregate's order: installed, latest, fetch_entries, fetch_bytes,
  // reuse_entries, reuse_bytes, range_requests; an empty installed becomes null.
  EXPECT_EQ(update::update_check_json({std::nullopt, "b7", 3, 6000, 0, 0, 1}),
            R"({"installed":null,"latest":"b7","fetch_entries":3,"fetch_bytes":6000,)"
            R"("reuse_entries":0,"reuse_bytes":0,"range_requests":1})");
  EXPECT_EQ(update::update_check_json({"b6", "b7", 1, 2, 3, 4, 5}),
            R"({"installed":"b6","latest":"b7","fetch_entries":1,"fetch_bytes":2,)"
            R"("reuse_entries":3,"reuse_bytes":4,"range_requests":5})");
}

}  // namespace
