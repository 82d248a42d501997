/*
 * Checks Windows path helpers: the roaming app-data folder, creating nested folders, removing
 * files only, listing a folder with sizes, times and non-ASCII names, sharing a log file that a
 * writer holds open, and UTF-8/UTF-16 path conversion. Listings go through sorted_listing, which
 * sorts entries by name so the checks can index into a fixed order.
 */
#include "kest_platform/paths.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "kest_platform/file.hpp"
#include "support/scratch_dir.hpp"

using kest_test::ScratchDir;

namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// On failure, records a test failure and returns an empty list, so callers can still compare
// sizes.
std::vector<kest_platform::DirEntry> sorted_listing(const std::filesystem::path& dir) {
  auto entries = kest_platform::list_dir(dir);
  EXPECT_TRUE(entries) << entries.error().message();
  if (!entries) return {};
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return *entries;
}

}  // namespace

TEST(RoamingAppData, IsTheUsersKnownFolder) {
  const auto dir = kest_platform::roaming_app_data_dir();
  EXPECT_TRUE(dir.is_absolute()) << dir.string();
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir.string();
  // The known folder ends in "Roaming", not in the local app-data folder.
  EXPECT_EQ(dir.filename(), "Roaming");
}

TEST(PrivateDirs, CreatesEveryMissingFolderButNotThroughAFile) {
  ScratchDir dir;
  const auto deep = dir / u8"\u00e9t\u00e9" / "a" / "b";
  ASSERT_TRUE(kest_platform::create_private_dirs(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  // Calling it again on folders that already exist must still succeed.
  ASSERT_TRUE(kest_platform::create_private_dirs(deep));  // idempotent
  ASSERT_TRUE(kest_platform::write_file(dir / "file", bytes("x")));
  // A regular file in the middle of the path makes the call fail, not turn into a folder.
  EXPECT_FALSE(kest_platform::create_private_dirs(dir / "file" / "sub"));
}

TEST(RemoveFile, FilesButNeverFolders) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "folder");
  ASSERT_TRUE(kest_platform::write_file(dir / "file", bytes("x")));
  auto folder = kest_platform::remove_file(dir / "folder");
  ASSERT_FALSE(folder);
  // A folder is refused with IsADirectory and stays in place.
  EXPECT_EQ(folder.error().kind(), kest_platform::IoKind::IsADirectory);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
  EXPECT_TRUE(kest_platform::remove_file(dir / "file"));
  // Removing the same file a second time reports NotFound.
  EXPECT_EQ(kest_platform::remove_file(dir / "file").error().kind(),
            kest_platform::IoKind::NotFound);
}

TEST(ListDir, SizesTimesAndNonAsciiNames) {
  ScratchDir dir;
  const std::filesystem::path name = u8"journal \u00e9\u65e5.log";
  ASSERT_TRUE(kest_platform::write_file(dir / name, bytes("12345")));
  std::filesystem::create_directory(dir / "sub");
  {
    // 9.5 s before 1970 in 100 ns steps since 1601: the listing rounds down to -10.
    const std::uint64_t ticks = 116444736000000000ULL - 95000000ULL;
    // FILETIME holds the 64-bit tick count split into its low and high 32-bit halves.
    const FILETIME t{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
    // Write-attributes access is enough for SetFileTime, and the share flags let the handle open
    // alongside other opens.
    HANDLE h =
        ::CreateFileW((dir / name).c_str(), FILE_WRITE_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The third time argument is the last-write time, which the listing reports as modified_unix.
    ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &t));
    ::CloseHandle(h);
  }
  const auto entries = sorted_listing(dir.path());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name.u8string(), name.u8string());
  EXPECT_EQ(entries[0].len, 5u);
  // Rounding is toward negative infinity; truncating toward zero would give -9.
  EXPECT_EQ(entries[0].modified_unix, -10);
  // Sorting by name puts "journal ..." before "sub".
  EXPECT_EQ(entries[1].name, "sub");
  // An empty folder lists no entries at all, so no "." or ".." entries are returned.
  EXPECT_TRUE(sorted_listing(dir / "sub").empty());
  EXPECT_FALSE(kest_platform::list_dir(dir / "missing"));
}

// A log stays readable, listable and deletable while a writer holds it open.
TEST(Sharing, ALogOpenForWritingIsReadListedAndDeleted) {
  ScratchDir dir;
  const auto path = dir / "game-1.log";
  auto writer = kest_platform::File::open(path, {.append = true, .create = true});
  ASSERT_TRUE(writer) << writer.error().message();
  ASSERT_TRUE(writer->write_all(bytes("first line\n")));
  const auto entries = sorted_listing(dir.path());
  ASSERT_EQ(entries.size(), 1u);
  // The 11 bytes of "first line\n" are already visible in the listing while the writer is still
  // open.
  EXPECT_EQ(entries[0].len, 11u);
  auto read = kest_platform::read_file(path);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(std::string(read->begin(), read->end()), "first line\n");
  // The file can be deleted while the writer's handle is open.
  ASSERT_TRUE(kest_platform::remove_file(path));
  EXPECT_TRUE(writer->write_all(bytes("still writing\n")));  // the writer does not notice
  writer->close();
  // The name only disappears for good once the writer's handle is closed.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(sorted_listing(dir.path()).empty());
}

// UTF-8 texts and UTF-16 paths convert both ways; what does not convert becomes U+FFFD instead of
// failing (a folder listing may hold any name).
TEST(Utf8Paths, RoundTripAndReplacement) {
  const std::string text = "Spiele/\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80.log";
  const auto path = kest_platform::path_from_utf8(text);
  EXPECT_EQ(path.native(), L"Spiele/\u00e9t\u00e9 \u65e5\U0001F600.log");
  EXPECT_EQ(kest_platform::utf8_of(path), text);
  // 0xD800 is an unpaired high surrogate, which has no UTF-8 form, so it converts to the three
  // bytes of U+FFFD.
  const std::filesystem::path lone(std::wstring{L'b', static_cast<wchar_t>(0xD800), L'.'});
  EXPECT_EQ(kest_platform::utf8_of(lone), "b\xEF\xBF\xBD.");
  // The byte 0xFF never appears in valid UTF-8, so it becomes a single U+FFFD.
  EXPECT_EQ(kest_platform::path_from_utf8("b\xFF.").native(), L"b\uFFFD.");
}
