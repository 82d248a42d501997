// launch_game and the exit watch with the stand-in game: the game log's exit line, the
// "game://exited" event, the game-running flag, and the failures before the game starts.

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "kest_launcher_core/install.hpp"
#include "kest_launcher_core/testing.hpp"
#include "kest_platform/paths.hpp"
#include "launcher_fixture.hpp"
#include "support/fake_account.hpp"
#include "support/log_capture.hpp"
#include "support/pack_builder.hpp"

using namespace app_test;

namespace {

constexpr std::string_view EXITED = "game://exited";
const char* SESSION = R"({"token":"sess-1","expires_unix":9,"account":7,"username":"pilot"})";

// A signed-in launcher whose install folder holds the stand-in game and a pack.
struct Game {
  kest_test::FakeAccount account;
  Launcher launcher{account.base_url()};

  explicit Game(const std::string& exe = "kestrelune.exe") {
    account.reply("/v1/session", 200, SESSION);
    launcher.store_token("refresh-1");
    std::filesystem::create_directories(launcher.install_dir);
    std::filesystem::copy_file(LAUNCH_CHILD_PATH, launcher.install_dir / exe);
    write_text(launcher.install_dir / "game.kesp", "pack");
  }

  // Launches and waits for the exit event of that launch.
  Json launch_and_wait() {
    const Json name = result(launcher.call("launch_game"));
    if (!name.is_string()) return Json();
    const auto exited = launcher.app().wait_for_event(
        EXITED, [&](const Json& payload) { return payload["log"] == name; });
    EXPECT_TRUE(exited) << "no exit event";
    return exited ? Json::parse(exited->payload) : Json();
  }
};

// Keeps a game that waits for it running until it is released (or the object goes away).
struct Hold {
  kest_test::ScratchDir dir{"kest-app-hold"};
  std::filesystem::path release_file = dir / "release";
  kest_test::ScopedEnv env{"LAUNCH_CHILD_WAIT_FOR", release_file.string()};
  void release() { write_text(release_file, "go"); }
  ~Hold() { release(); }
};

// The bodies of the session requests the account server received.
std::vector<std::string> sessions(const kest_test::FakeAccount& account) {
  std::vector<std::string> out;
  for (const auto& r : account.requests()) {
    if (r.path == "/v1/session") out.push_back(r.body);
  }
  return out;
}

std::vector<std::string> game_logs(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Launch, ExitLinesAndEvents) {
  // The game's time is counted on the test clock: a held game runs while the clock moves on by
  // 61.5 s, the others end with the clock where it was.
  constexpr auto HELD = 61500ms;
  struct Case {
    const char* end;
    bool hold;  // keep the game running while the clock moves on
    std::string how;
    Json code;
  };
  std::vector<Case> cases = {
      {"0", true, "normally", 0},
      {"3", false, "status 3", 3},
  };
  if constexpr (kest_test::ON_WINDOWS) {
    // A crash ends a Windows program with the exception's code, 0xC0000005 here: a negative
    // exit status.
    cases.push_back({"crash", false, "status -1073741819", -1073741819});
  } else {
    cases.push_back({"signal", false, "killed by a signal", nullptr});
  }
  for (const auto& c : cases) {
    Game game;
    kest_test::LogCapture logs;
    kest_test::ScopedEnv end("LAUNCH_CHILD_END", c.end);
    std::optional<Hold> hold;
    if (c.hold) hold.emplace();
    kest_launcher_core::testing::ManualClock clock;
    const Json name = result(game.launcher.call("launch_game"));
    ASSERT_TRUE(name.is_string());
    if (hold) {
      clock.advance(HELD);
      hold->release();
    }
    const auto exited = game.launcher.app().wait_for_event(EXITED);
    ASSERT_TRUE(exited) << c.end;
    const Json payload = Json::parse(exited->payload);
    EXPECT_EQ(payload["code"], c.code) << c.end;
    EXPECT_EQ(payload["log"], name);
    const auto secs = payload["secs"].get<std::uint64_t>();
    EXPECT_EQ(exited->payload, fmt::format(R"({{"code":{},"log":"{}","secs":{}}})", c.code.dump(),
                                           name.get<std::string>(), secs));
    EXPECT_EQ(secs, c.hold ? 61u : 0u) << "whole seconds of the game's run";

    // The flag is already clear when the event arrives.
    EXPECT_EQ(result(game.launcher.call("status"))["game_running"], false) << c.end;

    const std::string text = read_text(game.launcher.logs_dir / name.get<std::string>());
    EXPECT_TRUE(
        text.starts_with("=== Orvo \xC2\xB7 build unknown \xC2\xB7 windows-x86_64 \xC2\xB7 "))
        << text;
    const std::string command = (game.launcher.install_dir / "kestrelune.exe").string() +
                                " --pack " + (game.launcher.install_dir / "game.kesp").string();
    EXPECT_NE(text.find("===\n" + command + "\n=== output follows ===\nargc=3\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("KEST_SESSION=set\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("to stderr\n=== exited: " + c.how + " after " +
                               std::to_string(secs) + "s ===\n"))
        << text;

    const std::string code_text =
        c.code.is_null() ? "None" : "Some(" + std::to_string(c.code.get<int>()) + ")";
    EXPECT_EQ(logs.messages(spdlog::level::info, "kest_launcher_lib"),
              std::vector<std::string>{"game exited (" + code_text + ") after " +
                                       std::to_string(secs) + "s; log " + name.get<std::string>()});
    EXPECT_EQ(sessions(game.account), std::vector<std::string>{R"({"refresh_token":"refresh-1"})"});
  }
}

TEST(Launch, ExitEventTextByteForByte) {
  const struct {
    kest_launcher_lib::GameExit exit;
    std::string_view json;
  } cases[] = {
      {{0, "game-a.log", 5}, R"({"code":0,"log":"game-a.log","secs":5})"},
      {{std::nullopt, "g.log", 0}, R"({"code":null,"log":"g.log","secs":0})"},
      {{-1073741819, "g.log", 18446744073709551615u},
       R"({"code":-1073741819,"log":"g.log","secs":18446744073709551615})"},
      // Quote, backslash and control characters escaped; other text as UTF-8; bytes that are not
      // UTF-8 as U+FFFD, one per bad sequence.
      {{1, "a\"b\\c\x01\x7F\n.log", 1},
       R"({"code":1,"log":"a\"b\\c\u0001)"
       "\x7F"
       R"(\n.log","secs":1})"},
      {{1, "p\xC3\xA9-\xE2\x82-\xFF.log", 1},
       "{\"code\":1,\"log\":\"p\xC3\xA9-\xEF\xBF\xBD-\xEF\xBF\xBD.log\",\"secs\":1}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kest_launcher_lib::game_exit_json(c.exit), c.json);
  }
}

TEST(Launch, ExecutableAndBuildFromTheInstallRecord) {
  Game game("kest game.exe");
  auto pack = kest_test::PackBuilder().build_name("b9").add("assets/a", "a").build();
  pack.manifest.binaries["windows-x86_64"] = kest_test::binary_info(
      "bin/x.zst", kest_test::bytes_of("z"), kest_test::bytes_of("r"), "kest game.exe");
  ASSERT_TRUE(kest_launcher_core::install::save_state(game.launcher.install_dir,
                                                      {"b9", std::nullopt, pack.manifest}));
  const Json exited = game.launch_and_wait();
  EXPECT_EQ(exited["code"], 0);
  const std::string text = read_text(game.launcher.logs_dir / exited["log"].get<std::string>());
  EXPECT_TRUE(text.starts_with("=== Orvo \xC2\xB7 build b9 \xC2\xB7")) << text;
  EXPECT_NE(
      text.find("===\n" + kest_platform::utf8_of(game.launcher.install_dir / "kest game.exe") +
                " --pack "),
      std::string::npos)
      << text;
}

TEST(Launch, BrokenInstallRecordCountsAsAbsentBothTimes) {
  Game game;
  write_text(game.launcher.install_dir / "install.json", "{\"build\":");
  kest_test::LogCapture logs;
  const Json exited = game.launch_and_wait();
  EXPECT_EQ(exited["code"], 0);
  const std::string text = read_text(game.launcher.logs_dir / exited["log"].get<std::string>());
  EXPECT_TRUE(text.starts_with("=== Orvo \xC2\xB7 build unknown \xC2\xB7")) << text;
  EXPECT_EQ(logs.messages(spdlog::level::warn).size(), 2u);
}

TEST(Launch, FailuresBeforeTheGameStarts) {
  {
    // Signed out: no request, no log.
    Game game;
    std::filesystem::remove(game.launcher.token_path);
    EXPECT_EQ(reply_text(game.launcher.call("launch_game")), "error not logged in");
    EXPECT_TRUE(game.account.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(game.launcher.logs_dir));
    EXPECT_FALSE(game.launcher.state().game_running.load());
  }
  {
    // The session is asked for first; then the missing executable stops the launch.
    Game game;
    std::filesystem::remove(game.launcher.install_dir / "kestrelune.exe");
    EXPECT_EQ(reply_text(game.launcher.call("launch_game")),
              "error install: " + (game.launcher.install_dir / "kestrelune.exe").string() +
                  " is not installed \xE2\x80\x94 update first");
    ASSERT_EQ(game.account.requests().size(), 1u);
    EXPECT_EQ(game.account.requests()[0].path, "/v1/session");
    EXPECT_FALSE(std::filesystem::exists(game.launcher.logs_dir));
    EXPECT_FALSE(game.launcher.state().game_running.load());
  }
  {
    Game game;
    game.account.reply("/v1/session", 401, R"({"message":"expired"})");
    EXPECT_EQ(reply_text(game.launcher.call("launch_game")), "error the API said no: 401 expired");
    EXPECT_FALSE(game.launcher.state().game_running.load());
    // The flag was released: the next launch goes through.
    game.account.reply("/v1/session", 200, SESSION);
    EXPECT_EQ(game.launch_and_wait()["code"], 0);
  }
}

TEST(Launch, OneGameAtATime) {
  Game game;
  Hold hold;
  const Json name = result(game.launcher.call("launch_game"));
  ASSERT_TRUE(name.is_string());
  EXPECT_EQ(reply_text(game.launcher.call("launch_game")), "error the game is already running");
  EXPECT_EQ(reply_text(game.launcher.call("start_update")), "error close the game before updating");
  EXPECT_EQ(result(game.launcher.call("status"))["game_running"], true);
  EXPECT_EQ(sessions(game.account).size(), 1u) << "the refused launch asked for nothing";

  hold.release();
  ASSERT_TRUE(game.launcher.app().wait_for_event(EXITED));
  EXPECT_FALSE(game.launcher.state().game_running.load());
}

TEST(Launch, KeepsTheNewestTwentyGameLogs) {
  Game game;
  std::filesystem::create_directories(game.launcher.logs_dir);
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::vector<std::string> names;
  for (int i = 0; i < 25; ++i) {
    const std::string name = fmt::format("game-2020-01-01-0000{:02}.log", i);
    write_text(game.launcher.logs_dir / name, "old run\n");
    std::filesystem::last_write_time(game.launcher.logs_dir / name, old + std::chrono::minutes(i));
    names.push_back(name);
  }
  write_text(game.launcher.logs_dir / "launcher.log", "records\n");
  const Json exited = game.launch_and_wait();

  std::vector<std::string> expected(names.begin() + 6, names.end());  // the 19 newest old ones
  expected.push_back(exited["log"].get<std::string>());
  expected.push_back("launcher.log");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(game_logs(game.launcher.logs_dir), expected);
}

TEST(Launch, LogDeletedWhileTheGameRuns) {
  Game game;
  Hold hold;
  const Json name = result(game.launcher.call("launch_game"));
  ASSERT_TRUE(name.is_string());
  const auto path = game.launcher.logs_dir / name.get<std::string>();
  ASSERT_TRUE(std::filesystem::remove(path));
  hold.release();
  const auto exited = game.launcher.app().wait_for_event(EXITED);
  ASSERT_TRUE(exited);
  EXPECT_EQ(Json::parse(exited->payload)["log"], name);
  EXPECT_FALSE(std::filesystem::exists(path)) << "the exit line creates no new file";
}

// The exit line is written as every log line is: neither through a logs folder that became a
// link while the game ran nor through a log that did.
TEST(Launch, ExitLineNotWrittenThroughALinkPlantedWhileTheGameRuns) {
  const struct {
    const char* what;
    bool folder;  // "logs" becomes a link to another folder; else the log becomes a link
  } cases[] = {{"the logs folder", true}, {"the log", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.folder && kest_test::ON_WINDOWS) continue;  // (see make_folder_link)
    Game game;
    Hold hold;
    const Json name = result(game.launcher.call("launch_game"));
    ASSERT_TRUE(name.is_string());
    const auto& logs_dir = game.launcher.logs_dir;
    const auto elsewhere = game.launcher.root / "elsewhere";
    write_text(elsewhere / name.get<std::string>(), "theirs\n");
    if (c.folder) {
      std::filesystem::rename(logs_dir, game.launcher.root / "moved");
      ASSERT_TRUE(kest_test::make_folder_link(elsewhere, logs_dir));
    } else {
      std::filesystem::remove(logs_dir / name.get<std::string>());
      std::filesystem::create_symlink(elsewhere / name.get<std::string>(),
                                      logs_dir / name.get<std::string>());
    }
    hold.release();
    const auto exited = game.launcher.app().wait_for_event(EXITED);
    ASSERT_TRUE(exited);
    EXPECT_EQ(Json::parse(exited->payload)["log"], name);
    EXPECT_EQ(read_text(elsewhere / name.get<std::string>()), "theirs\n");
  }
}
