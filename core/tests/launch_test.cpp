/*
 * Tests launch preparation and starting the game. launch_spec checks the install folder for the
 * executable and game.kesp, and returns a LaunchSpec holding the absolute program path, the --pack
 * argument and the variables to add. command_line renders that spec for the log header. spawn_game
 * starts it with output going to an open File and returns a child whose wait gives the exit code,
 * or nullopt after a signal. The child program copied from LAUNCH_CHILD_PATH prints what it
 * received and ends as LAUNCH_CHILD_END says, which is how these tests see what the launch
 * delivered.
 */
#include "kest_launcher_core/launch.hpp"

#include <gtest/gtest.h>

#include "kest_launcher_core/logs_folder.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/system.hpp"

using kest_launcher_core::command_line;
using kest_launcher_core::CoreError;
using kest_launcher_core::launch_spec;
using kest_launcher_core::LaunchSpec;
using kest_launcher_core::spawn_game;
using kest_test::ScopedEnv;
using kest_test::ScratchDir;
using Envs = std::vector<std::pair<std::string, std::string>>;

namespace {

// Writes the bytes of text through the platform file layer; a failed write fails the current test.
void write_text(const std::filesystem::path& path, std::string_view text) {
  ASSERT_TRUE(kest_platform::write_file(
      path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

// A file that cannot be read gives the marker text <unreadable>, so a comparison then fails with
// readable output.
std::string read_text(const std::filesystem::path& path) {
  auto bytes = kest_platform::read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

// An install folder with spaces in its path, holding the stand-in game and a pack.
struct Install {
  // Members initialise in declaration order, so the scratch root exists before dir is built from
  // it.
  ScratchDir root{"kest-launch"};
  std::filesystem::path dir = root / "Program Files" / "kestrelune install";
  // The program's own name contains a space, as do both folder levels.
  const char* exe = "kest game.exe";
  Install() {
    std::filesystem::create_directories(dir);
    // The child program is copied in under the executable's name; the pack needs only to be a
    // file, not a folder, for launch_spec to accept it.
    std::filesystem::copy_file(LAUNCH_CHILD_PATH, dir / exe);
    write_text(dir / "game.kesp", "pack");
  }
};

}  // namespace

TEST(LaunchSpec, RefusesWhatCannotBeStarted) {
  ScratchDir dir;
  const auto install = dir / "inst";
  std::filesystem::create_directories(install);
  // The expected messages embed the full executable path.
  const auto exe_path = (install / "kestrelune.exe").string();

  // Neither the executable nor the pack: the executable's message wins.
  auto none = launch_spec(install, "kestrelune.exe", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), CoreError::Kind::Install);
  EXPECT_EQ(none.error().display(),
            "install: " + exe_path + " is not installed \xE2\x80\x94 update first");

  // A folder named like the executable does not count either.
  std::filesystem::create_directory(install / "kestrelune.exe");
  write_text(install / "game.kesp", "pack");
  auto folder = launch_spec(install, "kestrelune.exe", std::nullopt);
  ASSERT_FALSE(folder);
  // text() is the message without the kind prefix that display() adds.
  EXPECT_EQ(folder.error().text(), exe_path + " is not installed \xE2\x80\x94 update first");

  // The executable without a pack; a folder named game.kesp is no pack.
  std::filesystem::remove(install / "kestrelune.exe");
  write_text(install / "kestrelune.exe", "exe");
  std::filesystem::remove(install / "game.kesp");
  std::filesystem::create_directory(install / "game.kesp");
  auto no_pack = launch_spec(install, "kestrelune.exe", std::nullopt);
  ASSERT_FALSE(no_pack);
  EXPECT_EQ(no_pack.error().display(), "install: no game.kesp in the install");
}

TEST(LaunchSpec, ArgumentsAndVariables) {
  Install install;
  // KEST_LOG=info is added only when the launcher has no KEST_LOG at all; a set value, even an
  // empty one, adds nothing because the child inherits it. KEST_SESSION is added exactly when
  // there is a token.
  const struct {
    const char* what;
    std::optional<std::string> filter;  // the launcher's own KEST_LOG
    std::optional<std::string> token;
    Envs envs;
  } cases[] = {
      {"filter unset, token",
       std::nullopt,
       "sess",
       {{"KEST_SESSION", "sess"}, {"KEST_LOG", "info"}}},
      {"filter set, token", "debug", "sess", {{"KEST_SESSION", "sess"}}},
      {"filter set to empty, token", "", "sess", {{"KEST_SESSION", "sess"}}},
      {"filter unset, no token", std::nullopt, std::nullopt, {{"KEST_LOG", "info"}}},
      {"filter set, no token", "warn", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Windows' C library drops a variable set to the empty text.
    if (kest_test::ON_WINDOWS && c.filter && c.filter->empty()) continue;
    ScopedEnv filter("KEST_LOG", c.filter);
    auto spec = launch_spec(install.dir, install.exe, c.token);
    ASSERT_TRUE(spec) << c.what << ": " << spec.error().display();
    EXPECT_EQ(spec->program, install.dir / install.exe) << c.what;
    // The arguments are the same in every case: --pack, then the pack's path as a single argument
    // despite its spaces.
    EXPECT_EQ(spec->args,
              (std::vector<std::string>{"--pack", (install.dir / "game.kesp").string()}));
    EXPECT_EQ(spec->envs, c.envs) << c.what;
  }
}

TEST(LaunchSpec, RelativeInstallFolderNamesThePackFromAnywhere) {
  Install install;
  const auto cwd = std::filesystem::current_path();
  // The working directory is restored before any assertion, so a failed one cannot leave the
  // process inside the install's parent folder.
  std::filesystem::current_path(install.dir.parent_path());
  auto spec = launch_spec("kestrelune install", install.exe, std::nullopt);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(spec) << spec.error().display();
  EXPECT_TRUE(spec->program.is_absolute());
  // The pack argument is the absolute path, so the game finds it whatever folder it starts in.
  EXPECT_EQ(spec->args[1], (install.dir / "game.kesp").string());
}

TEST(CommandLine, UnquotedPathsAndNoVariables) {
  LaunchSpec spec{"/opt/My Games/k.exe",
                  {"--pack", "/opt/My Games/game.kesp"},
                  {{"KEST_SESSION", "secret-token"}}};
  // Program and arguments are joined with single spaces and no quoting, and variables are left
  // out, so the session token never appears in the line.
  EXPECT_EQ(command_line(spec), "/opt/My Games/k.exe --pack /opt/My Games/game.kesp");
}

TEST(SpawnGame, OutputGoesToTheLogAndArgumentsStayWhole) {
  Install install;
  ScopedEnv filter("KEST_LOG", std::nullopt);
  auto spec = launch_spec(install.dir, install.exe, std::string("session-token"));
  ASSERT_TRUE(spec);
  const auto logs_dir = install.dir / "logs";
  auto log = kest_launcher_core::logs::create_game_log(logs_dir, std::string("b1"));
  ASSERT_TRUE(log);
  // The header is command_line plus a separator; the child's output is appended after it in the
  // same file.
  const std::string header = command_line(*spec) + "\n=== output follows ===\n";
  ASSERT_TRUE(
      log->file.write_all({reinterpret_cast<const std::uint8_t*>(header.data()), header.size()}));

  // The child's stdout and stderr both go to the log file passed by pointer.
  auto child = spawn_game(*spec, &log->file);
  ASSERT_TRUE(child) << child.error().display();
  log->file.close();  // the game holds its own duplicates
  auto code = child->wait();
  ASSERT_TRUE(code);
  // wait gives an optional exit code inside its result; here the child exited normally with 0.
  EXPECT_EQ(*code, std::optional<std::int32_t>(0));

  const std::string text = read_text(logs_dir / log->name);
  // argc=3 counts the program and the two pack arguments, so the spaced path arrived whole.
  // KEST_LOG=info is the value launch_spec added, since the launcher's own was cleared. stdin=eof
  // shows the child gets no input. The stderr line comes last because the child flushes stdout
  // first.
  const std::string expected_output =
      "argc=3\n"
      "arg[1]=--pack\n"
      "arg[2]=" +
      (install.dir / "game.kesp").string() +
      "\n"
      "cwd=" +
      install.dir.string() +
      "\n"
      "KEST_SESSION=set\n"
      "KEST_LOG=info\n"
      "stdin=eof\n"
      "to stderr\n";
  EXPECT_TRUE(text.ends_with(header + expected_output)) << text;
  // The file begins with the banner line that create_game_log writes, carrying the build name
  // passed to it.
  EXPECT_TRUE(text.starts_with("=== Orvo \xC2\xB7 build b1 \xC2\xB7 windows-x86_64 \xC2\xB7 "));
}

TEST(SpawnGame, ExitCodesAndSignals) {
  Install install;
  struct Case {
    const char* end;
    std::optional<std::int32_t> code;
  };
  // Exit codes up to 255 pass through unchanged on both systems.
  std::vector<Case> cases = {{"0", 0}, {"7", 7}, {"255", 255}};
  if constexpr (kest_test::ON_WINDOWS) {
    cases.push_back({"-2", -2});  // exit codes are signed 32-bit numbers
  } else {
    // A process ended by a signal has no exit code, so wait yields nullopt.
    cases.push_back({"signal", std::nullopt});
  }
  for (const auto& c : cases) {
    auto spec = launch_spec(install.dir, install.exe, std::nullopt);
    ASSERT_TRUE(spec);
    // Appended to the spec's own variables, telling the child how to end.
    spec->envs.emplace_back("LAUNCH_CHILD_END", c.end);
    // Every case appends to the same out.txt; only the exit code is checked here.
    auto out =
        kest_platform::File::open(install.root / "out.txt", {.append = true, .create = true});
    ASSERT_TRUE(out);
    auto child = spawn_game(*spec, &*out);
    ASSERT_TRUE(child) << c.end;
    auto code = child->wait();
    ASSERT_TRUE(code) << c.end;
    EXPECT_EQ(*code, c.code) << c.end;
  }
}

TEST(SpawnGame, LauncherFilterIsInheritedAndNoTokenMeansNoSession) {
  Install install;
  // Since the launcher already has KEST_LOG, launch_spec adds none, and the child must still see
  // kest=trace through inheritance; with no token, KEST_SESSION is absent.
  ScopedEnv filter("KEST_LOG", "kest=trace");
  auto spec = launch_spec(install.dir, install.exe, std::nullopt);
  ASSERT_TRUE(spec);
  auto out = kest_platform::File::open(install.root / "out.txt", {.append = true, .create = true});
  ASSERT_TRUE(out);
  auto child = spawn_game(*spec, &*out);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  const std::string text = read_text(install.root / "out.txt");
  EXPECT_NE(text.find("KEST_SESSION=unset\n"), std::string::npos) << text;
  EXPECT_NE(text.find("KEST_LOG=kest=trace\n"), std::string::npos) << text;
}

TEST(SpawnGame, AProgramThatCannotStartIsAnIoError) {
  Install install;
  // On Windows the file becomes plain text and so no valid program; elsewhere its execute bits are
  // removed. Either way launch_spec accepts it, and only spawn_game fails.
  if constexpr (kest_test::ON_WINDOWS) {
    write_text(install.dir / install.exe, "not a program");
  } else {
    std::filesystem::permissions(
        install.dir / install.exe,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  auto spec = launch_spec(install.dir, install.exe, std::nullopt);
  ASSERT_TRUE(spec);  // a regular file: the preparation accepts it
  auto out = kest_platform::File::open(install.root / "out.txt", {.append = true, .create = true});
  ASSERT_TRUE(out);
  auto child = spawn_game(*spec, &*out);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind(), CoreError::Kind::Io);
  // On Linux the message carries the system's text and error number; on Windows the expected text
  // comes from IoError for code 193.
  EXPECT_EQ(child.error().display(),
            kest_test::ON_WINDOWS
                ? "io: " + kest_platform::IoError::from_os(193).message()  // not a valid program
                : "io: Permission denied (os error 13)");
}

// Non-ASCII folder names reach the game unchanged: in its folder and in its pack argument.
TEST(SpawnGame, NonAsciiInstallFolderEndToEnd) {
  ScratchDir root("kest-launch");
  // Both folder levels hold non-ASCII characters, written as u8 literals so the path is built from
  // UTF-8.
  const auto dir = root / u8"Spiele été 日本" / u8"kestrelune ü";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(LAUNCH_CHILD_PATH, dir / "kestrelune.exe");
  write_text(dir / "game.kesp", "pack");
  auto spec = launch_spec(dir, "kestrelune.exe", std::nullopt);
  ASSERT_TRUE(spec) << spec.error().display();
  // utf8_of gives a path's UTF-8 text, the form in which the child prints its folder and arguments
  // on both systems.
  const std::string dir_text = kest_platform::utf8_of(dir);
  // command_line renders the paths in UTF-8 as well.
  EXPECT_EQ(command_line(*spec), kest_platform::utf8_of(dir / "kestrelune.exe") + " --pack " +
                                     kest_platform::utf8_of(dir / "game.kesp"));
  auto out = kest_platform::File::open(root / "out.txt", {.append = true, .create = true});
  ASSERT_TRUE(out);
  auto child = spawn_game(*spec, &*out);
  ASSERT_TRUE(child) << child.error().display();
  ASSERT_TRUE(child->wait());
  const std::string text = read_text(root / "out.txt");
  EXPECT_NE(text.find("arg[2]=" + kest_platform::utf8_of(dir / "game.kesp") + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("cwd=" + dir_text + "\n"), std::string::npos) << text;
}
