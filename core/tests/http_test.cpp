/*
 * Tests the HTTP client against local servers: a fake CDN with scriptable faults, a fake account
 * server, nginx and, outside Windows, an https server run in the process with httplib. Helpers
 * build clients, GET requests and seeded random bodies, and Collector gathers streamed chunks
 * under a mutex so the test thread can wait for a byte count while the transfer runs elsewhere.
 * send returns a whole response, while stream passes the status and headers to a head callback
 * that may decline the body and each chunk to a callback that may stop it. The read time-out test
 * steps a ManualClock in place of real time, and the last tests check the shared client's settings
 * and the per-target loggers.
 */
#include "kest_launcher_core/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <httplib.h>
#endif
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kest_launcher_core/error.hpp"
#include "kest_launcher_core/logger.hpp"
#include "kest_launcher_core/testing.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/process.hpp"
#include "support/closed_port.hpp"
#include "support/fake_account.hpp"
#include "support/fake_cdn.hpp"
#include "support/nginx.hpp"
#include "support/scratch_dir.hpp"
#include "support/system.hpp"

namespace {

using namespace std::chrono_literals;
using kest_launcher_core::Endpoint;
using kest_launcher_core::HttpClient;
using kest_launcher_core::HttpConfig;
using kest_launcher_core::HttpError;
using kest_launcher_core::HttpHeaders;
using kest_launcher_core::Request;
using kest_launcher_core::SharedHttp;
using kest_test::CdnFault;
using kest_test::FakeCdn;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// A fixed seed makes the same size and seed give the same bytes, so each test can rebuild any
// expected slice.
Bytes random_bytes(std::size_t size, unsigned seed = 7) {
  std::mt19937 engine(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(engine());
  return bytes;
}

// Copies count bytes from index first; first + count must not pass the end of bytes.
Bytes slice(const Bytes& bytes, std::size_t first, std::size_t count) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(first),
          bytes.begin() + static_cast<std::ptrdiff_t>(first + count)};
}

// A failed creation is recorded as a test failure with the error's text, and nullptr is returned
// in place of the client.
SharedHttp make_client(const HttpConfig& config) {
  auto client = HttpClient::create(config);
  if (!client) ADD_FAILURE() << client.error().display();
  return client ? *client : nullptr;
}

// For tests of what is sent and received rather than of time-outs: a slow machine (wine on a
// loaded one) may leave a second between two bytes.
HttpConfig patient_config() {
  // Connect time-out, read time-out and idle connections kept per host, in that order, as the
  // calls make_client({10s, LIMIT, 8}) and make_client({2s, 1h, 8}) below also rely on.
  return {10s, 10s, 8};
}

// A GET with an empty body and exactly the headers given.
Request get(std::string url, HttpHeaders headers = {}) {
  return {"GET", std::move(url), std::move(headers), {}};
}

// A set sorts and drops repeats, so a comparison ignores header order.
std::set<std::string> header_names(const kest_test::SeenRequest& seen) {
  std::set<std::string> names;
  for (const auto& header : seen.headers) names.insert(header.first);
  return names;
}

