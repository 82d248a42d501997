/*
 * Exercises the release publisher end to end. Each test fills a scratch source folder and a game
 * binary, then runs kest_publish::publish or the publish command into a bucket folder, and checks
 * the pack, manifest and latest.json it writes. Two tests serve that bucket through a local nginx
 * and drive update::run into an install folder. They then compare the installed files and saved
 * state with the published manifest, and one reads nginx's access log to count the bytes a second
 * update downloads. The remaining tests check that bad options are refused and that a refused
 * republish leaves earlier output byte-identical.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>

#include "kespack/reader.hpp"
#include "kest_launcher_core/http.hpp"
#include "kest_launcher_core/install.hpp"
#include "kest_launcher_core/update.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/paths.hpp"
#include "kest_platform/process.hpp"
#include "kest_publish/release.hpp"
#include "support/nginx.hpp"
#include "support/pack_builder.hpp"
#include "support/scratch_dir.hpp"
#include "support/system.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace core = kest_launcher_core;
namespace update = kest_launcher_core::update;
using Bytes = std::vector<std::uint8_t>;
using kest_test::bytes_of;
using kest_test::pattern_bytes;

// Parent folders are created first because tests write to nested paths like assets/textures that
// do not exist yet; a failed ASSERT here returns only from put, and the calling test continues.
void put(const fs::path& file, std::span<const std::uint8_t> bytes) {
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(kest_platform::write_file(file, bytes)) << file;
}

// An unreadable or missing file yields an empty vector, so a comparison against expected nonempty
// content fails as an ordinary mismatch instead of aborting.
Bytes read(const fs::path& file) {
  auto bytes = kest_platform::read_file(file);
  return bytes ? std::move(*bytes) : Bytes{};
}

// A source folder, a bucket folder served by nginx, an install folder and a game binary.
struct Bucket {
  // Declared first so the paths below, which are initialized from root in member order, see a
  // constructed scratch folder.
  kest_test::ScratchDir root{"kest-publish"};
  fs::path src = root / "src";
  fs::path out = root / "bucket";
  fs::path install = root / "install";
  fs::path binary = root / "kestrelune-bin";
  Bytes binary_bytes = [] {
    Bytes b = pattern_bytes(150 * 1024, 5);
    // Zeroing every third byte of the 150 KiB pattern (51200 of 153600 bytes) gives the compressed
    // .zst binary something to shrink.
    for (std::size_t i = 0; i < b.size(); i += 3) b[i] = 0;  // something to compress
    return b;
  }();

  // src is created even when a test adds no files, so the only error a test sees is the one its
  // options provoke.
  Bucket() {
    fs::create_directories(src);
    put(binary, binary_bytes);
  }

  // Tests mutate the returned options (build, exec, input, binary) to reach specific refusals.
  kest_publish::ReleaseOptions options(std::string build) const {
    return {.input = src,
            .output = out,
            .build = std::move(build),
            .binary = binary,
            .exec = "kestrelune",
            .created_unix = 1700000000};
  }
};

struct Client {
  core::SharedHttp http = [] {
    // A failed client is recorded as a non-fatal failure and leaves http null, so the error
    // surfaces inside the test rather than in the struct's construction.
    auto client = core::HttpClient::create({2s, 10s, 8});
    if (!client) ADD_FAILURE() << client.error().display();
    return client ? *client : nullptr;
  }();
  std::pair<update::UpdateContext, update::ProgressReceiver> context(const std::string& base,
                                                                     const fs::path& dir) const {
    // Both updates in a test go through this one shared client, each time with a fresh context
    // rooted at dir and its progress receiver.
    return update::UpdateContext::create(core::Endpoint(base, http), dir);
  }
};

// The body bytes nginx sent for each request of the object, from its access log.
std::vector<std::pair<int, std::uint64_t>> served(const kest_test::Nginx& nginx,
                                                  const std::string& key) {
  std::vector<std::pair<int, std::uint64_t>> out;
  std::istringstream lines(nginx.access_log());
  std::string line;
  // The leading quote and trailing space anchor the whole request path, so "GET
  // /builds/b2/game.kesp " cannot match a longer key that shares that prefix.
  const std::string request = "\"GET " + nginx.request_path(key) + " ";
  while (std::getline(lines, line)) {
    const auto at = line.find(request);
    if (at == std::string::npos) continue;
    // In nginx's combined format the request field is followed by '" status bytes', e.g. '"GET /x
    // HTTP/1.1" 206 1234'; close + 2 skips the quote and the space.
    const auto close = line.find("\" ", at + 1);
    std::istringstream rest(line.substr(close + 2));
    int status = 0;
    std::uint64_t bytes = 0;
    rest >> status >> bytes;
    out.emplace_back(status, bytes);
  }
  return out;
}

TEST(Publisher, ReleaseInstallsThroughTheUpdateFromNginx) {
  Bucket b;
  const Bytes texture = pattern_bytes(300 * 1024, 1);
  const Bytes cef = pattern_bytes(200 * 1024, 2);
  put(b.src / "assets/textures/stone.bin", texture);
  put(b.src / "assets/readme.txt", bytes_of("hello"));
  put(b.src / "cef/windows-x86_64/libcef.so", cef);
  put(b.src / "cef/windows-x86_64/locales/en-US.pak", bytes_of("en"));
  put(b.src / "docs/notes.txt", bytes_of("stays in the pack"));

  auto release = kest_publish::publish(b.options("b1"));
  ASSERT_TRUE(release) << release.error();
  std::vector<std::string> paths;
  for (const auto& e : release->manifest.entries) paths.push_back(e.path);
  // Entries come out sorted by path, and docs/notes.txt is still among them: it lives in the pack
  // even though it is never unpacked.
  EXPECT_THAT(paths,
              testing::ElementsAre("assets/readme.txt", "assets/textures/stone.bin",
                                   "cef/windows-x86_64/libcef.so",
                                   "cef/windows-x86_64/locales/en-US.pak", "docs/notes.txt"));
  ASSERT_EQ(release->manifest.binaries.size(), 1u);
  // Exactly one binary is recorded, keyed by windows-x86_64, carrying the exec name from the
  // options.
  EXPECT_EQ(release->manifest.binaries.at("windows-x86_64").exec, "kestrelune");

  // The pack reads back with the pack library.
  auto reader = kespack::reader::PackReader::open(b.out / "builds/b1/game.kesp");
  ASSERT_TRUE(reader) << reader.error().display();
  auto stone = reader->read("assets/textures/stone.bin");
  ASSERT_TRUE(stone && *stone);
  EXPECT_EQ(**stone, texture);

  auto nginx = kest_test::Nginx::start(b.out);
  ASSERT_TRUE(nginx) << nginx.error();
  Client client;
  auto [ctx, rx] = client.context((*nginx)->base_url(), b.install);
  auto result = update::run(ctx);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, "b1");

  // The install keeps a byte-identical copy of the pack alongside the loose files it extracts.
  EXPECT_EQ(read(b.install / "game.kesp"), read(b.out / "builds/b1/game.kesp"));
  EXPECT_EQ(read(b.install / "assets/textures/stone.bin"), texture);
  EXPECT_EQ(read(b.install / "assets/readme.txt"), bytes_of("hello"));
  // Files under cef/windows-x86_64 land at the install root with that prefix dropped: libcef.so,
  // locales/en-US.pak.
  EXPECT_EQ(read(b.install / "libcef.so"), cef);
  EXPECT_EQ(read(b.install / "locales/en-US.pak"), bytes_of("en"));
  // Nothing under docs is extracted, so the folder is absent from the install.
  EXPECT_FALSE(fs::exists(b.install / "docs"));
  EXPECT_EQ(read(b.install / "kestrelune"), b.binary_bytes);
  const auto state = core::install::load_state(b.install);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->manifest, release->manifest);
}

TEST(Publisher, NextReleaseFetchesOnlyTheChangedEntries) {
  Bucket b;
  // Entries larger than the coalescing gap, so no changed entry's range bridges a kept one.
  constexpr std::size_t ENTRY_SIZE = 200 * 1024;
  // Six 200 KiB entries t0..t5 plus readme and cef.bin make eight entries in b1.
  for (std::uint32_t i = 0; i < 6; ++i) {
    put(b.src / ("assets/t" + std::to_string(i) + ".bin"), pattern_bytes(ENTRY_SIZE, 10 + i));
  }
  put(b.src / "assets/readme.txt", bytes_of("build one"));
  put(b.src / "cef/windows-x86_64/cef.bin", pattern_bytes(ENTRY_SIZE, 30));
  ASSERT_TRUE(kest_publish::publish(b.options("b1")));

  auto nginx = kest_test::Nginx::start(b.out);
  ASSERT_TRUE(nginx) << nginx.error();
  Client client;
  {
    auto [ctx, rx] = client.context((*nginx)->base_url(), b.install);
    ASSERT_TRUE(update::run(ctx));
  }

  // Two entries changed, one added, one removed.
  put(b.src / "assets/readme.txt", bytes_of("build two, longer"));
  put(b.src / "assets/t2.bin", pattern_bytes(ENTRY_SIZE, 99));
  put(b.src / "assets/t9.bin", pattern_bytes(ENTRY_SIZE, 98));
  fs::remove(b.src / "assets/t4.bin");
  auto next = kest_publish::publish(b.options("b2"));
  ASSERT_TRUE(next) << next.error();

  auto [ctx, rx] = client.context((*nginx)->base_url(), b.install);
  auto check = update::check(ctx);
  ASSERT_TRUE(check) << check.error().display();
  EXPECT_EQ(check->installed, "b1");
  EXPECT_EQ(check->latest, "b2");
  // Three fetched: readme and t2 changed, t9 added. Five reused: t0, t1, t3, t5, cef.bin. The
  // removed t4 counts in neither.
  EXPECT_EQ(check->fetch_entries, 3u);
  EXPECT_EQ(check->reuse_entries, 5u);
  // Every reused entry is ENTRY_SIZE, so 5 * 204800 = 1024000 bytes.
  EXPECT_EQ(check->reuse_bytes, 5 * ENTRY_SIZE);

  auto result = update::run(ctx);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, "b2");

  // The stored lengths of the three fetched entries are the exact download budget for the b2 pack.
  std::uint64_t changed = 0;
  for (const char* path : {"assets/readme.txt", "assets/t2.bin", "assets/t9.bin"}) {
    for (const auto& e : next->manifest.entries) {
      if (e.path == path) changed += e.stored_len;
    }
  }
  std::uint64_t sent = 0;
  // Every request for the b2 pack must be a 206 range response, and their bodies must add up to
  // the changed entries, so no reused byte is downloaded.
  for (const auto& [status, bytes] : served(**nginx, "builds/b2/game.kesp")) {
    EXPECT_EQ(status, 206);
    sent += bytes;
  }
  EXPECT_EQ(sent, changed);

  EXPECT_EQ(read(b.install / "game.kesp"), read(b.out / "builds/b2/game.kesp"));
  EXPECT_EQ(read(b.install / "assets/t2.bin"), pattern_bytes(ENTRY_SIZE, 99));
  EXPECT_EQ(read(b.install / "assets/t9.bin"), pattern_bytes(ENTRY_SIZE, 98));
  EXPECT_EQ(read(b.install / "assets/readme.txt"), bytes_of("build two, longer"));
  const auto state = core::install::load_state(b.install);
  ASSERT_TRUE(state);
  // A successful update records both the new build and the one it replaced.
  EXPECT_EQ(state->build, "b2");
  EXPECT_EQ(state->previous_build, "b1");
}

TEST(Publisher, RefusesWhatNoReleaseCanHold) {
  struct Case {
    std::string name;
    std::function<void(Bucket&, kest_publish::ReleaseOptions&)> prepare;
    std::string error;
  };
  // Each case changes the options or the bucket, then names a substring the refusal message must
  // contain.
  std::vector<Case> cases = {
      {"build name with a slash", [](Bucket&, auto& o) { o.build = "../b1"; }, "build name"},
      {"empty build name", [](Bucket&, auto& o) { o.build = ""; }, "build name"},
      {"executable name with a slash", [](Bucket&, auto& o) { o.exec = "bin/game"; },
       "executable name"},
      {"missing input folder", [](Bucket& b, auto& o) { o.input = b.root / "none"; },
       "not a folder"},
      {"missing binary", [](Bucket& b, auto& o) { o.binary = b.root / "none"; }, "reading"},
      {"build already published", [](Bucket&, auto& o) { ASSERT_TRUE(kest_publish::publish(o)); },
       "already published"},
  };
  // Windows names cannot hold a backslash (it separates folders), and the one name without a
  // UTF-8 form there, a lone surrogate, cannot be made under wine.
  if constexpr (!kest_test::ON_WINDOWS) {
    cases.push_back({"backslash in a file name",
                     [](Bucket& b, auto&) { put(b.src / "assets/a\\b", bytes_of("x")); },
                     "is not relative-with-slashes"});
    cases.push_back({"file name that is not UTF-8",
                     [](Bucket& b, auto&) { put(b.src / "assets/\xff.bin", bytes_of("x")); },
                     "not UTF-8"});
  }
  // A fresh bucket per case keeps one case's output from affecting the next, and ok.txt gives each
  // case one valid entry beside what it breaks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bucket b;
    put(b.src / "assets/ok.txt", bytes_of("ok"));
    auto options = b.options("b1");
    c.prepare(b, options);
    auto release = kest_publish::publish(options);
    ASSERT_FALSE(release);
    EXPECT_THAT(release.error(), testing::HasSubstr(c.error));
  }
}

TEST(Publisher, RepublishingLeavesTheFirstBuildAndLatestUntouched) {
  Bucket b;
  put(b.src / "assets/a.txt", bytes_of("one"));
  ASSERT_TRUE(kest_publish::publish(b.options("b1")));
  // Snapshots of latest.json and the b1 pack, taken before a second publish under the same build
  // name with changed content.
  const Bytes latest = read(b.out / "latest.json");
  const Bytes pack = read(b.out / "builds/b1/game.kesp");
  put(b.src / "assets/a.txt", bytes_of("two"));
  // The second publish must fail, and the snapshots must still match byte for byte.
  ASSERT_FALSE(kest_publish::publish(b.options("b1")));
  EXPECT_EQ(read(b.out / "latest.json"), latest);
  EXPECT_EQ(read(b.out / "builds/b1/game.kesp"), pack);
}

// The command line takes its folders whole, names outside any code page too.
TEST(PublishCommand, PublishesFromAndIntoNonAsciiFolders) {
  kest_test::ScratchDir root("kest-publish-cli");
  // Names with accented and CJK characters are passed as UTF-8 via utf8_of so the command receives
  // them whole.
  const fs::path src = root / u8"Spiel \u00e9t\u00e9 \u65e5\u672c";
  const fs::path out = root / u8"Eimer \u00fc";
  put(src / "assets/a.txt", bytes_of("one"));
  put(root / "game-bin", bytes_of("binary"));
  // Stdout and stderr both go to this file, which is closed after the child exits and before it is
  // read back.
  auto log = kest_platform::File::open(root / "out.txt", {.append = true, .create = true});
  ASSERT_TRUE(log);
  kest_platform::SpawnOptions options;
  options.program = PUBLISH_PATH;
  options.args = {"--input",  kest_platform::utf8_of(src),
                  "--output", kest_platform::utf8_of(out),
                  "--build",  "b1",
                  "--binary", kest_platform::utf8_of(root / "game-bin"),
                  "--exec",   "kestrelune.exe"};
  options.in = kest_platform::Stdio::null();
  options.out = kest_platform::Stdio::to(*log);
  options.err = kest_platform::Stdio::to(*log);
  auto child = kest_platform::spawn(options);
  ASSERT_TRUE(child) << child.error().message();
  auto code = child->wait();
  log->close();
  const Bytes printed = read(root / "out.txt");
  const std::string text(printed.begin(), printed.end());
  ASSERT_TRUE(code);
  // The captured output is attached so a nonzero exit shows what the command printed.
  EXPECT_EQ(*code, 0) << text;
  // Only assets/a.txt was published, hence one entry.
  EXPECT_THAT(text, testing::StartsWith("published build b1: 1 entries, pack "));
  // (its summary is text: a line ends the system's way)
  const auto binary = out / "builds/b1/windows-x86_64/kestrelune.exe.zst";
  // "binary" is 6 bytes; the compressed size is read from the .zst file the command wrote, and the
  // line ends in CRLF on Windows and LF elsewhere.
  EXPECT_THAT(text, testing::EndsWith(", windows-x86_64 binary kestrelune.exe (6 bytes, " +
                                      std::to_string(fs::file_size(binary)) +
                                      " compressed); latest.json names builds/b1/manifest.json" +
                                      (kest_test::ON_WINDOWS ? "\r\n" : "\n")));

  auto reader = kespack::reader::PackReader::open(out / "builds/b1/game.kesp");
  ASSERT_TRUE(reader) << reader.error().display();
  auto entry = reader->read("assets/a.txt");
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ(**entry, bytes_of("one"));
  EXPECT_TRUE(fs::exists(out / "latest.json"));
}

}  // namespace
