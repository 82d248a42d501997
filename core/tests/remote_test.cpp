/*
 * Checks the remote module against a fake CDN and, once, a real nginx. Covered are URL joining,
 * the retry schedule and its warnings, fetching latest.json and manifests, and fetching byte
 * ranges of a pack into a partial file. The fixture fills the partial file with a marker byte, so
 * each test can check exactly which positions were written and compare that with the shared byte
 * counter. Range tests check that every try starts from the bytes already kept and that the third
 * failed try is final. Timed tests drive a ManualClock from another thread: it waits until some
 * waiter is seen blocked on a given instant, then advances, so server delays and retry pauses
 * happen in a fixed order without real sleeping.
 */
#include "remote.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kespack/json.hpp"
#include "kespack/manifest.hpp"
#include "kest_launcher_core/error.hpp"
#include "kest_launcher_core/http.hpp"
#include "kest_launcher_core/testing.hpp"
#include "kest_platform/file.hpp"
#include "support/fake_cdn.hpp"
#include "support/log_capture.hpp"
#include "support/nginx.hpp"
#include "support/pack_builder.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
using kest_launcher_core::CoreError;
using kest_launcher_core::Endpoint;
using kest_launcher_core::HttpClient;
using kest_launcher_core::HttpConfig;
using kest_launcher_core::HttpError;
using kest_test::CdnFault;
using kest_test::FakeCdn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
namespace remote = kest_launcher_core::remote;

// The log target whose warning messages the tests collect and compare.
constexpr const char* TARGET = "kest_launcher_core::remote";
constexpr const char* PACK = "game.kesp";
// Marker byte for positions no fetch has written. expect_file_holds builds its expectation with
// the same marker, so the whole file is compared.
constexpr std::uint8_t UNTOUCHED = 0xA5;

// Aborts instead of asserting, because it runs in member initialisers where an ASSERT cannot stop
// the test.
Endpoint endpoint_for(const std::string& base) {
  auto client = HttpClient::create(HttpConfig{});
  if (!client) std::abort();
  return Endpoint(base, *client);
}

