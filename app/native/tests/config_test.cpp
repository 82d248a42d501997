/*
 * Tests the launcher's config: where the file lives and what the defaults are when a roaming
 * folder is set, how load_config reads the saved file, how it falls back to the defaults on a
 * flawed file, the pretty and compact JSON forms, and how save_config creates its folder and
 * reports system errors. Each test builds a Roaming helper, so config_path and the default install
 * folder resolve inside a scratch folder. Tests that loop build a fresh helper for each case.
 * Loading is checked to leave the file and its folder unchanged, and a saved file is compared byte
 * for byte with serialize_pretty.
 */
#include "kest_launcher_lib/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kest_platform/file.hpp"
#include "launcher_fixture.hpp"

using app_test::read_text;
using app_test::write_text;
using kest_launcher_lib::Config;
using kest_launcher_lib::config_path;
using kest_launcher_lib::load_config;
using kest_test::ScopedRoaming;
using kest_test::ScratchDir;

namespace {

// A roaming folder of its own for each test.
struct Roaming {
  // Members are initialised in declaration order, so dir exists before roaming takes its path.
  // Placing roaming above dir would read a member that is not yet constructed.
  ScratchDir dir{"kest-config"};
  ScopedRoaming roaming{dir.path()};
  // This is where config_path() is expected to point. Tests write here to feed load_config.
  std::filesystem::path file = dir / "kestrelune-launcher" / "config.json";
};

// These values all differ from the defaults, so a save-then-load round trip proves the file was
// actually read rather than the defaults returned.
const Config SAVED{"http://api.test/api", "http://cdn.test/kestrelune", "/games/kestrelune"};

}  // namespace

// The defaults come from build-time macros. The prefix and suffix checks fix their shape (https,
// ending in /api and in the package folder) whatever values the build supplies. The install folder
// and the config path both hang off the overridden roaming folder.
TEST(Config, DefaultsAndPaths) {
  Roaming roaming;
  const Config defaults = Config::defaults();
  EXPECT_EQ(defaults.api_url, KEST_DEFAULT_API_URL);
  EXPECT_EQ(defaults.cdn_base, KEST_DEFAULT_CDN_URL);
  EXPECT_TRUE(defaults.api_url.starts_with("https://") && defaults.api_url.ends_with("/api"));
  EXPECT_TRUE(defaults.cdn_base.starts_with("https://") &&
              defaults.cdn_base.ends_with("/kestrelune"));
  EXPECT_EQ(defaults.install_dir, roaming.dir / "kestrelune");
  EXPECT_EQ(config_path(), roaming.file);
}

// With no roaming folder, both paths fall back to ones relative to ".", so they resolve against
// the working directory.
TEST(Config, RoamingFolderMissingMakesPathsRelative) {
  ScratchDir cwd{"kest-config-cwd"};
  ScopedRoaming none(std::nullopt);
  EXPECT_EQ(config_path(), std::filesystem::path(".") / "kestrelune-launcher" / "config.json");
  EXPECT_EQ(Config::defaults().install_dir, std::filesystem::path(".") / "kestrelune");

  const auto previous = std::filesystem::current_path();
  // The working directory is switched only around load_config, so the relative path lands in the
  // scratch folder. It is restored before the check.
  std::filesystem::current_path(cwd.path());
  write_text(cwd / "kestrelune-launcher" / "config.json",
             R"({"api_url":"a","cdn_base":"c","install_dir":"i"})");
  const Config loaded = load_config();
  std::filesystem::current_path(previous);
  EXPECT_EQ(loaded, (Config{"a", "c", "i"}));
}

// Keys may come in any order, and unknown keys holding any kind of value are skipped. A bare
// three-element array maps by position to api_url, cdn_base and install_dir. Surrounding
// whitespace is allowed, and empty strings are valid values.
TEST(Config, LoadAcceptsObjectArrayAndUnknownKeys) {
  const struct {
    const char* what;
    std::string text;
    Config expected;
  } cases[] = {
      {"object in another order",
       "{\"install_dir\": \"C:\\\\Games\\\\K\", \"cdn_base\": \"c\", \"api_url\": \"a\"}",
       {"a", "c", "C:\\Games\\K"}},
      {"unknown keys of any kind skipped",
       R"({"theme":{"x":[1,null]},"api_url":"a","cdn_base":"c","install_dir":"i","n":5})",
       {"a", "c", "i"}},
      {"array of three strings", R"(["a","c","i"])", {"a", "c", "i"}},
      {"white space around",
       " \t\r\n{\"api_url\":\"\",\"cdn_base\":\"\",\"install_dir\":\"\"}\n",
       {"", "", ""}},
  };
  // A fresh Roaming for each case keeps one case's file from reaching the next.
  for (const auto& c : cases) {
    Roaming roaming;
    write_text(roaming.file, c.text);
    EXPECT_EQ(load_config(), c.expected) << c.what;
    // Loading must be read-only, so the file keeps its exact bytes.
    EXPECT_EQ(read_text(roaming.file), c.text) << c.what << ": loading writes nothing";
  }
}

