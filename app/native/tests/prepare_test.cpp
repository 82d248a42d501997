// Start-up up to the shell: the logger's filter, layout and target, and a builder that answers
// the page's commands. Each test runs in a process of its own (the logger is process-wide).

#include "kest_launcher_lib/prepare.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "kest_launcher_core/launch.hpp"
#include "kest_launcher_core/logger.hpp"
#include "kest_launcher_lib/logging.hpp"
#include "kest_shell/testing.hpp"
#include "launcher_fixture.hpp"

using namespace app_test;
using kest_launcher_lib::logging::Filter;
using spdlog::level::level_enum;

namespace {

// A roaming folder whose settings name an install folder of the test's own.
struct Settings {
  // root must be declared first: roaming and install are built from it in declaration order.
  kest_test::ScratchDir root{"kest-app-start"};
  kest_test::ScopedRoaming roaming{root / "roaming"};
  std::filesystem::path install = root / "install";

  explicit Settings(const std::filesystem::path& install_dir = {}) {
    // An empty argument means the test's own install folder. launcher_log still reads from that
    // folder either way.
    const auto dir = install_dir.empty() ? install : install_dir;
    write_text(root / "roaming" / "kestrelune-launcher" / "config.json",
               Json({{"api_url", "http://127.0.0.1:9/api"},
                     {"cdn_base", "http://127.0.0.1:9/cdn"},
                     {"install_dir", dir.string()}})
                   .dump());
  }
  std::string launcher_log() const { return read_text(install / "logs" / "launcher.log"); }
};

// Three records at different levels and targets: a debug, a two-line info, and a warning from a
// core sub-target. Each test then checks which of them reached its output.
void log_samples() {
  kest_launcher_core::logger("kest_launcher_lib")->debug("a debug record");
  kest_launcher_core::logger("kest_launcher_lib")->info("first line\nsecond line");
  kest_launcher_core::logger("kest_launcher_core::update")->warn("a core warning");
}

}  // namespace

// A bare level sets the default, and target=level overrides it for that target and its "::"
// children, but not for a name that merely starts the same ("corex"). The more specific directive
// wins. A bare target enables every level. With no bare level, other targets pass only errors.
// Case and spaces are ignored; "off" silences all, and a bogus level drops its item.
TEST(Logging, FilterItems) {
  const struct {
    const char* items;
    const char* target;
    level_enum level;
    bool enabled;
  } cases[] = {
      {"info", "kest_launcher_lib", level_enum::info, true},
      {"info", "kest_launcher_lib", level_enum::debug, false},
      {"debug", "anything", level_enum::debug, true},
      {"warn,kest_launcher_core=debug", "kest_launcher_core::update", level_enum::debug, true},
      {"warn,kest_launcher_core=debug", "kest_launcher_corex", level_enum::info, false},
      {"warn,kest_launcher_core=debug", "kest_launcher_lib", level_enum::info, false},
      {"kest_launcher_core=trace,kest_launcher_core::remote=error", "kest_launcher_core::remote",
       level_enum::warn, false},
      {"kest_launcher_core", "kest_launcher_core", level_enum::trace, true},
      {"kest_launcher_core=debug", "kest_launcher_lib", level_enum::err, true},
      {"kest_launcher_core=debug", "kest_launcher_lib", level_enum::warn, false},
      {"off", "kest_launcher_lib", level_enum::critical, false},
      {" Info , x=bogus", "kest_launcher_lib", level_enum::info, true},
      {"x=bogus", "x", level_enum::warn, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.items).enabled(c.target, c.level), c.enabled)
        << c.items << " / " << c.target << " / " << static_cast<int>(c.level);
  }
}

TEST(Logging, RecordLayout) {
  // 7900 ms is 7.9 s, and the layout prints 07: seconds are cut, not rounded.
  const auto when = std::chrono::sys_days{std::chrono::March / 9 / 2026} + std::chrono::hours(14) +
                    std::chrono::minutes(5) + std::chrono::milliseconds(7900);
  // Each continuation line is indented by four spaces and the record ends with a newline.
  EXPECT_EQ(kest_launcher_lib::logging::format_record(when, level_enum::info, "kest_launcher_lib",
                                                      "one\ntwo", false),
            "[2026-03-09T14:05:07Z INFO kest_launcher_lib] one\n    two\n");
  // With colour on, only the level word is wrapped in the escape codes, red for ERROR.
  EXPECT_EQ(kest_launcher_lib::logging::format_record(when, level_enum::err, "t", "x", true),
            "[2026-03-09T14:05:07Z \x1b[31mERROR\x1b[0m t] x\n");
}

TEST(Prepare, DefaultFilterWritesInfoToTheLauncherLog) {
  Settings settings;
  // An unset filter variable means the default filter, which passes info and drops debug.
  kest_test::ScopedEnv filter(kest_launcher_core::LOG_FILTER_VAR, std::nullopt);
  kest_test::ScopedEnv style("KEST_LOG_STYLE", "always");  // a file is coloured only when asked
  // prepare's builder is served by a headless app, so the dispatcher can be called as the page
  // would call it.
  kest_shell::testing::HeadlessApp app(kest_launcher_lib::prepare());
  log_samples();
  const std::string text = settings.launcher_log();
  EXPECT_EQ(text.find("a debug record"), std::string::npos) << text;
  const std::regex record(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \x1b\[32mINFO\x1b\[0m kest_launcher_lib\] )"
      R"(first line\n    second line\n)");
  EXPECT_TRUE(std::regex_search(text, record)) << text;
  EXPECT_NE(text.find("WARN\x1b[0m kest_launcher_core::update] a core warning\n"),
            std::string::npos)
      << text;

  // The builder carries the state and the dispatcher.
  const Json status = result(app.call("status"));
  // The state was loaded from the settings file this test wrote.
  EXPECT_EQ(status["config"]["install_dir"], settings.install.string());
  // An unknown command gets a reply naming it.
  EXPECT_EQ(reply_text(app.call("nope")), "error command nope not found");
}

TEST(Prepare, DebugFilterWritesDebugRecords) {
  Settings settings;
  kest_test::ScopedEnv filter(kest_launcher_core::LOG_FILTER_VAR, "debug");
  // With the style variable unset, a file gets no colour codes.
  kest_test::ScopedEnv style("KEST_LOG_STYLE", std::nullopt);
  auto builder = kest_launcher_lib::prepare();
  log_samples();
  const std::string text = settings.launcher_log();
  EXPECT_NE(text.find(" DEBUG kest_launcher_lib] a debug record\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "a file is not a terminal";
}

TEST(Prepare, UnopenableLogGoesToStandardError) {
  kest_test::ScratchDir blocked{"kest-app-blocked"};
  write_text(blocked / "file", "a file, not a folder");
  // The install folder sits under a regular file, so its logs folder cannot be created.
  Settings settings(blocked / "file" / "install");
  kest_test::ScopedEnv filter(kest_launcher_core::LOG_FILTER_VAR, std::nullopt);
  kest_test::ScopedEnv style("KEST_LOG_STYLE", "never");
  ::testing::internal::CaptureStderr();
  auto builder = kest_launcher_lib::prepare();
  log_samples();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with(std::string("could not open the launcher log: io: ") +
                              kest_test::NOT_A_DIRECTORY + "\n"))
      << err;
  // After the notice the records go to standard error in the same layout; "never" keeps out
  // colour.
  EXPECT_NE(err.find(" INFO kest_launcher_lib] first line\n    second line\n"), std::string::npos)
      << err;
}