// The last byte is inclusive, so len bytes from start end at start + len - 1, for example 0+1
// gives "bytes=0-0".
std::string range_header(std::uint64_t first, std::uint64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

// A fake CDN with a pack object, a partial file of the same size filled with a marker byte, and
// the warnings of this module.
class RemoteTest : public ::testing::Test {
 protected:
  // Large enough for ranges of several write blocks and for reading the object's last 5000 bytes.
  static constexpr std::size_t PACK_SIZE = 4'500'000;

  // cdn_ can use fake_.base_url() here because fake_ is declared, and so built, before cdn_. The
  // partial file is written at full size before it is opened for writing, so positional writes
  // land inside it.
  RemoteTest()
      : pack_(kest_test::pattern_bytes(PACK_SIZE, 11)), cdn_(endpoint_for(fake_.base_url())) {
    fake_.put(PACK, pack_);
    const Bytes blank(PACK_SIZE, UNTOUCHED);
    if (!kest_platform::write_file(partial_path(), blank)) std::abort();
    auto file = kest_platform::File::open_write(partial_path());
    if (!file) std::abort();
    file_ = std::move(*file);
  }

  // The partial file lives in the scratch directory.
  std::filesystem::path partial_path() const { return dir_ / "game.kesp.partial"; }

  Bytes partial() const {
    auto bytes = kest_platform::read_file(partial_path());
    if (!bytes) std::abort();
    return std::move(*bytes);
  }

  // The partial file holds the pack's bytes in [first, first + count) and the marker elsewhere.
  void expect_file_holds(std::uint64_t first, std::uint64_t count) const {
    // Starts from the all-marker file and copies in only the pack bytes of the given span. A count
    // of 0 therefore means nothing may have been written.
    Bytes expected(PACK_SIZE, UNTOUCHED);
    std::copy_n(pack_.begin() + static_cast<std::ptrdiff_t>(first), count,
                expected.begin() + static_cast<std::ptrdiff_t>(first));
    EXPECT_TRUE(partial() == expected) << "file differs for " << first << "+" << count;
  }

  // Always uses the fixture's endpoint, pack name, open file and counter. The default stop token
  // never stops.
  std::expected<void, CoreError> fetch(std::uint64_t start, std::uint64_t len,
                                       std::stop_token stop = {}) {
    return remote::fetch_range(cdn_, PACK, file_, counter_, start, len, std::move(stop));
  }

  std::vector<std::string> warnings() const { return logs_.messages(spdlog::level::warn, TARGET); }

  // On the test clock, for a fault whose body pieces are each `gap` apart (the first too): lets
  // `pieces` of them out one at a time, each once the client has taken the one before (its wait
  // on the clock then runs from that piece's time), so that every piece is a chunk of its own.
  void let_out(kest_launcher_core::testing::ManualClock& clock, int pieces,
               Clock::duration gap) const {
    // After taking a piece, the client waits on the clock until that moment plus the read
    // time-out. That wait is how the driver knows a piece was taken.
    const auto limit = cdn_.http->config().read_timeout.value();
    // Each round first sees the server blocked until now + gap. From the second piece on, it also
    // sees the client's read wait, then advances by gap, which releases exactly one piece.
    for (int k = 0; k < pieces; ++k) {
      EXPECT_TRUE(clock.wait_for_waiter(clock.now() + gap)) << "the server's pause " << k;
      if (k > 0) {
        EXPECT_TRUE(clock.wait_for_waiter(clock.now() + limit)) << "the client's wait";
      }
      clock.advance(gap);
    }
  }
  // Ends the retry pause that has begun now.
  static void end_pause(kest_launcher_core::testing::ManualClock& clock, Clock::duration pause) {
    // Advances only after the retrying code is seen waiting for the pause's exact end, so the next
    // try starts at a known time.
    EXPECT_TRUE(clock.wait_for_waiter(clock.now() + pause)) << "the retry pause";
    clock.advance(pause);
  }

  kest_test::LogCapture logs_;
  // Holds the partial file.
  kest_test::ScratchDir dir_{"remote"};
  Bytes pack_;
  FakeCdn fake_;
  Endpoint cdn_;
  kest_platform::File file_;
  // Shared byte counter that fetch_range adds to as bytes are kept. Tests reset it between cases.
  std::atomic<std::uint64_t> counter_{0};
};

// Joining adds one slash and nothing else: no slash is removed, spaces and percent signs are kept,
// and an empty name leaves a trailing slash.
TEST(UrlJoin, JoinsVerbatim) {
  struct Case {
    const char* base;
    const char* name;
    const char* url;
  };
  for (const Case& c :
       {Case{"https://cdn.example", "latest.json", "https://cdn.example/latest.json"},
        Case{"https://cdn.example", "/m.json", "https://cdn.example//m.json"},
        Case{"http://h/a", "b c/d%20", "http://h/a/b c/d%20"}, Case{"http://h", "", "http://h/"}}) {
    EXPECT_EQ(remote::url_join(c.base, c.name), c.url);
  }
}

// The pause before try n is 0, 500 and 1000 ms for n = 0, 1, 2. Tries therefore start at t0, t0 +
// 500 ms and t0 + 1500 ms, and three failures end the schedule.
TEST(Retries, PauseScheduleAndWarnings) {
  EXPECT_EQ(remote::pause_before(0), 0ms);
  EXPECT_EQ(remote::pause_before(1), 500ms);
  EXPECT_EQ(remote::pause_before(2), 1000ms);

  // On the test clock each pause is seen waiting for its exact end before the time moves there.
  kest_test::LogCapture logs;
  kest_launcher_core::testing::ManualClock clock;
  const auto t0 = clock.now();
  std::vector<Clock::time_point> starts;
  // Runs on another thread because the pauses block until the main thread advances the clock.
  auto retried = std::async(std::launch::async, [&] {
    return remote::with_retries("obj", {}, [&]() -> std::expected<int, CoreError> {
      starts.push_back(clock.now());
      return std::unexpected(CoreError::network("try " + std::to_string(starts.size())));
    });
  });
  for (const auto pause : {500ms, 1000ms}) {
    EXPECT_TRUE(clock.wait_for_waiter(clock.now() + pause)) << "no pause of " << pause.count();
    clock.advance(pause);
  }
  // Joins the async task. The clock has been advanced through both pauses by now.
  const auto result = retried.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::network("try 3"));  // the last try's error
  EXPECT_THAT(starts, ElementsAre(t0, t0 + 500ms, t0 + 1500ms));
  EXPECT_THAT(
      logs.messages(spdlog::level::warn, TARGET),
      ElementsAre("obj: attempt 1 failed: network: try 1", "obj: attempt 2 failed: network: try 2",
                  "obj: attempt 3 failed: network: try 3"));
}

