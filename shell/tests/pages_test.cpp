/*
 * Tests the page server. mime_type_for picks a type from the extension of the last path segment,
 * and PageTable serves Brotli-stored files by exact path, returning their decompressed bytes. A
 * fixture compresses a fixed set of raw files at maximum quality and keeps raw_, stored_ and
 * files_ parallel by index, so each served body can be compared with its source. Corrupt stored
 * data ends the process with a message that names the path.
 */
#include "pages.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <random>

#include "kest_shell/context.hpp"

namespace kest_shell {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& raw) {
  // The buffer is sized to the encoder's worst-case bound plus slack, so any input fits. size goes
  // in as the capacity and comes back as the number of bytes written.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(raw.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             raw.size(), raw.data(), &size, out.data())) {
    ADD_FAILURE() << "compression failed";
  }
  out.resize(size);
  return out;
}

TEST(MimeType, ByExtensionOfTheLastSegment) {
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/_app/immutable/entry/start.BXw2.js", "text/javascript"},
      {"/worker.mjs", "text/javascript"},
      {"/_app/version.json", "application/json"},
      {"/style.CSS", "text/css"},
      {"/favicon.png", "image/png"},
      {"/fonts/ms_sans_serif.woff", "font/woff"},
      {"/fonts/ms_sans_serif.woff2", "font/woff2"},
      {"/logo.svg", "image/svg+xml"},
      {"/README", "application/octet-stream"},
      {"/js/README", "application/octet-stream"},
      {"/archive.js.gz", "application/octet-stream"},
  };
  // The extension match ignores case (.CSS is CSS), and only the last extension counts (.js.gz is
  // unknown). A name with no dot falls back to application/octet-stream, even inside a /js/
  // folder.
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

class PageTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed seed keeps the noise, and so the stored bytes, the same on every run.
    std::mt19937 random(7);
    // Incompressible bytes, so the body is larger than any first guess from the stored size.
    std::vector<std::uint8_t> noise(300000);
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
    // Very compressible bytes, so the body is many times the stored size.
    std::vector<std::uint8_t> zeros(1 << 20, 0);
    raw_ = {
        {"/index.html", bytes_of("<!doctype html><title>t</title>")},
        {"/app.js", bytes_of("export const x = 1;\n")},
        {"/empty.css", {}},
        {"/fonts/noise.woff2", noise},
        {"/zeros.json", zeros},
    };
    // stored_[i] holds the compressed form of raw_[i], in the same order.
    for (const auto& [path, raw] : raw_) stored_.push_back(compress(raw));
    // This second loop runs once stored_ is complete, so files_[i] pairs the path of raw_[i] with
    // the bytes of stored_[i].
    for (std::size_t i = 0; i < raw_.size(); ++i) {
      files_.push_back(PageFile{raw_[i].first, stored_[i]});
    }
  }

  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> raw_;
  std::vector<std::vector<std::uint8_t>> stored_;
  std::vector<PageFile> files_;
};

TEST_F(PageTableTest, ServesEveryPathWithItsBytesAndType) {
  PageTable table(files_);
  for (const auto& [path, raw] : raw_) {
    auto response = table.serve(path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->body, raw) << path;
    EXPECT_EQ(response->mime_type, mime_type_for(path)) << path;
  }
}

TEST_F(PageTableTest, LooksUpExactPathsOnly) {
  PageTable table(files_);
  // Paths must match byte for byte. A missing leading slash, a trailing slash, a case change, a
  // query string, a doubled slash or a bare directory finds nothing.
  for (std::string_view path : {"index.html", "/index.html/", "/Index.html", "/index.html?x=1",
                                "//index.html", "/fonts", "/fonts/", "/", "", "/missing.js"}) {
    EXPECT_FALSE(table.serve(path)) << path;
  }
  // A default-constructed table serves nothing.
  EXPECT_FALSE(PageTable().serve("/index.html"));
}

TEST_F(PageTableTest, BrokenStoredBytesAreFatal) {
  // The first case keeps only 100 bytes of the incompressible file's stream, so the data ends
  // mid-stream. The second appends one byte after a complete stream. Both must end the process
  // instead of giving a body.
  std::vector<std::uint8_t> truncated(stored_[3].begin(), stored_[3].begin() + 100);
  std::vector<std::uint8_t> trailing = stored_[1];
  trailing.push_back(0);
  const PageFile broken[] = {{"/truncated.js", truncated}, {"/trailing.js", trailing}};
  PageTable table(broken);
  EXPECT_DEATH(table.serve("/truncated.js"), "/truncated.js is not valid Brotli data");
  EXPECT_DEATH(table.serve("/trailing.js"), "/trailing.js is not valid Brotli data");
}

}  // namespace
}  // namespace kest_shell
