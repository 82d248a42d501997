// The Logs panel's commands and save_settings through the page's bridge.

#include <string>
#include <vector>

#include "kest_launcher_lib/config.hpp"
#include "kest_platform/paths.hpp"
#include "kest_platform/process.hpp"
#include "launcher_fixture.hpp"
#include "support/viewer.hpp"

using namespace app_test;

namespace {

// Keeps only the "name" of each entry, in the order the command listed them.
std::vector<std::string> names(const Json& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry["name"].get<std::string>());
  return out;
}

Json config_json(const std::string& api, const std::string& cdn, const std::string& dir) {
  return {{"api_url", api}, {"cdn_base", cdn}, {"install_dir", dir}};
}

}  // namespace

// 6000 lines of 100 bytes make exactly 600000 bytes. The default tail of 524288 starts at byte
// 75712, inside the line that begins at 75700. That partial line is dropped up to 75800, yet the
// notice counts 75712, the bytes before the cut.
TEST(Logs, ReadLogTails) {
  Launcher launcher;
  // 600000 bytes in lines of 100: longer than the default tail.
  std::string text;
  while (text.size() < 600000) text += std::string(99, 'x') + "\n";
  write_text(launcher.logs_dir / "game-2026-01-01-000000.log", text);
  const Json name = "game-2026-01-01-000000.log";

  // An absent maxBytes and a null one must both give the default tail.
  const std::string absent = result(launcher.call("read_log", {{"name", name}}));
  const std::string null =
      result(launcher.call("read_log", {{"name", name}, {"maxBytes", nullptr}}));
  EXPECT_EQ(absent, null);
  // The last 524288 bytes, their partial first line dropped after the cut notice.
  const std::string notice = "[\xE2\x80\xA6 75712 earlier bytes not shown \xE2\x80\xA6]\n";
  EXPECT_EQ(absent, notice + text.substr(75800)) << absent.substr(0, 80);

  // A limit of 0 gives empty text. A limit above the file's size gives the whole file with no
  // notice.
  EXPECT_EQ(result(launcher.call("read_log", {{"name", name}, {"maxBytes", 0}})), "");
  EXPECT_EQ(result(launcher.call("read_log", {{"name", name}, {"maxBytes", 700000}})), text);
}

TEST(Logs, ReadLogRefusals) {
  Launcher launcher;
  // A file one folder above the logs, so "../secret.txt" would reach it if the name were used as a
  // path.
  write_text(launcher.install_dir / "secret.txt", "not a log");
  write_text(launcher.logs_dir / "launcher.log", "records\n");
  // Names with either separator, a bare "..", and an empty name are all refused before any file is
  // opened.
  for (const std::string bad : {"../secret.txt", "a/b.log", "a\\b.log", "..", ""}) {
    EXPECT_EQ(reply_text(launcher.call("read_log", {{"name", bad}})),
              "error install: not a log name: " + bad);
  }
  // A well-formed name that does not exist fails as an io error with the platform's own not-found
  // text.
  const Reply missing = launcher.call("read_log", {{"name", "game-1999-01-01-000000.log"}});
  EXPECT_EQ(reply_text(missing), "error io: " + kest_test::not_found_text());
}

// All three commands answer from an absent folder without creating it: no logs, the folder's path,
// nothing left after clearing.
TEST(Logs, FolderCommandsOnAFreshInstall) {
  Launcher launcher;
  EXPECT_EQ(result(launcher.call("list_logs")), Json::array());
  EXPECT_EQ(result(launcher.call("logs_dir")), launcher.logs_dir.string());
  EXPECT_EQ(result(launcher.call("clear_logs")), Json::array());
  EXPECT_FALSE(std::filesystem::exists(launcher.logs_dir)) << "asking creates nothing";

  // Opening creates the folder, then starts the system's file viewer on it.
  kest_test::ViewerStandIn viewer;
  EXPECT_EQ(reply_text(launcher.call("open_logs_dir")), "ok null");
  EXPECT_TRUE(std::filesystem::is_directory(launcher.logs_dir));
  EXPECT_EQ(viewer.argument(), kest_platform::utf8_of(launcher.logs_dir));
}