// The stop arrives while the first pause is waiting, and the clock is never advanced. The pause
// therefore has to end on the stop itself.
TEST(Retries, CancelledDuringPauseEndsAtOnce) {
  FakeCdn fake;
  fake.set_fault("latest.json", CdnFault{}.answer(404));
  const Endpoint cdn = endpoint_for(fake.base_url());
  kest_test::LogCapture logs;
  kest_launcher_core::testing::ManualClock clock;
  std::stop_source stop;
  // Requests the stop only after the fetch is seen waiting for the 500 ms pause end, so the first
  // try has already failed.
  std::thread canceller([&] {
    // The first try fails at once; the stop comes while the 500 ms pause waits.
    EXPECT_TRUE(clock.wait_for_waiter(clock.now() + 500ms));
    stop.request_stop();
  });
  auto latest = remote::fetch_latest(cdn, stop.get_token());
  canceller.join();
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().kind(), CoreError::Kind::Cancelled);
  EXPECT_EQ(latest.error().display(), "network: stopped before retrying");
  // The stop ends the schedule in the pause, so no second try is made and only the first try's
  // failure is logged.
  EXPECT_EQ(fake.requests("latest.json"), 1U);
  EXPECT_THAT(logs.messages(spdlog::level::warn, TARGET),
              ElementsAre(StartsWith("latest.json: attempt 1 failed: ")));
}

// Fails exactly as many times as there are tries, so the last error is returned unchanged and
// there is no fourth request.
TEST_F(RemoteTest, LatestFailingThreeTimesWarnsPerTry) {
  fake_.fail_first("latest.json", 404, 3);
  auto latest = remote::fetch_latest(cdn_);
  ASSERT_FALSE(latest);
  const HttpError refusal = HttpError::for_status(404, fake_.url("latest.json"));
  const std::string status = refusal.display();
  EXPECT_EQ(latest.error(), CoreError::network(refusal));
  EXPECT_THAT(warnings(), ElementsAre("latest.json: attempt 1 failed: network: " + status,
                                      "latest.json: attempt 2 failed: network: " + status,
                                      "latest.json: attempt 3 failed: network: " + status));
  EXPECT_EQ(fake_.requests("latest.json"), 3U);
}

// One 503 costs one warning and one extra request, and the second answer is parsed.
TEST_F(RemoteTest, LatestSucceedsAfterAFailure) {
  fake_.put("latest.json", R"({"build":"b7","manifest":"manifests/b7.json"})");
  fake_.fail_first("latest.json", 503, 1);
  auto latest = remote::fetch_latest(cdn_);
  ASSERT_TRUE(latest) << latest.error().display();
  EXPECT_EQ(*latest, (remote::Latest{"b7", "manifests/b7.json"}));
  EXPECT_EQ(warnings().size(), 1U);
  EXPECT_THAT(warnings()[0], StartsWith("latest.json: attempt 1 failed: network: HTTP status "
                                        "server error (503 Service Unavailable)"));
  EXPECT_EQ(fake_.requests("latest.json"), 2U);
}

