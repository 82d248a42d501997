// The Windows kest-launcher.exe as built here, started as a user starts it. The shell has no
// window backend in this build, so no window can be made: the program starts, sets up its log
// and ends as start-up does when it cannot make its window, with the fatal report on standard
// error and exit code 101.
//
// A child cannot be given a roaming folder of the test's own: the program reads the settings
// that this test writes into the user's real roaming folder (the test runner's wine prefix has
// one of its own), and whatever was there before is put back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kest_launcher_lib/config.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/process.hpp"
#include "launcher_fixture.hpp"

using namespace app_test;

namespace {

// "config.json" in the user's roaming folder naming `install_dir`, until the object goes away.
class UserSettings {
 public:
  explicit UserSettings(const std::filesystem::path& install_dir) {
    if (auto bytes = kest_platform::read_file(file_)) saved_.emplace(bytes->begin(), bytes->end());
    write_text(file_, *Config{"http://127.0.0.1:9/api", "http://127.0.0.1:9/cdn", install_dir}
                           .serialize_pretty());
  }
  ~UserSettings() {
    if (saved_) {
      write_text(file_, *saved_);
    } else {
      std::filesystem::remove(file_);
    }
  }
  UserSettings(const UserSettings&) = delete;
  UserSettings& operator=(const UserSettings&) = delete;

 private:
  std::filesystem::path file_ = kest_launcher_lib::config_path();
  std::optional<std::string> saved_;
};

struct Outcome {
  std::optional<std::int32_t> code;
  std::string error_text;
};

Outcome start_launcher(const std::filesystem::path& work) {
  auto err = kest_platform::File::open(work / "stderr.txt", {.append = true, .create = true});
  EXPECT_TRUE(err) << err.error().message();
  if (!err) return {};
  kest_platform::SpawnOptions options;
  options.program = LAUNCHER_PATH;
  options.in = kest_platform::Stdio::null();
  options.out = kest_platform::Stdio::null();
  options.err = kest_platform::Stdio::to(*err);
  auto child = kest_platform::spawn(options);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return {};
  auto code = child->wait();
  EXPECT_TRUE(code) << code.error().message();
  err->close();
  return {code ? *code : std::nullopt, read_text(work / "stderr.txt")};
}

const char* FATAL_END =
    "fatal error in thread 'main' at .*:\\d+: error while running the application: no window "
    "can be made: this build has no window backend\n";

}  // namespace

// One test, so that no two runs share the user's settings file at once.
TEST(LauncherExe, StartsSetsUpItsLogAndEndsWithTheStartUpFailure) {
  kest_test::ScratchDir root("kest-launcher-exe");
  write_text(root / "a-file", "not a folder");
  const struct {
    const char* what;
    std::filesystem::path install;
    std::string error_text;  // a regular expression of the whole text
    bool log_file;
  } cases[] = {
      {"start-up opens the launcher's log in the install folder of the settings", root / "install",
       FATAL_END, true},
      {"an install folder that cannot be created leaves logging on standard error",
       root / "a-file" / "install",
       std::string("could not open the launcher log: io: .+\n") + FATAL_END, false},
  };
  for (const auto& c : cases) {
    UserSettings settings(c.install);
    const Outcome run = start_launcher(root.path());
    EXPECT_EQ(run.code, 101) << c.what;
    EXPECT_THAT(run.error_text, testing::MatchesRegex(c.error_text)) << c.what;
    EXPECT_EQ(std::filesystem::is_regular_file(c.install / "logs" / "launcher.log"), c.log_file)
        << c.what;
    std::filesystem::remove(root / "stderr.txt");
  }
}