TEST(Logs, OpenLogsDirWithoutAFileViewer) {
  if constexpr (kest_test::ON_WINDOWS) {
    GTEST_SKIP() << "the viewer is the system's explorer, found before PATH: it cannot be missing";
  }
  Launcher launcher;
  // No file viewer can be started here; the folder exists all the same.
  kest_test::ScopedEnv path("PATH", launcher.root.path().string());
  const Reply opened = launcher.call("open_logs_dir");
  EXPECT_FALSE(opened.ok);
  EXPECT_TRUE(
      opened.payload.starts_with(std::string("install: ") + kest_platform::FILE_VIEWER + ": "))
      << opened.payload;
  // The folder is created before the viewer is started, so it stays even though the start failed.
  EXPECT_TRUE(std::filesystem::is_directory(launcher.logs_dir));
}

TEST(Logs, ClearKeepsTheLaunchersOwnLog) {
  Launcher launcher;
  write_text(launcher.logs_dir / "launcher.log", "records\n");
  write_text(launcher.logs_dir / "game-2026-01-01-000000.log", "run\n");
  write_text(launcher.logs_dir / "notes.txt", "not a log\n");
  // notes.txt is not counted, so only launcher.log and the game log are listed.
  EXPECT_EQ(names(result(launcher.call("list_logs"))).size(), 2u);
  // The reply lists what is left; "len" 8 is the size of "records\n".
  const Json left = result(launcher.call("clear_logs"));
  EXPECT_EQ(names(left), std::vector<std::string>{"launcher.log"});
  EXPECT_EQ(left[0]["len"], 8);
  EXPECT_TRUE(std::filesystem::exists(launcher.logs_dir / "notes.txt"));
}

TEST(Settings, SaveReplacesMemoryAndFile) {
  Launcher launcher;
  const auto file = launcher.root / "roaming" / "kestrelune-launcher" / "config.json";
  const auto other = launcher.root / "other install";
  write_text(other / "logs" / "game-2026-02-02-000000.log", "run\n");

  // The reply is the new status. logged_in is false because no token was stored.
  const Json status = result(launcher.call(
      "save_settings", {{"config", config_json("http://a/api/", "http://c", other.string())}}));
  EXPECT_EQ(status["config"], config_json("http://a/api/", "http://c", other.string()));
  EXPECT_EQ(status["logged_in"], false);
  // Two-space indent, keys in this order, no trailing newline; the api_url's trailing slash is
  // kept as given.
  EXPECT_EQ(read_text(file),
            "{\n  \"api_url\": \"http://a/api/\",\n  \"cdn_base\": \"http://c\",\n"
            "  \"install_dir\": " +
                Json(other.string()).dump() + "\n}");
  // The log commands follow the new install folder at once.
  EXPECT_EQ(names(result(launcher.call("list_logs"))),
            std::vector<std::string>{"game-2026-02-02-000000.log"});
  EXPECT_EQ(result(launcher.call("logs_dir")), (other / "logs").string());

  // Unknown keys are not kept; equal values are written all the same.
  write_text(file, "stale");
  // result() fails the test if this save is refused.
  result(launcher.call("save_settings", {{"config",
                                          {{"api_url", "http://a/api/"},
                                           {"cdn_base", "http://c"},
                                           {"install_dir", other.string()},
                                           {"theme", "dark"}}}}));
  EXPECT_EQ(kest_launcher_lib::load_config(),
            (Config{"http://a/api/", "http://c", other.string()}));
  EXPECT_EQ(read_text(file).find("theme"), std::string::npos);
}

TEST(Settings, FailedWriteStillChangesMemory) {
  Launcher launcher;
  // The settings file's name is taken by a folder.
  const auto file = launcher.root / "roaming" / "kestrelune-launcher" / "config.json";
  // A folder at the settings file's path makes the write fail.
  std::filesystem::create_directories(file);
  const Reply reply =
      launcher.call("save_settings", {{"config", config_json("", "", "relative/dir")}});
  EXPECT_EQ(reply_text(reply), "error " + kest_test::write_over_a_folder_text());
  const Json status = result(launcher.call("status"));
  // The new settings are in memory even though the reply is an error.
  EXPECT_EQ(status["config"], config_json("", "", "relative/dir"));
  // The relative folder is joined with "logs" using the platform's separator.
  EXPECT_EQ(result(launcher.call("logs_dir")),
            kest_test::ON_WINDOWS ? "relative/dir\\logs" : "relative/dir/logs");

  // An empty install folder puts the logs in "logs" of the current folder.
  launcher.call("save_settings", {{"config", config_json("", "", "")}});
  EXPECT_EQ(result(launcher.call("logs_dir")), "logs");
}