// The status decides before the body is read: an error page that breaks off is still reported
// as the status failure, for "latest.json" and for a manifest alike.
TEST_F(RemoteTest, ErrorStatusFailsBeforeItsBodyIsRead) {
  // Maps both fetches to one result type so the same checks apply to each name.
  const auto fetch = [this](const std::string& name) -> std::expected<void, CoreError> {
    if (name == "latest.json") {
      auto latest = remote::fetch_latest(cdn_);
      if (!latest) return std::unexpected(latest.error());
      return {};
    }
    auto manifest = remote::fetch_manifest(cdn_, name);
    if (!manifest) return std::unexpected(manifest.error());
    return {};
  };
  for (const std::string name : {"latest.json", "m/b3.json"}) {
    SCOPED_TRACE(name);
    logs_.clear();
    // A 503 whose body breaks after 10 bytes. The reported error is the status, not a broken read.
    fake_.set_fault(name, CdnFault{}.answer(503).cut(10));
    auto result = fetch(name);
    ASSERT_FALSE(result);
    const std::string status = HttpError::for_status(503, fake_.url(name)).display();
    EXPECT_EQ(result.error().display(), "network: " + status);
    EXPECT_THAT(warnings(), ElementsAre(name + ": attempt 1 failed: network: " + status,
                                        name + ": attempt 2 failed: network: " + status,
                                        name + ": attempt 3 failed: network: " + status));
  }
}

// Accepted bodies show that unknown fields are ignored, an array is read in the same order, and
// whitespace around the object is allowed. A missing manifest field or trailing text is refused.
TEST_F(RemoteTest, LatestBodies) {
  struct Case {
    const char* body;
    bool ok;
  };
  for (const Case& c : {
           Case{R"({"cdn":1,"build":"b1","extra":{"x":[1]},"manifest":"m1.json"})", true},
           Case{R"(["b1","m1.json"])", true},
           Case{" {\"build\":\"b1\",\"manifest\":\"m1.json\"}\n", true},
           Case{R"({"build":"b1"})", false},
           Case{R"({"build":"b1","manifest":"m1.json"} x)", false},
       }) {
    SCOPED_TRACE(c.body);
    logs_.clear();
    // Clears request counts so each body's count starts from zero.
    fake_.reset_counters();
    fake_.put("latest.json", c.body);
    auto latest = remote::fetch_latest(cdn_);
    if (c.ok) {
      ASSERT_TRUE(latest) << latest.error().display();
      EXPECT_EQ(*latest, (remote::Latest{"b1", "m1.json"}));
      EXPECT_EQ(fake_.requests("latest.json"), 1U);
      continue;
    }
    ASSERT_FALSE(latest);
    // The expected error wraps the JSON reader's own message as an HTTP decode error. Decode
    // failures are retried, giving three requests and three warnings.
    auto reader = kespack::json::read<remote::Latest>(std::string_view(c.body));
    ASSERT_FALSE(reader);
    EXPECT_EQ(latest.error(), CoreError::network(HttpError::decode(reader.error().message())));
    EXPECT_EQ(fake_.requests("latest.json"), 3U);
    EXPECT_EQ(warnings().size(), 3U);
  }
}