// Returns the first value whose name matches exactly, case included; "<absent>" makes a missing
// header visible in a failure message.
std::string header_value(const kest_test::SeenRequest& seen, std::string_view name) {
  for (const auto& [key, value] : seen.headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

// Collects a streamed body. The transfer's thread adds to it while another may wait for a count
// of bytes.
struct Collector {
  Bytes body;
  std::size_t chunks = 0;
  // The callback captures this, so the Collector must outlive the transfer. Notifying after the
  // lock is released lets a waiter take it at once, and returning true tells the transfer to go
  // on.
  HttpClient::ChunkFn sink() {
    return [this](std::span<const std::uint8_t> chunk) {
      {
        const std::lock_guard lock(mutex);
        body.insert(body.end(), chunk.begin(), chunk.end());
        ++chunks;
      }
      arrived.notify_all();
      return true;
    };
  }
  // Blocks until at least `bytes` have arrived; false after the hang guard.
  bool wait_for(std::size_t bytes) {
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting and after each wake-up, so bytes that came before
    // the call count and spurious wake-ups do not end the wait.
    return arrived.wait_for(lock, kest_launcher_core::testing::HANG_GUARD,
                            [&] { return body.size() >= bytes; });
  }

 private:
  std::mutex mutex;
  std::condition_variable arrived;
};

// Accepts any status and headers, so the body is always read.
const HttpClient::HeadFn accept_any = [](std::uint16_t, const HttpHeaders&) { return true; };

// Only slashes at the very end go, however many: a trailing blank or backslash stops the trimming,
// case and inner double slashes stay, and "///" leaves an empty base.
TEST(HttpEndpoint, RemovesEveryTrailingSlashAndNothingElse) {
  const auto http = make_client(patient_config());
  const struct {
    std::string given;
    std::string base;
  } cases[] = {
      {"https://api.example.test/api/", "https://api.example.test/api"},
      {"https://api.example.test/api///", "https://api.example.test/api"},
      {"https://api.example.test/api", "https://api.example.test/api"},
      {"https://api.example.test/api/ ", "https://api.example.test/api/ "},
      {"https://cdn.example.test/x\\", "https://cdn.example.test/x\\"},
      {" HTTP://Cdn//x/", " HTTP://Cdn//x"},
      {"/", ""},
      {"///", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const Endpoint endpoint(c.given, http);
    EXPECT_EQ(endpoint.base, c.base) << "given \"" << c.given << "\"";
    // The endpoint holds the very client it was given, as the pointer comparison shows.
    EXPECT_EQ(endpoint.http, http);
  }
}

// A known code gets its standard phrase after the number; 299 and 599, which have none, get
// "<unknown status code>".
TEST(HttpStatus, StandardPhraseOrUnknown) {
  const struct {
    std::uint16_t status;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {206, "206 Partial Content"},
      {301, "301 Moved Permanently"},
      {404, "404 Not Found"},
      {416, "416 Range Not Satisfiable"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(kest_launcher_core::status_text(c.status), c.text);
}

TEST(HttpStatus, ErrorStatusesAreFourHundredToFiveNinetyNine) {
  const std::string url = "http://127.0.0.1:9/latest.json";
  const struct {
    std::uint16_t status;
    const char* text;  // nullptr: not an error
  } cases[] = {
      {206, nullptr},
      {399, nullptr},
      {400, "HTTP status client error (400 Bad Request) for url (http://127.0.0.1:9/latest.json)"},
      {404, "HTTP status client error (404 Not Found) for url (http://127.0.0.1:9/latest.json)"},
      {503,
       "HTTP status server error (503 Service Unavailable) for url "
       "(http://127.0.0.1:9/latest.json)"},
      {599,
       "HTTP status server error (599 <unknown status code>) for url "
       "(http://127.0.0.1:9/latest.json)"},
      {600, nullptr},
  };
  // Only 400 through 599 are errors: 399 and 600 give none, 4xx read "client error", 5xx "server
  // error", and each text ends with the url in parentheses.
  for (const auto& c : cases) {
    const auto error = kest_launcher_core::error_for_status(c.status, url);
    if (c.text == nullptr) {
      EXPECT_FALSE(error) << c.status;
      continue;
    }
    ASSERT_TRUE(error) << c.status;
    EXPECT_EQ(error->kind(), HttpError::Kind::Status);
    EXPECT_EQ(error->status(), c.status);
    EXPECT_EQ(error->display(), c.text);
  }
}

TEST(HttpStatus, NetworkErrorsCarryTheClientsDescription) {
  // The decode text is kept word for word, and CoreError::network only puts "network: " in front
  // of the whole display.
  const auto decode = HttpError::decode("expected value at line 1 column 1");
  EXPECT_EQ(decode.display(), "error decoding response body: expected value at line 1 column 1");
  EXPECT_EQ(kest_launcher_core::CoreError::network(decode).display(),
            "network: error decoding response body: expected value at line 1 column 1");
}

// Each test gets its own fake CDN and client, so request and connection counts start anew.
class HttpTest : public testing::Test {
 protected:
  FakeCdn cdn;
  SharedHttp http = make_client(patient_config());
};

TEST_F(HttpTest, RequestsCarryOnlyTheCallersHeaders) {
  cdn.put("obj", "hello");
  auto response = http->send(get(cdn.url("obj"), {{"Authorization", "Bearer tok.en"}}));
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(std::string(response->body.begin(), response->body.end()), "hello");

  const auto seen = cdn.seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].method, "GET");
  // libcurl's own Host and Accept, then exactly the caller's: no user agent, no Expect, no
  // content type, no compression negotiation.
  EXPECT_THAT(header_names(seen[0]), testing::ElementsAre("Accept", "Authorization", "Host"));
  EXPECT_EQ(header_value(seen[0], "Authorization"), "Bearer tok.en");
}

TEST_F(HttpTest, PostBodiesArriveExactly) {
  cdn.put("v1/login", R"({"ok":true})");
  const std::string small = R"({"ident":"p\u00e9","password":"pw"})";
  // Large enough that libcurl would otherwise ask for "100-continue".
  std::string large(3 << 20, 'x');
  const struct {
    std::string body;
    HttpHeaders headers;
    std::set<std::string> names;
  } cases[] = {
      {small,
       {{"content-type", "application/json"}},
       {"Accept", "Content-Length", "Host", "content-type"}},
      {large,
       {{"content-type", "application/json"}},
       {"Accept", "Content-Length", "Host", "content-type"}},
      // Without a content type of the caller's, none is sent (not libcurl's form type).
      {small, {}, {"Accept", "Content-Length", "Host"}},
      {"", {}, {"Accept", "Content-Length", "Host"}},
  };
  const auto patient = make_client(patient_config());
  for (const auto& c : cases) {
    // Under wine an upload above 1 MiB to the test server now and then stalls until the server's
    // read time-out (a 400 after 5 s): not yet understood, so that case is left to Linux.
    if (kest_test::ON_WINDOWS && c.body.size() > (1U << 20)) continue;
    // Counts reset for each case, so seen() holds only this case's request.
    cdn.reset_counters();
    auto response = patient->send({"POST", cdn.url("v1/login"), c.headers, c.body});
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 200);
    const auto seen = cdn.seen();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_TRUE(seen[0].body == c.body) << "body of " << c.body.size() << " bytes changed";
    // Content-Length goes out even for the empty body, and the caller's content-type keeps its
    // lowercase name.
    EXPECT_EQ(header_names(seen[0]), c.names) << "body of " << c.body.size() << " bytes";
    if (!c.headers.empty()) {
      EXPECT_EQ(header_value(seen[0], "content-type"), "application/json");
    }
  }
}

TEST_F(HttpTest, RequestsThatCannotBeBuiltAreNotSent) {
  cdn.put("obj", "x");
  const struct {
    const char* what;
    Request request;
  } cases[] = {
      {"line break in a value", get(cdn.url("obj"), {{"Authorization", "Bearer s3cr3t\r\nX: y"}})},
      {"control character in a value",
       get(cdn.url("obj"), {{"Authorization", "Bearer s3cr3t\x01"}})},
      {"blank in a name", get(cdn.url("obj"), {{"Bad Name", "v"}})},
      {"empty name", get(cdn.url("obj"), {{"", "v"}})},
      {"method", {"GE T", cdn.url("obj"), {}, {}}},
      {"not a url", get("not a url/obj")},
      {"malformed host", get("http://bad host/obj")},
      {"empty url", get("")},
      {"no scheme", get(cdn.url("obj").substr(7))},
      {"other scheme", get("file:///etc/passwd")},
  };
  // Each case must fail as a Build error before anything is sent: the count for "obj" is still
  // zero after the loop.
  for (const auto& c : cases) {
    auto response = http->send(c.request);
    ASSERT_FALSE(response) << c.what;
    EXPECT_EQ(response.error().kind(), HttpError::Kind::Build)
        << c.what << ": " << response.error().display();
    EXPECT_THAT(response.error().display(), testing::Not(testing::HasSubstr("s3cr3t")))
        << "a header value may be a credential";
  }
  EXPECT_EQ(cdn.requests("obj"), 0U);
}

TEST_F(HttpTest, AFailedRequestLeavesTheClientWorking) {
  cdn.put("obj", "good");
  cdn.put("cut", random_bytes(200'000));
  cdn.set_fault("cut", CdnFault{}.cut(1000));
  // A loopback port with no listener, for the refused connection.
  const kest_test::ClosedPort closed;
  // Requests one at a time take the same pooled handle, so each good request below runs on
  // the handle that the failure before it used.
  const struct {
    const char* what;
    Request request;
    bool take_head = true;
  } cases[] = {
      {"blank in the path", get(cdn.url("a b.json"))},
      {"malformed host", get("http://bad host/obj")},
      {"connection refused", get(closed.base_url() + "/obj")},
      {"body cut short", get(cdn.url("cut"))},
      {"head declined by the caller", get(cdn.url("obj")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto failed = http->stream(
        c.request, {}, [&](std::uint16_t, const HttpHeaders&) { return c.take_head; },
        [](std::span<const std::uint8_t>) { return true; });
    // A failing case may end in an error or, when the head is declined, in a result marked
    // stopped; either way the two good requests after it must get 200 "good".
    EXPECT_TRUE(!failed || failed->stopped);
    for (int i = 0; i < 2; ++i) {
      auto good = http->send(get(cdn.url("obj")));
      ASSERT_TRUE(good) << good.error().display();
      EXPECT_EQ(good->status, 200);
      EXPECT_EQ(std::string(good->body.begin(), good->body.end()), "good");
    }
  }
}

TEST_F(HttpTest, StreamsARangeChunkByChunk) {
  const Bytes object = random_bytes(3 << 20);
  cdn.put("game.kesp", object);
  const std::size_t first = 1000;
  // For the 3,145,728-byte object, count is 3,144,711: bytes 1000 through 3,145,710, leaving 17
  // off the end, which the Content-Range below spells out.
  const std::size_t count = object.size() - first - 17;
  std::uint16_t head_status = 0;
  std::string content_range;
  Collector collected;
  auto result = http->stream(
      get(cdn.url("game.kesp"),
          {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(first + count - 1)}}),
      {},
      [&](std::uint16_t status, const HttpHeaders& headers) {
        EXPECT_EQ(collected.chunks, 0U) << "the head comes before the body";
        head_status = status;
        for (const auto& [name, value] : headers) {
          if (name == "Content-Range") content_range = value;
        }
        return true;
      },
      collected.sink());
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(head_status, 206);
  EXPECT_EQ(result->status, 206);
  EXPECT_FALSE(result->stopped);
  EXPECT_EQ(content_range, "bytes 1000-3145710/3145728");
  EXPECT_EQ(result->body_bytes, count);
  // More than one chunk shows the body is handed over as it arrives, not in one piece.
  EXPECT_GT(collected.chunks, 1U);
  EXPECT_TRUE(collected.body == slice(object, first, count));
}

TEST_F(HttpTest, CallbacksCanEndATransferEarly) {
  const Bytes object = random_bytes(8 << 20);
  cdn.put("game.kesp", object);
  // The server ignores the range and sends the whole object with 200, which the head callback then
  // declines.
  cdn.set_fault("game.kesp", CdnFault{}.ignoring_range());
  const auto range = get(cdn.url("game.kesp"), {{"Range", "bytes=0-99"}});

  // A status other than 206: the body is not read.
  Collector none;
  auto declined = http->stream(
      range, {}, [](std::uint16_t status, const HttpHeaders&) { return status == 206; },
      none.sink());
  // Declining the head is no error: the result succeeds, marked stopped, with the status the
  // server sent.
  ASSERT_TRUE(declined) << declined.error().display();
  EXPECT_TRUE(declined->stopped);
  EXPECT_EQ(declined->status, 200);
  EXPECT_EQ(none.chunks, 0U);

  // Stopping after the first chunk.
  std::size_t seen = 0;
  // Returning false ends the transfer after this first chunk, and body_bytes counts only what
  // reached the callback.
  auto one = http->stream(range, {}, accept_any, [&](std::span<const std::uint8_t> chunk) {
    seen += chunk.size();
    return false;
  });
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_TRUE(one->stopped);
  EXPECT_EQ(one->body_bytes, seen);
  EXPECT_LT(seen, object.size());

  // The client is fine afterwards.
  cdn.clear_faults();
  // With the fault cleared, the whole 8 MiB object must arrive intact, showing the stopped
  // transfers left the client usable.
  auto whole = http->send(get(cdn.url("game.kesp")));
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_TRUE(whole->body == object);
}

TEST_F(HttpTest, BodyCutShortFailsAfterDeliveringWhatArrived) {
  const Bytes object = random_bytes(1 << 20);
  cdn.put("game.kesp", object);
  // The server stops after 100,000 of the 1,048,576 bytes; the sink must hold exactly those, and
  // the Body error names the url.
  cdn.set_fault("game.kesp", CdnFault{}.cut(100'000));
  Collector collected;
  auto result = http->stream(get(cdn.url("game.kesp")), {}, accept_any, collected.sink());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), HttpError::Kind::Body) << result.error().display();
  EXPECT_THAT(result.error().display(), testing::HasSubstr(cdn.url("game.kesp")));
  EXPECT_TRUE(collected.body == slice(object, 0, 100'000));
}

// On the test clock the server's pauses and the client's read watchdog go by the same time, which
// moves only when every byte sent so far has arrived and the server waits: each gap is exactly
// as long as the fault says, whatever the load. A transfer still waits one millisecond before
// the limit and fails at it.
TEST_F(HttpTest, ReadTimeOutCountsFromTheLastByte) {
  constexpr auto LIMIT = 1000ms;
  constexpr std::size_t SIZE = 5 * 1024;
  const Bytes object = random_bytes(SIZE);
  cdn.put("obj", object);
  const struct {
    const char* what;
    CdnFault fault;
    bool succeeds;
  } cases[] = {
      {"head later than the limit", CdnFault{}.delay_head(1500ms), false},
      {"gaps below the limit, total above", CdnFault{}.stall(400ms).in_chunks(1024), true},
      {"head and gaps each just below the limit",
       CdnFault{}.delay_head(LIMIT - 1ms).stall(LIMIT - 1ms).in_chunks(2048), true},
      {"a stall beyond the limit", CdnFault{}.stall(1500ms).in_chunks(1024), false},
  };
  // A client of its own with a one-second read limit; the fixture's client keeps ten seconds.
  const auto quick = make_client({10s, LIMIT, 8});
  kest_launcher_core::testing::ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cdn.set_fault("obj", c.fault);
    Collector collected;
    const auto started = clock.now();
    // The transfer runs on another thread so this one can play the server's pauses on the clock;
    // result.get() below returns before collected goes out of scope.
    auto result = std::async(std::launch::async, [&] {
      return quick->stream(get(cdn.url("obj")), {}, accept_any, collected.sink());
    });
    // The server's pauses: before the head (which the first chunk follows at once), then before
    // each later chunk. `last` is when the client last received something.
    auto last = started;
    std::optional<std::string> timed_out;
    // A lambda called at once lets an ASSERT leave these steps without leaving the test, so the
    // recovery below still runs.
    [&] {
      for (std::size_t piece = 0, sent = 0; sent < SIZE; ++piece) {
        // Piece 0 waits the head delay, each later piece the chunk stall.
        const auto pause = piece == 0 ? c.fault.head_delay : c.fault.chunk_stall;
        if (pause > 0ms) {
          ASSERT_TRUE(clock.wait_for_waiter(last + pause)) << "the server's pause " << piece;
          if (pause >= LIMIT) {
            // The client still waits one millisecond before the limit, and fails at it.
            ASSERT_TRUE(clock.wait_for_waiter(last + LIMIT)) << "the client's wait";
            // With a 1500 ms pause, time goes to last + 999 ms and the client must still be
            // waiting for last + 1000 ms; the next millisecond must end it, leaving clock.now() -
            // last equal to LIMIT.
            clock.advance(LIMIT - 1ms);
            ASSERT_TRUE(clock.wait_for_waiter(last + LIMIT)) << "timed out before the limit";
            clock.advance(1ms);
            timed_out = piece == 0 ? "no response for 1000 ms" : "no data for 1000 ms";
            return;
          }
          clock.advance(pause);
          // Only pauses move last: the clock moves only by advance, so each gap is exactly the
          // pause.
          last += pause;
        }
        // Each piece is chunk_size bytes, the last one capped at SIZE; with in_chunks(1024) the
        // waits are for 1024, 2048, 3072, 4096 and 5120 bytes.
        sent = std::min(SIZE, sent + c.fault.chunk_size);
        ASSERT_TRUE(collected.wait_for(sent)) << "piece " << piece << " did not arrive";
      }
    }();
    // A failed step leaves the transfer waiting for a time that would never come.
    if (HasFatalFailure() ||
        result.wait_for(kest_launcher_core::testing::HANG_GUARD) != std::future_status::ready) {
      ADD_FAILURE() << "the transfer did not end when it should have";
      // An hour moves the clock past any wait this test sets, releasing the transfer so
      // result.get() can return.
      clock.advance(1h);
    }
    auto streamed = result.get();
    if (c.succeeds) {
      ASSERT_TRUE(streamed) << streamed.error().display();
      EXPECT_TRUE(collected.body == object);
      // With no head delay and four stalls of 400 ms, last - started is 1600 ms; with chunks of
      // 2048 the three 999 ms pauses make 2997 ms.
      EXPECT_GT(last - started, LIMIT) << "the whole transfer outlasts the limit";
    } else {
      ASSERT_TRUE(timed_out) << "the transfer was to time out";
      ASSERT_FALSE(streamed);
      EXPECT_EQ(streamed.error().kind(), HttpError::Kind::Timeout) << streamed.error().display();
      EXPECT_THAT(streamed.error().display(), testing::HasSubstr(*timed_out));
      // The failure comes exactly LIMIT after the last byte, neither earlier nor later.
      EXPECT_EQ(clock.now() - last, LIMIT);
    }
  }
}

TEST_F(HttpTest, ConnectionRefusedIsAConnectError) {
  const kest_test::ClosedPort closed;
  const std::string url = closed.base_url() + "/latest.json";
  auto result = http->send(get(url));
  ASSERT_FALSE(result);
  // A refused connection is a Connect error whose text names the full url.
  EXPECT_EQ(result.error().kind(), HttpError::Kind::Connect) << result.error().display();
  EXPECT_THAT(result.error().display(), testing::HasSubstr(url));
}

TEST_F(HttpTest, CancellationEndsAWaitAtOnce) {
  const Bytes object = random_bytes(4096);
  cdn.put("obj", object);
  // The server pauses ten minutes and the read limit is longer still: only the stop request
  // can end these waits before the hang guard.
  constexpr auto HANG_GUARD = 60s;
  // A two-second connect limit and a one-hour read limit, longer than the guard.
  const auto patient = make_client({2s, 1h, 8});
  const struct {
    const char* what;
    CdnFault fault;
  } cases[] = {
      {"waiting for the head", CdnFault{}.delay_head(10min)},
      {"waiting for the next chunk", CdnFault{}.stall(10min).in_chunks(1024)},
  };
  for (const auto& c : cases) {
    cdn.reset_counters();
    cdn.set_fault("obj", c.fault);
    std::stop_source stop;
    Collector collected;
    // The stop comes once the transfer waits: the request has arrived, and in the second case
    // the first chunk too.
    std::thread stopper([&] {
      // The stop waits until the request has reached the server and, for the chunk case, the first
      // 1024 bytes have arrived, so it ends a wait already under way.
      EXPECT_TRUE(cdn.wait_for_requests("obj", 1));
      if (c.fault.chunk_stall > 0ms) {
        EXPECT_TRUE(collected.wait_for(1024));
      }
      stop.request_stop();
    });
    const auto started = Clock::now();
    auto result =
        patient->stream(get(cdn.url("obj")), stop.get_token(), accept_any, collected.sink());
    const auto took = Clock::now() - started;
    // Joined before any ASSERT can return, since destroying a joinable std::thread ends the
    // program.
    stopper.join();
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind(), HttpError::Kind::Cancelled) << result.error().display();
    EXPECT_LT(took, HANG_GUARD) << c.what << ": ended by the stop, not by the server";
  }

  // Already stopped: nothing is sent.
  cdn.reset_counters();
  std::stop_source stopped;
  stopped.request_stop();
  // With the token already stopped, send fails as Cancelled before connecting, and the server
  // counts no request.
  auto result = patient->send(get(cdn.url("obj")), stopped.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), HttpError::Kind::Cancelled);
  EXPECT_EQ(cdn.requests("obj"), 0U);
}

TEST_F(HttpTest, SequentialRequestsReuseOneConnection) {
  cdn.put("obj", random_bytes(100'000));
  for (int i = 0; i < 20; ++i) {
    auto response = http->send(get(cdn.url("obj"), {{"Range", "bytes=10-20"}}));
    ASSERT_TRUE(response) << response.error().display();
    ASSERT_EQ(response->status, 206);
  }
  EXPECT_EQ(cdn.requests("obj"), 20U);
  // Twenty range requests made one at a time must share one connection.
  EXPECT_EQ(cdn.connections(), 1U);
}

// Runs `count` requests for the object at the same moment, one per thread.
std::vector<std::string> run_together(const SharedHttp& http, const FakeCdn& cdn, int count) {
  // The latch lets all threads start together; each writes only its own failure slot, so no lock
  // is needed, and erasing the empty slots leaves only the failures.
  std::latch start(count);
  std::vector<std::string> failures(static_cast<std::size_t>(count));
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto response = http->send(get(cdn.url("obj")));
      if (!response) failures[static_cast<std::size_t>(i)] = response.error().display();
    });
  }
  for (auto& thread : threads) thread.join();
  std::erase(failures, std::string());
  return failures;
}

// Each connection has its own client port, so distinct ports count connections.
std::set<int> ports_seen(const FakeCdn& cdn) {
  std::set<int> ports;
  for (const auto& seen : cdn.seen()) ports.insert(seen.remote_port);
  return ports;
}

TEST_F(HttpTest, KeepsAtMostEightIdleConnections) {
  cdn.put("obj", random_bytes(1000));
  // Twelve requests at once each get a connection (no cap on concurrency): the server holds
  // them until all twelve are in flight...
  cdn.script("obj", std::vector<CdnFault>(12, CdnFault{}.held_until(12)));
  EXPECT_THAT(run_together(http, cdn, 12), testing::IsEmpty());
  EXPECT_EQ(cdn.max_in_flight(), 12U);
  const auto first_round = ports_seen(cdn);
  EXPECT_EQ(first_round.size(), 12U);
  // ...but only eight stay open afterwards, and those are the ones used next.
  EXPECT_EQ(http->idle_handles(), 8U);
  cdn.reset_counters();
  cdn.script("obj", std::vector<CdnFault>(8, CdnFault{}.held_until(8)));
  EXPECT_THAT(run_together(http, cdn, 8), testing::IsEmpty());
  const auto second_round = ports_seen(cdn);
  EXPECT_EQ(second_round.size(), 8U);
  // std::includes works on the sorted sets: every port of the second round must be one from the
  // first.
  EXPECT_TRUE(std::includes(first_round.begin(), first_round.end(), second_round.begin(),
                            second_round.end()))
      << "the second round opened new connections";
}

TEST_F(HttpTest, EightThreadsFetchRangesAtOnce) {
  const Bytes object = random_bytes(4 << 20);
  cdn.put("game.kesp", object);
  // The first eight requests are held until all eight threads are in flight.
  cdn.script("game.kesp", std::vector<CdnFault>(8, CdnFault{}.held_until(8)));
  constexpr int THREADS = 8;
  constexpr int RANGES_EACH = 12;
  std::latch start(THREADS);
  std::atomic<int> good{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < RANGES_EACH; ++r) {
        // The last range, thread 7 and range 11, starts at 95 × 40,000 = 3,800,000 and is 41,000
        // bytes long, well inside the 4,194,304-byte object.
        const std::size_t first = static_cast<std::size_t>(t * RANGES_EACH + r) * 40'000;
        const std::size_t count = 30'000 + static_cast<std::size_t>(r) * 1000;
        Collector collected;
        auto result = http->stream(
            get(cdn.url("game.kesp"), {{"Range", "bytes=" + std::to_string(first) + "-" +
                                                     std::to_string(first + count - 1)}}),
            {}, accept_any, collected.sink());
        // A range counts only with 206 and exactly the requested bytes; any other outcome is
        // recorded under the mutex.
        if (result && result->status == 206 && collected.body == slice(object, first, count)) {
          ++good;
        } else {
          const std::lock_guard lock(failures_mutex);
          failures.push_back(result ? "wrong answer" : result.error().display());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(failures, testing::IsEmpty());
  EXPECT_EQ(good.load(), THREADS * RANGES_EACH);
  // Eight in flight at once shows the threads ran together; no more than eight connections for 96
  // ranges shows later ranges reused them.
  EXPECT_EQ(cdn.max_in_flight(), static_cast<std::size_t>(THREADS));
  EXPECT_LE(cdn.connections(), static_cast<std::size_t>(THREADS));
}

// The fake's own answers, on which the CDN suites rely.
TEST_F(HttpTest, FakeCdnAnswersRangesAndScriptedFaults) {
  const Bytes object = random_bytes(1000);
  cdn.put("pack", object);
  const struct {
    const char* range;
    CdnFault fault;
    std::uint16_t status;
    std::size_t first;  // expected body: this slice of the object...
    std::size_t count;
    std::size_t extra;  // ...followed by this many more bytes
  } cases[] = {
      {"bytes=10-19", {}, 206, 10, 10, 0},
      {"bytes=990-5000", {}, 206, 990, 10, 0},
      {"bytes=995-", {}, 206, 995, 5, 0},
      {"bytes=-3", {}, 206, 997, 3, 0},
      {"bytes=1000-1009", {}, 416, 0, 0, 0},
      {"bytes=0-9,20-29", {}, 200, 0, 1000, 0},
      {"bytes=10-19", CdnFault{}.ignoring_range(), 200, 0, 1000, 0},
      {"bytes=10-19", CdnFault{}.overrun(5), 206, 10, 15, 0},
      {"bytes=995-999", CdnFault{}.overrun(4), 206, 995, 5, 4},
      {"bytes=10-19", CdnFault{}.answer(503), 503, 0, 0, 0},
  };
  const auto patient = make_client(patient_config());
  // Each case sets its fault anew; bodies are checked only for 200 and 206.
  for (const auto& c : cases) {
    cdn.set_fault("pack", c.fault);
    auto response = patient->send(get(cdn.url("pack"), {{"Range", c.range}}));
    ASSERT_TRUE(response) << c.range << ": " << response.error().display();
    EXPECT_EQ(response->status, c.status) << c.range;
    if (c.status != 206 && c.status != 200) continue;
    Bytes expected = slice(object, c.first, c.count);
    // Bytes sent past the object's end are 0xEE: for bytes=995-999 with overrun(4) the body is the
    // last five bytes then four of 0xEE, while overrun(5) at 10-19 stays inside the object and
    // gives 15 of its bytes.
    expected.insert(expected.end(), c.extra, 0xEE);
    EXPECT_TRUE(response->body == expected) << c.range;
  }
  // One request per case, recorded in order, so the first recorded range is the first case's.
  EXPECT_EQ(cdn.requests("pack"), std::size(cases));
  EXPECT_EQ(cdn.ranges("pack").front(), "bytes=10-19");

  // Scripted faults come first, one per request, then the standing behaviour.
  cdn.clear_faults();
  // Though set before the object exists, the two 404s still come first, and the third request gets
  // the object.
  cdn.fail_first("latest.json", 404, 2);
  cdn.put("latest.json", "{}");
  std::vector<std::uint16_t> statuses;
  for (int i = 0; i < 3; ++i) {
    auto response = http->send(get(cdn.url("latest.json")));
    ASSERT_TRUE(response) << response.error().display();
    statuses.push_back(response->status);
  }
  EXPECT_THAT(statuses, testing::ElementsAre(404, 404, 200));
  EXPECT_EQ(cdn.requests("latest.json"), 3U);
  // The server's handler may still be winding down after the client has the whole response.
  EXPECT_TRUE(cdn.wait_until_idle());
  EXPECT_EQ(cdn.in_flight(), 0U);
}

TEST(HttpNginx, RangeRequestsGetPartialContent) {
  // A random suffix keeps this root apart from other runs in the same temporary directory.
  const std::filesystem::path root = std::filesystem::path(testing::TempDir()) /
                                     ("kest-http-nginx-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(root);
  const Bytes object = random_bytes(1 << 20, 11);
  ASSERT_TRUE(kest_platform::write_file(root / "game.kesp", object));
  auto nginx = kest_test::Nginx::start(root);
  ASSERT_TRUE(nginx) << nginx.error();
  const auto http = make_client(patient_config());

  std::uint16_t status = 0;
  std::string content_range;
  Collector collected;
  auto result = http->stream(
      get((*nginx)->url("game.kesp"), {{"Range", "bytes=1000-1999"}}), {},
      [&](std::uint16_t code, const HttpHeaders& headers) {
        status = code;
        for (const auto& [name, value] : headers) {
          if (name == "Content-Range") content_range = value;
        }
        return code == 206;
      },
      collected.sink());
  ASSERT_TRUE(result) << result.error().display() << "\n" << (*nginx)->error_log();
  EXPECT_EQ(kest_launcher_core::status_text(status), "206 Partial Content");
  EXPECT_FALSE(result->stopped);
  // 1 << 20 is 1,048,576, the total after the slash; bytes 1000 to 1999 are the 1000 bytes
  // compared below.
  EXPECT_EQ(content_range, "bytes 1000-1999/1048576");
  EXPECT_TRUE(collected.body == slice(object, 1000, 1000));

  // 2,000,000 lies past the end of the 1,048,576-byte file, so nginx answers 416.
  auto beyond = http->send(get((*nginx)->url("game.kesp"), {{"Range", "bytes=2000000-2000009"}}));
  ASSERT_TRUE(beyond) << beyond.error().display();
  EXPECT_EQ(kest_launcher_core::status_text(beyond->status), "416 Range Not Satisfiable");

  auto missing = http->send(get((*nginx)->url("nothing.json")));
  ASSERT_TRUE(missing) << missing.error().display();
  // The missing file's status must count as an error.
  ASSERT_TRUE(kest_launcher_core::error_for_status(missing->status, (*nginx)->url("nothing.json")));

  // The Nginx object is destroyed before the root it serves is removed.
  nginx->reset();
  std::filesystem::remove_all(root);
}

// An https server on a loopback port whose certificate, for "localhost", is made for the run and
// trusted by the client only through `ca_file`: "/ok" answers 200 "fine", and "/to?URL" answers
// any request, a POST too, with a 307 to URL. Here it runs in the test (its certificate made by
// openssl); under wine, which has neither, the test runner starts one outside (a server of its
// nginx) and names it in KEST_TLS_PORT and KEST_TLS_CA.
class TlsServer {
 public:
  explicit TlsServer(const std::filesystem::path& dir) : dir_(dir) {
#ifdef _WIN32
    // Both variables must be set; otherwise port_ stays 0 and started() reports false, which the
    // test turns into a skip.
    const char* port = std::getenv("KEST_TLS_PORT");
    const char* ca = std::getenv("KEST_TLS_CA");
    if (port == nullptr || ca == nullptr) return;
    ca_file_ = ca;
    // atoi gives 0 for text that is not a number, which also leaves started() false.
    port_ = std::atoi(port);
#else
    // Runs openssl found on PATH, its output and errors going to openssl.log, which log() reads
    // back for failure messages.
    const auto run = [&](std::vector<std::string> args, const kest_platform::File& out) {
      kest_platform::SpawnOptions options;
      options.program = "openssl";
      options.args = std::move(args);
      options.out = options.err = kest_platform::Stdio::to(out);
      options.search_path = true;
      return kest_platform::spawn(options);
    };
    auto log = kest_platform::File::create(dir_ / "openssl.log");
    if (!log) return;
    // A self-signed P-256 certificate for localhost, valid two days, with an unencrypted key
    // (-nodes) that the server loads without a passphrase.
    auto made =
        run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
             "-keyout", (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string()},
            *log);
    // A failed spawn or a nonzero exit leaves port_ at 0.
    if (!made || made->wait() != std::optional<std::int32_t>(0)) return;
    // The self-signed certificate serves as its own CA file for the client.
    ca_file_ = (dir_ / "cert.pem").string();
    server_ =
        std::make_unique<httplib::SSLServer>(ca_file_.c_str(), (dir_ / "key.pem").string().c_str());
    server_->Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("fine", "text/plain");
    });
    const auto redirect = [](const httplib::Request& req, httplib::Response& res) {
      res.status = 307;
      // Location is everything after the first '?', so "/to?" followed by a url, as redirect_to
      // builds it, sends the client to that url.
      res.set_header("Location", req.target.substr(req.target.find('?') + 1));
    };
    server_->Get("/to", redirect);
    server_->Post("/to", redirect);
    // Binding first gives the port before the thread starts, so url() works as soon as the
    // constructor returns.
    const int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) return;
    // Bound is listening: a connection waits in the queue until the loop accepts it.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    port_ = port;
#endif
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  ~TlsServer() {
#ifndef _WIN32
    // Only a started server has a thread; stop() ends listen_after_bind so the join returns.
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
#endif
  }

  bool started() const {
    return port_ != 0;
  }
  const std::string& ca_file() const {
    return ca_file_;
  }
  std::string url(std::string_view name) const {
    return "https://localhost:" + std::to_string(port_) + "/" + std::string(name);
  }
  std::string redirect_to(std::string_view target) const {
    return url("to?") + std::string(target);
  }
  std::string log() const {
    auto bytes = kest_platform::read_file(dir_ / "openssl.log");
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

 private:
  std::filesystem::path dir_;
  std::string ca_file_;
  int port_ = 0;
#ifndef _WIN32
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
#endif
};

TEST(HttpTls, RedirectsOfAnHttpsRequestStayHttps) {
  const kest_test::ScratchDir dir;
  const TlsServer tls(dir.path());
  if (kest_test::ON_WINDOWS && !tls.started()) {
    GTEST_SKIP() << "no https server: KEST_TLS_PORT and KEST_TLS_CA are not set";
  }
  ASSERT_TRUE(tls.started()) << tls.log();
  kest_test::FakeAccount plain;
  plain.reply("/v1/login", 200, R"({"taken":"in clear"})");
  HttpConfig config = patient_config();
  config.ca_file = tls.ca_file();
  const auto http = make_client(config);

  // To https it follows.
  auto onward = http->send(get(tls.redirect_to(tls.url("ok"))));
  ASSERT_TRUE(onward) << onward.error().display() << "\n" << tls.log();
  EXPECT_EQ(onward->status, 200);
  EXPECT_EQ(std::string(onward->body.begin(), onward->body.end()), "fine");

  // To plain http it does not, whatever the request: a log-in answered with a 307 would send
  // its password again, in clear. The plain server hears nothing.
  const std::string clear = tls.redirect_to(plain.base_url() + "/v1/login");
  // A GET and a POST with a body, since a 307 keeps the method and body.
  const Request requests[] = {
      get(clear),
      {"POST",
       clear,
       {{"Content-Type", "application/json"}},
       R"({"ident":"pilot","password":"hunter2"})"},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.method);
    auto downgraded = http->send(request);
    EXPECT_FALSE(downgraded) << "followed to " << plain.base_url();
  }
  // The plain server recorded nothing, so neither request was followed.
  EXPECT_TRUE(plain.requests().empty());
}

// Records every message it is given.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> messages() {
    // base_sink takes mutex_ around each sink_it_ call, so reading under it does not race a log
    // call.
    const std::lock_guard lock(mutex_);
    return messages_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Stored as "logger name: payload", the form the log test compares.
    messages_.emplace_back(msg.logger_name.begin(), msg.logger_name.end());
    messages_.back() += ": " + std::string(msg.payload.begin(), msg.payload.end());
  }
  void flush_() override {}

 private:
  std::vector<std::string> messages_;
};

TEST(HttpSharedClient, TheSharedClientHasTheProductSettings) {
  const auto capture = std::make_shared<CaptureSink>();
  auto& sinks = spdlog::default_logger()->sinks();
  const auto saved = sinks;
  // Only the capture sink hears the client's creation, so any message logged about refused
  // settings lands there.
  sinks.assign({capture});
  const SharedHttp http = kest_launcher_core::shared_http_client();
  // The sinks are restored before any ASSERT can return, so a failure does not leave the capture
  // installed.
  sinks = saved;
  ASSERT_TRUE(http);
  EXPECT_THAT(capture->messages(), testing::IsEmpty()) << "the product settings were refused";
  // The product values: 15 s to connect, 30 s between reads, eight idle connections per host.
  EXPECT_EQ(http->config().connect_timeout, 15s);
  EXPECT_EQ(http->config().read_timeout, 30s);
  EXPECT_EQ(http->config().max_idle_per_host, 8U);
}

TEST(LogTarget, OneLoggerPerTargetWritingThroughTheDefaultSinks) {
  const auto first = kest_launcher_core::logger("kest_launcher_core::http_test");
  // Asking again by the same name gives the same logger object.
  EXPECT_EQ(kest_launcher_core::logger("kest_launcher_core::http_test"), first);
  EXPECT_EQ(first->name(), "kest_launcher_core::http_test");

  // A sink installed on the default logger afterwards still receives the target's records.
  const auto capture = std::make_shared<CaptureSink>();
  auto& sinks = spdlog::default_logger()->sinks();
  const auto saved = sinks;
  sinks.assign({capture});
  // Formatted with fmt syntax: the {} takes 2, giving "attempt 2 failed".
  first->warn("attempt {} failed", 2);
  sinks = saved;
  EXPECT_THAT(capture->messages(),
              testing::ElementsAre("kest_launcher_core::http_test: attempt 2 failed"));
}

}  // namespace
