// A NUL inside a path, an argument or an environment entry: the system would read the text up
// to the NUL only, so "x\0y" would name the file "x". Every operation of the layer refuses it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kest_platform/exec.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/paths.hpp"
#include "kest_platform/process.hpp"
#include "support/scratch_dir.hpp"

using kest_platform::IoError;
using kest_platform::IoKind;
using kest_test::ScratchDir;

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Views the bytes of the text without copying them; the text must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Drops the value and keeps only the error, so that every case in the table returns the same type.
template <class T>
std::expected<void, IoError> done(std::expected<T, IoError> result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace

TEST(NulInPath, EveryOperationRefusesIt) {
  ScratchDir dir;
  // What each path names up to its NUL: a file, a folder with a file, nothing.
  ASSERT_TRUE(kest_platform::write_file(dir / "x", bytes("kept")));
  std::filesystem::create_directory(dir / "sub");
  ASSERT_TRUE(kest_platform::write_file(dir / "sub" / "inner", bytes("inner")));
  // The sv literals keep the embedded NUL; a plain string literal would end at it.
  const auto nul = [&](std::string_view name) { return dir / kest_platform::path_from_utf8(name); };
  const auto file = nul("x\0.log"sv);
  const auto folder = nul("sub\0/other"sv);
  const auto fresh = nul("new\0er"sv);
  // The program does not exist and is looked up on the search path, so a case only gets
  // InvalidInput if the NUL is refused before the lookup; otherwise the error would be NotFound.
  const auto spawn = [](auto change) {
    kest_platform::SpawnOptions options;
    options.program = "kest-no-such-program";
    options.search_path = true;
    // Changes only the one option under test, so the NUL sits in exactly one field.
    change(options);
    return done(kest_platform::spawn(options));
  };

  const struct {
    const char* what;
    std::function<std::expected<void, IoError>()> run;
  } cases[] = {
      {"open for reading", [&] { return done(kest_platform::File::open_read(file)); }},
      {"open for appending",
       [&] { return done(kest_platform::File::open(file, {.append = true, .create = true})); }},
      {"create", [&] { return done(kest_platform::File::create(file)); }},
      {"write a whole file", [&] { return kest_platform::write_file(file, bytes("lost!!")); }},
      {"read a whole file", [&] { return done(kest_platform::read_file(file)); }},
      {"remove", [&] { return kest_platform::remove_file(file); }},
      {"rename from", [&] { return kest_platform::rename_replacing(file, dir / "moved"); }},
      {"rename onto", [&] { return kest_platform::rename_replacing(dir / "sub" / "inner", file); }},
      {"list a folder", [&] { return done(kest_platform::list_dir(folder)); }},
      {"sync a folder", [&] { return kest_platform::sync_folder(folder); }},
      {"tell what a path names", [&] { return done(kest_platform::entry_kind(file)); }},
      {"create folders", [&] { return kest_platform::create_private_dirs(fresh); }},
      {"mark executable", [&] { return kest_platform::set_executable(file); }},
      {"start a program", [&] { return spawn([&](auto& o) { o.program = file; }); }},
      {"start in a folder", [&] { return spawn([&](auto& o) { o.working_dir = folder; }); }},
      {"an argument", [&] { return spawn([](auto& o) { o.args = {"a\0b"s}; }); }},
      {"an environment value",
       [&] { return spawn([](auto& o) {
               // The s literal keeps the NUL inside the std::string.
               o.env = {{"KEST_X", "a\0b"s}};
             }); }},
      {"a detached program's argument",
       [&] { return kest_platform::start_detached_process("kest-no-such-program", {"a\0b"s}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = c.run();
    EXPECT_FALSE(result);
    // error() may only be read from a failed result, so a case that wrongly succeeds is reported
    // once and skipped.
    if (result) continue;
    EXPECT_EQ(result.error().kind(), IoKind::InvalidInput) << result.error().message();
    EXPECT_TRUE(result.error().message().find("holds a NUL character") != std::string::npos)
        << result.error().message();
  }
  // Nothing that the paths name up to their NUL was touched: not truncated, written, removed
  // or replaced.
  EXPECT_EQ(std::filesystem::file_size(dir / "x"), 4U);
  // The folder that "sub\0/other" names up to its NUL still holds its file, so neither the rename
  // onto the file nor a listing or sync touched it.
  EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "inner"));
  // Folder creation stopped before making anything under the name "new".
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
  EXPECT_FALSE(std::filesystem::exists(dir / "moved"));
}