// An unparsable manifest is a verification error carrying the manifest's name, yet it is retried
// like a network failure. A 404 stays a network error.
TEST_F(RemoteTest, ManifestParsedOrRefusedAsVerification) {
  auto built = kest_test::PackBuilder().build_name("b9").add("assets/a.txt", "alpha").build();
  fake_.put("m/b9.json", kespack::manifest::write_manifest_compact(built.manifest));
  auto manifest = remote::fetch_manifest(cdn_, "m/b9.json");
  ASSERT_TRUE(manifest) << manifest.error().display();
  EXPECT_EQ(manifest->build, "b9");
  ASSERT_EQ(manifest->entries.size(), 1U);
  EXPECT_TRUE(warnings().empty());

  const std::string_view not_json = "{\"manifest_version\": 1,\n  nope";
  fake_.put("broken.json", not_json);
  auto broken = remote::fetch_manifest(cdn_, "broken.json");
  ASSERT_FALSE(broken);
  auto reader = kespack::manifest::parse_manifest(not_json);
  ASSERT_FALSE(reader);
  EXPECT_EQ(broken.error(),
            CoreError::verification("manifest broken.json: " + reader.error().message()));
  // The parser's message keeps the position of the fault.
  EXPECT_THAT(broken.error().text(), HasSubstr(" at line 2 column "));
  EXPECT_EQ(fake_.requests("broken.json"), 3U);
  EXPECT_EQ(warnings().size(), 3U);

  auto missing = remote::fetch_manifest(cdn_, "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            CoreError::network(HttpError::for_status(404, fake_.url("absent.json"))));
}

// Each case expects exactly one request for the inclusive span, a counter equal to the length, and
// the pack bytes at their own offsets only.
TEST_F(RemoteTest, RangesLandAtTheirPositions) {
  struct Case {
    std::uint64_t start;
    std::uint64_t len;
  };
  // Smaller than a write block, several blocks and a part, and the object's last byte.
  for (const Case& c : {Case{0, 1}, Case{1000, 70'000}, Case{3, 3 * remote::WRITE_BLOCK + 17},
                        Case{PACK_SIZE - 5000, 5000}}) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.len));
    fake_.reset_counters();
    counter_ = 0;
    // Resets the partial file to all markers, so bytes from an earlier case cannot satisfy this
    // one.
    if (!kest_platform::write_file(partial_path(), Bytes(PACK_SIZE, UNTOUCHED))) std::abort();
    ASSERT_TRUE(fetch(c.start, c.len));
    EXPECT_EQ(counter_, c.len);
    EXPECT_THAT(fake_.ranges(PACK), ElementsAre(range_header(c.start, c.start + c.len - 1)));
    expect_file_holds(c.start, c.len);
  }
  EXPECT_TRUE(warnings().empty());
}

// An empty range at any offset succeeds without contacting the server and without counting or
// writing.
TEST_F(RemoteTest, EmptyRangeIsDoneWithoutARequest) {
  ASSERT_TRUE(fetch(0, 0));
  ASSERT_TRUE(fetch(500, 0));
  EXPECT_EQ(fake_.requests(PACK), 0U);
  EXPECT_EQ(counter_, 0U);
  expect_file_holds(0, 0);
}

TEST_F(RemoteTest, StatusOtherThan206FailsWithoutWriting) {
  struct Case {
    CdnFault fault;
    const char* shown;
  };
  // A 200 from a server that ignores the range counts as a failure too. Every try reports "after 0
  // bytes" because nothing is kept before the status is checked.
  for (const Case& c : {Case{CdnFault{}.ignoring_range(), "200 OK"},
                        Case{CdnFault{}.answer(503), "503 Service Unavailable"},
                        Case{CdnFault{}.answer(599), "599 <unknown status code>"}}) {
    SCOPED_TRACE(c.shown);
    logs_.clear();
    fake_.reset_counters();
    fake_.set_fault(PACK, c.fault);
    auto result = fetch(100, 200'000);
    ASSERT_FALSE(result);
    const std::string text =
        std::string(PACK) + ": expected 206 for a range request, got " + c.shown;
    EXPECT_EQ(result.error(), CoreError::network(text));
    EXPECT_THAT(
        warnings(),
        ElementsAre(
            "game.kesp: range 100+200000: attempt 1 failed after 0 bytes: network: " + text,
            "game.kesp: range 100+200000: attempt 2 failed after 0 bytes: network: " + text,
            "game.kesp: range 100+200000: attempt 3 failed after 0 bytes: network: " + text));
    EXPECT_EQ(fake_.requests(PACK), 3U);
    EXPECT_EQ(counter_, 0U);
    expect_file_holds(0, 0);
  }
}

TEST_F(RemoteTest, A206ForOtherBytesFailsWithoutWriting) {
  struct Case {
    CdnFault fault;
    const char* holds;
  };
  // A 206 whose Content-Range is shifted by 10 bytes, or missing, is refused before any body byte
  // is written.
  for (const Case& c : {Case{CdnFault{}.shifting_range(10), "\"bytes 110-200109/4500000\""},
                        Case{CdnFault{}.without_content_range(), "no Content-Range"}}) {
    SCOPED_TRACE(c.holds);
    logs_.clear();
    fake_.reset_counters();
    fake_.set_fault(PACK, c.fault);
    auto result = fetch(100, 200'000);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              CoreError::network(std::string(PACK) +
                                 ": asked for bytes 100-200099, the answer holds " + c.holds));
    EXPECT_EQ(warnings().size(), 3U);
    EXPECT_EQ(fake_.requests(PACK), 3U);
    EXPECT_EQ(counter_, 0U);
    expect_file_holds(0, 0);
  }
}