// Each listed flaw yields the whole default Config rather than a mix with the file's valid keys.
// The flaws are a missing or repeated key, a non-string value, trailing data, a second value, a
// byte order mark, a wrong array length, invalid UTF-8, non-JSON text, a bare string and an empty
// file.
TEST(Config, EveryBrokenFileGivesAllDefaults) {
  // The cases that break only api_url append these two valid keys, so each case carries exactly
  // one fault.
  const std::string valid_rest = R"("cdn_base":"c","install_dir":"i")";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a key missing", R"({"api_url":"a","cdn_base":"c"})"},
      {"a key twice", R"({"api_url":"a","api_url":"b",)" + valid_rest + "}"},
      {"a number", R"({"api_url":5,)" + valid_rest + "}"},
      {"null", R"({"api_url":null,)" + valid_rest + "}"},
      {"text after the brace", R"({"api_url":"a",)" + valid_rest + "} x"},
      {"a second value", R"({"api_url":"a",)" + valid_rest + "}{}"},
      {"byte order mark", "\xEF\xBB\xBF{\"api_url\":\"a\"," + valid_rest + "}"},
      {"array of two", R"(["a","c"])"},
      {"array of four", R"(["a","c","i","x"])"},
      {"not UTF-8", "{\"api_url\":\"a\xFF\"," + valid_rest + "}"},
      {"not JSON", "api_url = a"},
      {"a string", R"("a")"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    Roaming roaming;
    write_text(roaming.file, c.text);
    EXPECT_EQ(load_config(), Config::defaults()) << c.what;
    EXPECT_EQ(read_text(roaming.file), c.text) << c.what << ": the file is left alone";
    // Exactly one entry remains in the folder, so the fallback wrote no backup, default file or
    // temporary file beside the broken one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(roaming.file.parent_path()),
                            std::filesystem::directory_iterator()),
              1)
        << c.what;
  }
}

// A missing file is not created on load, and neither is its folder.
TEST(Config, NoFileGivesDefaultsAndCreatesNothing) {
  Roaming roaming;
  EXPECT_EQ(load_config(), Config::defaults());
  EXPECT_FALSE(std::filesystem::exists(roaming.file.parent_path()));
}

// The pretty form uses a two-space indent, a fixed key order (api_url, cdn_base, install_dir) and
// no trailing newline. The compact form has no spaces. In both forms the backslashes of the path
// are JSON-escaped.
TEST(Config, PrettyAndCompactForms) {
  Roaming roaming;
  const Config config{"https://a/api", "https://c/kestrelune", "C:\\Users\\p q\\K"};
  EXPECT_EQ(*config.serialize_pretty(),
            "{\n"
            "  \"api_url\": \"https://a/api\",\n"
            "  \"cdn_base\": \"https://c/kestrelune\",\n"
            "  \"install_dir\": \"C:\\\\Users\\\\p q\\\\K\"\n"
            "}");
  EXPECT_EQ(*config.serialize_compact(),
            R"({"api_url":"https://a/api","cdn_base":"https://c/kestrelune",)"
            R"("install_dir":"C:\\Users\\p q\\K"})");

  // The default install folder is rendered through nlohmann's own dump, so the expectation holds
  // whether or not the platform path contains backslashes.
  const auto defaults = *Config::defaults().serialize_pretty();
  // (the folder as a JSON string: a Windows path's backslashes escaped)
  EXPECT_EQ(defaults, std::string("{\n  \"api_url\": \"") + KEST_DEFAULT_API_URL +
                          "\",\n  \"cdn_base\": \"" + KEST_DEFAULT_CDN_URL +
                          "\",\n  \"install_dir\": " +
                          nlohmann::json((roaming.dir / "kestrelune").string()).dump() + "\n}");

  // A folder name that is no Unicode text has no JSON form.
  const Config bad{"a", "c", std::filesystem::path("/x") / kest_test::name_without_unicode_form()};
  // Serialising returns an error value rather than throwing when the path has no UTF-8 form; the
  // caller reads its error().
  EXPECT_EQ(bad.serialize_pretty().error(), "path contains invalid UTF-8 characters");
}

// Saving creates the per-user folder on demand and writes exactly the pretty form, and load_config
// then returns an equal Config.
TEST(Config, SaveCreatesTheFolderAndRoundTrips) {
  Roaming roaming;
  ASSERT_FALSE(std::filesystem::exists(roaming.file.parent_path()));
  ASSERT_TRUE(kest_launcher_lib::save_config(SAVED));
  EXPECT_EQ(read_text(roaming.file), *SAVED.serialize_pretty());
  EXPECT_EQ(load_config(), SAVED);
  // The per-user folder also holds the sign-in token: only its owner may enter it (Windows
  // keeps the roaming folder's own access rules; it has no permission bits).
  if constexpr (!kest_test::ON_WINDOWS) {
    // owner_all is mode 0700, so group and others get no access to the folder.
    EXPECT_EQ(std::filesystem::status(roaming.file.parent_path()).permissions(),
              std::filesystem::perms::owner_all);
  }

  // A shorter save replaces the content whole, in place.
  const Config shorter{"a", "c", "i"};
  // Overwriting with shorter content must truncate the file. Any leftover tail of the previous
  // content would make the read differ.
  ASSERT_TRUE(kest_launcher_lib::save_config(shorter));
  EXPECT_EQ(read_text(roaming.file), *shorter.serialize_pretty());
}

// Errors come back as the system's message text, compared against platform-specific constants from
// the test support.
TEST(Config, SaveFailuresAreTheSystemsText) {
  Roaming roaming;
  // The per-user folder's name is taken by a file: the folder cannot be made.
  write_text(roaming.dir / "kestrelune-launcher", "not a folder");
  // A regular file sits where the folder must go, so creating the folder fails before anything is
  // written.
  auto blocked = kest_launcher_lib::save_config(SAVED);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), kest_test::NOT_A_DIRECTORY);

  // The file's name is taken by a folder: the file cannot be written.
  std::filesystem::remove(roaming.dir / "kestrelune-launcher");
  // create_directories on the file path itself turns config.json into a folder. The folder step
  // then succeeds and the write fails.
  std::filesystem::create_directories(roaming.file);
  auto is_folder = kest_launcher_lib::save_config(SAVED);
  ASSERT_FALSE(is_folder);
  EXPECT_EQ(is_folder.error(), kest_test::write_over_a_folder_text());
}
