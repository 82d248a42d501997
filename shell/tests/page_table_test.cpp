// The generated page table holds exactly the files of its folder, with their bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "kest_shell/context.hpp"

namespace kest_shell_test {
std::span<const kest_shell::PageFile> test_page();
}

namespace kest_shell {
namespace {

// Maps each regular file under root to its bytes. The key is '/' plus the path relative to root
// with '/' separators, so root/assets/app.js becomes /assets/app.js, the form that
// PageTable::serve is given.
std::map<std::string, std::vector<std::uint8_t>> files_below(const std::filesystem::path& root) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string name = std::filesystem::relative(entry.path(), root).generic_string();
    files["/" + name] = std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                                  std::istreambuf_iterator<char>());
  }
  return files;
}

TEST(GeneratedPageTable, HoldsEveryFileOfItsFolderSortedByPath) {
  auto expected = files_below(TEST_PAGE_DIR);
  // With at least three files, the ordering check below compares more than one pair.
  ASSERT_GE(expected.size(), 3u);
  PageTable table(kest_shell_test::test_page());
  ASSERT_EQ(table.files().size(), expected.size());
  std::string previous;
  for (const auto& file : table.files()) {
    // Starting from an empty string, strict less-than over every entry shows the paths are sorted
    // and have no duplicates.
    EXPECT_LT(previous, file.path);
    previous = std::string(file.path);
    // Stored compressed, not as the raw bytes.
    EXPECT_NE(std::vector<std::uint8_t>(file.brotli.begin(), file.brotli.end()),
              expected[previous]);
  }
  // Serving decompresses, so each body must equal the file's raw bytes on disk.
  for (const auto& [path, bytes] : expected) {
    auto response = table.serve(path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->body, bytes) << path;
  }
  EXPECT_EQ(table.serve("/index.html")->mime_type, "text/html");
  EXPECT_EQ(table.serve("/assets/app.js")->mime_type, "text/javascript");
}

}  // namespace
}  // namespace kest_shell