TEST_F(RemoteTest, CutBodyResumesAtTheTrueTail) {
  // The cut falls after two whole write blocks and part of a third, which must reach the file too.
  const std::uint64_t start = 12'345;
  // Three write blocks with a cut at k, which is two blocks plus 40,001 bytes. The partly filled
  // third block must still be written before the retry.
  const std::uint64_t len = 3 * remote::WRITE_BLOCK;
  const std::uint64_t k = 2 * remote::WRITE_BLOCK + 40'001;
  // The script applies the cut to the first answer only. The retry gets the rest whole, asking
  // from start + k.
  fake_.script(PACK, {CdnFault{}.cut(k)});
  ASSERT_TRUE(fetch(start, len));
  EXPECT_THAT(fake_.ranges(PACK), ElementsAre(range_header(start, start + len - 1),
                                              range_header(start + k, start + len - 1)));
  ASSERT_EQ(warnings().size(), 1U);
  EXPECT_THAT(warnings()[0],
              StartsWith("game.kesp: range 12345+" + std::to_string(len) +
                         ": attempt 1 failed after " + std::to_string(k) + " bytes: network: "));
  // The counter reaches len and not len + k, so bytes kept from the cut try are not counted again.
  EXPECT_EQ(counter_, len);
  expect_file_holds(start, len);
}

