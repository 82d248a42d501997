// Start-up's logging as `prepare` sets it up: where records go, which are written, how they look.
// Each case runs start-up in a child process of its own (the logger is process-wide), with its
// own per-user folder and settings, and then looks at standard error and "launcher.log".

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kest_launcher_core/log.hpp"
#include "kest_launcher_lib/startup.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class StartUpLog : public ::testing::Test {
 protected:
  // Settings whose install folder is `install_dir`, in the per-user folder under `data`.
  void settings(const fs::path& install_dir) {
    fs::create_directories(data_ / "kestrelune-launcher");
    std::ofstream(data_ / "kestrelune-launcher" / "config.json")
        << R"({"api_url":"http://127.0.0.1:9/api","cdn_base":"http://127.0.0.1:9/cdn",)"
        << R"("install_dir":)" << '"' << install_dir.string() << R"("})";
  }

  // In the child: start-up with the given filter (none: the variable unset), then one record
  // of each kind this suite looks for, and a clean end.
  void start_and_log(const char* filter) {
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
    ::setenv("HOME", scratch_.path().c_str(), 1);
    ::unsetenv("KEST_LOG_STYLE");
    if (filter != nullptr) {
      ::setenv("KEST_LOG", filter, 1);
    } else {
      ::unsetenv("KEST_LOG");
    }
    kest_shell::Builder builder = kest_launcher_lib::prepare();
    auto lib = kest_launcher_core::logger("kest_launcher_lib");
    auto update = kest_launcher_core::logger("kest_launcher_core::update");
    lib->info("info from the app");
    lib->debug("debug from the app");
    update->debug("debug from the update");
    lib->warn("first line\nsecond line\nthird line");
    lib->flush();
    update->flush();
    std::fflush(stderr);
    std::_Exit(0);
  }

  fs::path install() const { return scratch_ / "install"; }
  fs::path launcher_log() const { return install() / "logs" / "launcher.log"; }

  kest_test::ScratchDir scratch_{"kest-start-up"};
  fs::path data_ = scratch_ / "data";
};

// The header of a record: "[" UTC time to the second, level, target "]" and one space.
constexpr const char* kHeader = "\\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z ";

TEST_F(StartUpLog, RecordsGoToTheLauncherLogInTheirLayout) {
  settings(install());
  EXPECT_EXIT(start_and_log(nullptr), ::testing::ExitedWithCode(0), "^$");
  const std::string log = read_file(launcher_log());
  const std::string header = kHeader;
  using ::testing::internal::RE;
  EXPECT_TRUE(RE::PartialMatch(
      log, RE("(^|\n)" + header + "INFO kest_launcher_lib\\] info from the app\n" + header +
              "WARN kest_launcher_lib\\] first line\n    second line\n"
              "    third line\n")))
      << log;
  // the filter defaults to info
  EXPECT_EQ(log.find(" DEBUG "), std::string::npos) << log;
}

TEST_F(StartUpLog, DebugRecordsOfEveryTargetAreWrittenWithTheDebugFilter) {
  settings(install());
  EXPECT_EXIT(start_and_log("debug"), ::testing::ExitedWithCode(0), "^$");
  const std::string log = read_file(launcher_log());
  EXPECT_NE(log.find(" DEBUG kest_launcher_lib] debug from the app\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" DEBUG kest_launcher_core::update] debug from the update\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" INFO kest_launcher_lib] info from the app\n"), std::string::npos) << log;
}

TEST_F(StartUpLog, AnInstallFolderThatCannotBeCreatedLeavesRecordsOnStandardError) {
  // A regular file where the install folder's parent should be.
  std::ofstream(scratch_ / "a-file") << "not a folder";
  settings(scratch_ / "a-file" / "install");
  EXPECT_EXIT(start_and_log(nullptr), ::testing::ExitedWithCode(0),
              std::string("^could not open the launcher log: io: [^\n]+\n") + kHeader +
                  "INFO kest_launcher_lib\\] info from the app\n");
  EXPECT_FALSE(fs::exists(scratch_ / "a-file" / "install"));
}

}  // namespace
