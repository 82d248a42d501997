// Pipes and links planted as the install's records and pack (Linux: Windows has neither by name).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "../update_test_support.hpp"

namespace {

using namespace update_test;

const std::vector<Spec> SPECS = {{"assets/a.bin", 4000, 1, 0}, {"assets/b.bin", 6000, 2, 0}};

}  // namespace

namespace {

// Special files planted as the install's records or pack: each reads as none, without a wait or
// a read without end, and the update goes on and leaves a regular file (or nothing) there.
TEST(UpdatePlanted, SpecialFilesAsRecordsReadAsNone) {
  enum class Kind { Pipe, LinkToZero, LinkToRecord };
  struct Case {
    const char* at;
    Kind kind;
  };
  const Case cases[] = {
      {"install.json", Kind::Pipe},
      {"partial.json", Kind::Pipe},
      {"game.kesp", Kind::Pipe},
      {"install.json", Kind::LinkToZero},
      {"partial.json", Kind::LinkToZero},
      {"install.json", Kind::LinkToRecord},
      {"partial.json", Kind::LinkToRecord},
  };
  const BuiltPack pack = make_pack("5", SPECS);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.at) + " as " +
                 (c.kind == Kind::Pipe         ? "a pipe"
                  : c.kind == Kind::LinkToZero ? "a link to /dev/zero"
                                               : "a link to a valid record elsewhere"));
    Server server;
    Install inst;
    server.publish(pack);
    std::filesystem::create_directories(inst.dir);
    const std::filesystem::path planted = inst / c.at;
    if (c.kind == Kind::Pipe) {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    } else if (c.kind == Kind::LinkToZero) {
      std::filesystem::create_symlink("/dev/zero", planted);
    } else {
      // A record that would be read if the link were followed.
      const std::filesystem::path elsewhere = inst.root / "elsewhere";
      ASSERT_TRUE(install::save_state(elsewhere, {"5", std::nullopt, pack.manifest}));
      ASSERT_TRUE(install::save_partial(elsewhere, {"5", {0}, {131072, 8388608, 2}}));
      std::filesystem::create_symlink(elsewhere / c.at, planted);
    }
    // A reader blocked on the pipe fails the case; opening the pipe's other end lets it end.
    auto done = std::async(std::launch::async, [&] {
      EXPECT_EQ(install::load_state(inst.dir), std::nullopt);
      EXPECT_EQ(install::load_partial(inst.dir), std::nullopt);
      auto [ctx, rx] = inst.context(server);
      auto result = update::run(ctx);
      ASSERT_TRUE(result) << result.error().display();
    });
    if (done.wait_for(60s) != std::future_status::ready) {  // hang guard
      ADD_FAILURE() << "blocked on the planted " << c.at;
      // Each open of the other end releases one blocked reader, until none is left.
      while (done.wait_for(100ms) != std::future_status::ready) {
        const int fd = ::open(planted.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    }
    done.get();
    const auto type = std::filesystem::symlink_status(planted).type();
    EXPECT_TRUE(type == std::filesystem::file_type::regular ||
                type == std::filesystem::file_type::not_found);
    EXPECT_EQ(read_bytes(inst / "game.kesp"), pack.bytes);
    EXPECT_EQ(install::load_state(inst.dir)->build, "5");
  }
}

}  // namespace