TEST_F(RemoteTest, CutTwiceThenComplete) {
  const std::uint64_t start = 0;
  const std::uint64_t len = 600'000;
  // The second cut falls 300,000 bytes into the retry that starts at 1000. The third request
  // therefore starts at 301,000, and the warning reports that running total.
  fake_.script(PACK, {CdnFault{}.cut(1000), CdnFault{}.cut(300'000)});
  ASSERT_TRUE(fetch(start, len));
  EXPECT_THAT(fake_.ranges(PACK), ElementsAre(range_header(0, len - 1), range_header(1000, len - 1),
                                              range_header(301'000, len - 1)));
  ASSERT_EQ(warnings().size(), 2U);
  EXPECT_THAT(warnings()[1], HasSubstr("attempt 2 failed after 301000 bytes"));
  EXPECT_EQ(counter_, len);
  expect_file_holds(start, len);
}

TEST_F(RemoteTest, OverrunKeepsTheBytesBeforeTheChunk) {
  // 16 KiB pieces, each a chunk of its own: six whole pieces fit, the seventh holds the range's
  // last 1696 bytes and 14688 more. Each retry asks for those 1696 and gets one such piece.
  const std::uint64_t start = 7;
  // 6 × 16,384 + 1696 = 100,000 bytes, matching the "7+100000" in the error.
  const std::uint64_t len = 6 * 16384 + 1696;
  fake_.set_fault(PACK, CdnFault{}.overrun(14'688).in_chunks(16384).delay_body(20ms).stall(20ms));
  kest_launcher_core::testing::ManualClock clock;
  // Drives the clock for 7 pieces in the first try, the 500 ms pause, one piece in the second try,
  // the 1000 ms pause, and one piece in the third try.
  std::jthread driver([&] {
    let_out(clock, 7, 20ms);
    end_pause(clock, 500ms);
    let_out(clock, 1, 20ms);
    end_pause(clock, 1000ms);
    let_out(clock, 1, 20ms);
  });
  auto result = fetch(start, len);
  driver.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::network("game.kesp: range 7+100000 overran by 14688 bytes"));
  const auto seen = warnings();
  ASSERT_EQ(seen.size(), 3U);
  const std::regex after(R"(attempt \d failed after (\d+) bytes: network: game\.kesp: range )"
                         R"(7\+100000 overran by 14688 bytes$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(seen[0], match, after)) << seen[0];
  // Parsed from the first warning: 98,304, all six whole pieces. The chunk that overran is
  // discarded entirely, including its 1696 in-range bytes.
  const std::uint64_t kept = std::stoull(match[1].str());
  EXPECT_EQ(kept, 6U * 16384U);  // everything before the overrunning chunk
  EXPECT_EQ(counter_, kept);
  EXPECT_EQ(fake_.ranges(PACK).back(), range_header(start + kept, start + len - 1));
  expect_file_holds(start, kept);
}

TEST_F(RemoteTest, OverrunAfterTheWholeRangeAsksForNothingMore) {
  // The range arrives whole and extra bytes follow in a chunk of their own: no retry can ask for
  // an empty tail, so the first failure is final.
  const std::uint64_t len = 6 * 16384;
  // 100 extra bytes follow the full 98,304-byte range as a seventh chunk. The whole range is kept
  // and counted.
  fake_.set_fault(PACK, CdnFault{}.overrun(100).in_chunks(16384).delay_body(20ms).stall(20ms));
  kest_launcher_core::testing::ManualClock clock;
  std::jthread driver([&] { let_out(clock, 7, 20ms); });
  auto result = fetch(0, len);
  driver.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::network("game.kesp: range 0+98304 overran by 100 bytes"));
  EXPECT_THAT(warnings(), ElementsAre("game.kesp: range 0+98304: attempt 1 failed after 98304 "
                                      "bytes: network: game.kesp: range 0+98304 overran by 100 "
                                      "bytes"));
  EXPECT_EQ(fake_.requests(PACK), 1U);
  EXPECT_EQ(counter_, len);
  expect_file_holds(0, len);
}

TEST_F(RemoteTest, ShortBodyIsAFailedTry) {
  // The range runs 100 bytes past the object's end: the first answer holds 100 bytes, the retry
  // for the remaining tail lies wholly outside the object.
  const std::uint64_t start = PACK_SIZE - 100;
  // Only 100 bytes lie before the object's end. The first answer is short. The retry asks for
  // 4,500,000..4,500,099, which the server refuses with 416 while the 100 bytes stay kept.
  auto result = fetch(start, 200);
  ASSERT_FALSE(result);
  const auto seen = warnings();
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0],
            "game.kesp: range 4499900+200: attempt 1 failed after 100 bytes: network: game.kesp: "
            "range 4499900+200 returned 100 bytes");
  EXPECT_EQ(seen[1],
            "game.kesp: range 4499900+200: attempt 2 failed after 100 bytes: network: game.kesp: "
            "expected 206 for a range request, got 416 Range Not Satisfiable");
  EXPECT_THAT(fake_.ranges(PACK).back(), range_header(PACK_SIZE, PACK_SIZE + 99));
  EXPECT_EQ(counter_, 100U);
  expect_file_holds(start, 100);
}

TEST_F(RemoteTest, WriteFailureIsAnIoError) {
  // Opening the partial file read-only makes every write fail.
  auto read_only = kest_platform::File::open_read(partial_path());
  ASSERT_TRUE(read_only);
  // Each try fails before anything is kept, so all three requests ask for 0..299,999 and the
  // counter stays 0.
  auto result = remote::fetch_range(cdn_, PACK, *read_only, counter_, 0, 300'000);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(fake_.requests(PACK), 3U);
  EXPECT_THAT(fake_.ranges(PACK).back(), range_header(0, 299'999));
  EXPECT_EQ(warnings().size(), 3U);
  EXPECT_EQ(counter_, 0U);
}

TEST_F(RemoteTest, CancelWritesWhatArrivedAndStops) {
  // On the test clock the head comes at 1 ms and a first piece (small enough to arrive whole) at
  // 2 ms; the server then waits longer than the test ever moves the clock. After each arrival the
  // client waits on the clock until its last byte's time plus the read time-out: once that wait
  // is seen, the piece is in. Only the stop then ends the transfer short of the range.
  constexpr std::uint64_t PIECE = 1000;
  // The head is sent after 1 ms, then 1000-byte pieces 1 ms apart, followed by a stall of an hour
  // that the test never reaches.
  fake_.set_fault(PACK, CdnFault{}.delay_head(1ms).delay_body(1ms).in_chunks(PIECE).stall(1h));
  const auto limit = cdn_.http->config().read_timeout.value();
  kest_launcher_core::testing::ManualClock clock;
  const auto t0 = clock.now();
  std::stop_source stop;
  // For the head and then the first piece: waits for the server's pause, advances 1 ms, then waits
  // until the client is blocked on its read deadline. Only then is the stop requested, so exactly
  // one piece has arrived.
  std::thread canceller([&] {
    for (const auto arrival : {t0 + 1ms, t0 + 2ms}) {
      EXPECT_TRUE(clock.wait_for_waiter(arrival)) << "the server's pause";
      clock.advance(1ms);
      EXPECT_TRUE(clock.wait_for_waiter(arrival + limit)) << "the client's wait";
    }
    stop.request_stop();
  });
  auto result = fetch(50, 500'000, stop.get_token());
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Cancelled);
  // A cancelled try is not retried and is not logged as a failed attempt.
  EXPECT_EQ(fake_.requests(PACK), 1U);
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(counter_, PIECE);  // received before the stop, below one write block
  expect_file_holds(50, PIECE);
}

// Splits a real pack at the header end, each entry offset, the data end and the file end. Each
// piece is fetched on its own thread with its own write handle into one shared file, and all
// threads add to one counter.
TEST(RemoteNginx, RangesOfARealPack) {
  kest_test::ScratchDir root("remote-nginx");
  auto built = kest_test::PackBuilder()
                   .add("assets/a.txt", "alpha")
                   .gap(1000)
                   .add("assets/big.bin", kest_test::pattern_bytes(3'000'000, 5))
                   .add("assets/c.bin", kest_test::pattern_bytes(70'000, 6))
                   .build();
  built.write_to(root / PACK);
  auto nginx = kest_test::Nginx::start(root.path());
  ASSERT_TRUE(nginx) << nginx.error();
  const Endpoint cdn = endpoint_for((*nginx)->base_url());

  // Cover the whole pack: header, each entry with the gap before it, and the index.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::uint64_t at = 0;
  std::vector<std::uint64_t> cuts{0};
  for (const auto& entry : built.manifest.entries) cuts.push_back(entry.offset);
  cuts.push_back(built.data_end);
  cuts.push_back(built.bytes.size());
  // A repeated cut would give an empty range, which fetch_range completes without a request.
  std::sort(cuts.begin(), cuts.end());
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    ranges.emplace_back(cuts[i], cuts[i + 1] - cuts[i]);
    at += cuts[i + 1] - cuts[i];
  }
  // The ranges must add up to the whole pack with no gap or overlap.
  ASSERT_EQ(at, built.bytes.size());

  const auto path = root / "game.kesp.partial";
  ASSERT_TRUE(kest_platform::write_file(path, Bytes(built.bytes.size(), 0)));
  std::atomic<std::uint64_t> counter{0};
  std::vector<std::thread> workers;
  // One slot per range, so each thread writes only its own index.
  std::vector<std::optional<CoreError>> errors(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    workers.emplace_back([&, i] {
      auto file = kest_platform::File::open_write(path);
      if (!file) std::abort();
      auto result =
          remote::fetch_range(cdn, PACK, *file, counter, ranges[i].first, ranges[i].second);
      if (!result) errors[i] = result.error();
    });
  }
  for (auto& worker : workers) worker.join();
  for (const auto& error : errors) EXPECT_FALSE(error) << error->display();
  EXPECT_EQ(counter, built.bytes.size());
  auto fetched = kest_platform::read_file(path);
  ASSERT_TRUE(fetched);
  EXPECT_TRUE(*fetched == built.bytes);
}

}  // namespace
