/*
 * Tests the account API wrappers against a local fake server. Each test scripts replies per path
 * on FakeAccount, calls login, register_account, session, logout or profile through an Endpoint
 * that shares one HTTP client, and then checks two things: the returned record or CoreError, and
 * the request the server logged. The fixture builds the server, the client and the endpoint in
 * that order, so the endpoint can read the server's base URL. only_request empties the log after
 * each call, so the next call is checked alone. Cases are tables looped under SCOPED_TRACE, so a
 * failure names its row.
 */
#include "kest_launcher_core/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "kest_launcher_core/error.hpp"
#include "kest_launcher_core/http.hpp"
#include "support/closed_port.hpp"
#include "support/fake_account.hpp"

namespace kest_launcher_core {
// Failure messages show errors by their display text.
void PrintTo(const CoreError& error, std::ostream* out) {
  *out << error.display();
}
}  // namespace kest_launcher_core

namespace {

namespace api = kest_launcher_core::api;
using kest_launcher_core::CoreError;
using kest_launcher_core::Endpoint;
using kest_launcher_core::HttpClient;
using kest_launcher_core::HttpConfig;
using kest_launcher_core::SharedHttp;
using kest_test::AccountReply;
using kest_test::AccountRequest;
using kest_test::FakeAccount;
using Kind = CoreError::Kind;

// The JSON the fake server sends for a login. LOGIN_RECORD below is the record api::login must
// decode from it, with the fields in the same order.
constexpr std::string_view LOGIN_REPLY =
    R"({"account":7,"username":"ana","refresh_token":"rt-1","refresh_expires_unix":1700000000})";
const api::LoginResp LOGIN_RECORD{7, "ana", "rt-1", 1700000000};

// ASSERT macros need a function returning void, so a failure here is recorded with ADD_FAILURE
// instead. The function returns null, and the test then fails on its own checks.
SharedHttp make_client() {
  auto client = HttpClient::create(HttpConfig{});
  if (!client) {
    ADD_FAILURE() << client.error().display();
    return nullptr;
  }
  return *client;
}

// Only the names are kept, in a set, so the comparison ignores header order and values.
std::set<std::string> header_names(const AccountRequest& request) {
  std::set<std::string> names;
  for (const auto& header : request.headers) names.insert(header.first);
  return names;
}

// The outcome of a call with its record dropped: none for success, else the error.
template <class T>
std::optional<CoreError> outcome(const std::expected<T, CoreError>& result) {
  // Success becomes nullopt, so outcomes of calls with different record types can share one array
  // and one comparison.
  if (result) return std::nullopt;
  return result.error();
}

class ApiTest : public testing::Test {
 protected:
  FakeAccount server;
  // Members initialize in declaration order. Both server and http exist before the endpoint's
  // initializer reads them.
  SharedHttp http = make_client();
  // A trailing slash on the base is dropped: the paths are appended to the bare base.
  Endpoint endpoint{server.base_url() + "/", http};

  // The only request the server received since the last call.
  AccountRequest only_request() {
    // EXPECT rather than ASSERT, because this function returns a value. On an empty log it returns
    // a default request, so the callers' field checks fail instead of reading past the end.
    const auto seen = server.requests();
    EXPECT_EQ(seen.size(), 1U);
    // Clearing the log lets the next call in the same loop be judged alone.
    server.clear_requests();
    return seen.empty() ? AccountRequest{} : seen.front();
  }
};

// Each call: its method, path, exact body bytes, exactly its headers, and its reply record.
TEST_F(ApiTest, EachCallSendsItsRequestAndReadsItsRecord) {
  // All replies are registered up front. Each row below then makes exactly one call to its own
  // path.
  server.reply("/v1/login", 200, std::string(LOGIN_REPLY));
  server.reply("/v1/register", 201, R"({"account":42})");
  server.reply("/v1/session", 200,
               R"({"token":"st-9","expires_unix":1700000300,"account":7,"username":"ana"})");
  server.reply("/v1/logout", 204, "");
  server.reply("/v1/profile", 200,
               R"({"account":7,"email":"ana@example.com","username":"ana","created_unix":1})");

  // Host, Accept and the body length are the HTTP client's own; nothing else is ours.
  const std::set<std::string> post_headers{"Accept", "Content-Length", "Host", "content-type"};
  // Each row pairs the request the server must see with a lambda that makes the call and checks
  // its record. An ASSERT inside a lambda returns only from the lambda, so the request checks
  // still run.
  const struct {
    std::string path;
    std::string method;
    std::string body;
    std::set<std::string> headers;
    std::function<void()> call;
  } cases[] = {
      {"/v1/login", "POST", R"({"ident":"ana@example.com","password":"hunter2"})", post_headers,
       [&] {
         auto r = api::login(endpoint, "ana@example.com", "hunter2");
         ASSERT_TRUE(r) << r.error().display();
         EXPECT_EQ(*r, LOGIN_RECORD);
       }},
      // Keys in ascending byte order, whatever the argument order.
      {"/v1/register", "POST", R"({"email":"bo@example.com","password":"pw","username":"bo"})",
       post_headers,
       [&] {
         auto r = api::register_account(endpoint, "bo@example.com", "bo", "pw");
         ASSERT_TRUE(r) << r.error().display();
         EXPECT_EQ(*r, api::R{42});
       }},
      {"/v1/session", "POST", R"({"refresh_token":"rt-1"})", post_headers,
       [&] {
         auto r = api::session(endpoint, "rt-1");
         ASSERT_TRUE(r) << r.error().display();
         EXPECT_EQ(*r, (api::SessionResp{"st-9", 1700000300, 7, "ana"}));
       }},
      {"/v1/logout", "POST", R"({"refresh_token":"rt-1"})", post_headers,
       [&] {
         auto r = api::logout(endpoint, "rt-1");
         // Logout succeeds with a 204 and no body, so there is no record to compare.
         EXPECT_TRUE(r) << r.error().display();
       }},
      {"/v1/profile",
       "GET",
       "",
       {"Accept", "Authorization", "Host"},
       [&] {
         auto r = api::profile(endpoint, "rt-1");
         ASSERT_TRUE(r) << r.error().display();
         EXPECT_EQ(*r, (api::ProfileResp{7, "ana@example.com", "ana", 1}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    c.call();
    // only_request also checks that each call produced exactly one request.
    const AccountRequest seen = only_request();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path, c.path);
    EXPECT_EQ(seen.body, c.body);
    // The header set must match exactly. POST rows expect the four post_headers. The GET row
    // expects Accept, Authorization and Host, with no content-type.
    EXPECT_EQ(header_names(seen), c.headers);
    EXPECT_EQ(seen.header("User-Agent"), std::nullopt);
    // POST calls carry a JSON body and no token header. The one GET carries the refresh token as a
    // bearer value, so profile with "rt-1" must send "Bearer rt-1".
    if (c.method == "POST") {
      EXPECT_EQ(seen.header("content-type"), "application/json");
      EXPECT_EQ(seen.header("Authorization"), std::nullopt);
    } else {
      EXPECT_EQ(seen.header("Authorization"), "Bearer rt-1");
    }
  }
}

// The reply is fixed so that every login succeeds. Only the serialized body is compared, byte for
// byte.
TEST_F(ApiTest, ArgumentsAreSentAsGiven) {
  server.reply("/v1/login", 200, std::string(LOGIN_REPLY));
  const struct {
    std::string ident;
    std::string password;
    std::string body;
  } cases[] = {
      // No trimming, and the empty text stays a string.
      {" ana ", "", R"({"ident":" ana ","password":""})"},
      {"a\"b\\c/d", "pass word", R"({"ident":"a\"b\\c/d","password":"pass word"})"},
      {"line\nbreak\ttab", std::string("nul\0one\x01", 8),
       R"({"ident":"line\nbreak\ttab","password":"nul\u0000one\u0001"})"},
      // Text outside ASCII as UTF-8, not as \u escapes.
      {"p\xC3\xA9", "\xF0\x9F\xA6\x85",
       "{\"ident\":\"p\xC3\xA9\",\"password\":\"\xF0\x9F\xA6\x85\"}"},
      // JSON cannot carry invalid UTF-8: each bad sequence goes as U+FFFD.
      {"a\xFF"
       "b",
       "\xC3",
       "{\"ident\":\"a\xEF\xBF\xBD"
       "b\",\"password\":\"\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // EXPECT rather than ASSERT, so a failing row does not stop the later ones.
    auto result = api::login(endpoint, c.ident, c.password);
    EXPECT_TRUE(result) << result.error().display();
    EXPECT_EQ(only_request().body, c.body);
  }
}

// Any status outside 200 to 299 becomes CoreError::api(status, message). The message is the string
// value of "message" in a top-level JSON object, and the last duplicate key decides. Otherwise the
// message is the whole body. For example, the 409 row with two messages yields "last", while the
// 400 row whose last "message" is null yields the whole body.
TEST_F(ApiTest, RefusalsCarryTheStatusAndMessage) {
  const struct {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {401, R"({"message":"wrong password"})", "wrong password"},
      {403, R"( {"code":3,"message":"caf\u00e9 \"closed\"\n"} )", "caf\xC3\xA9 \"closed\"\n"},
      {409, R"({"message":"first","message":"last"})", "last"},
      // Anything else is the whole body text, unchanged.
      {400, "plain words\n", "plain words\n"},
      {422, R"({"message":5})", R"({"message":5})"},
      {400, R"({"error":{"message":"nested"}})", R"({"error":{"message":"nested"}})"},
      {409, R"([{"message":"in an array"}])", R"([{"message":"in an array"}])"},
      {400, R"("message")", R"("message")"},
      {400, R"({"message":"x"} trailing)", R"({"message":"x"} trailing)"},
      // A byte order mark is not JSON white space: the body is not JSON.
      {401, "\xEF\xBB\xBF{\"message\":\"x\"}", "\xEF\xBB\xBF{\"message\":\"x\"}"},
      {400, R"({"message":"last wins","message":null})",
       R"({"message":"last wins","message":null})"},
      {500, "", ""},
      // Invalid UTF-8 is read with U+FFFD in its place, in the message as in the whole text.
      {502, "bad \xFF\xFE gateway", "bad \xEF\xBF\xBD\xEF\xBF\xBD gateway"},
      {503, "{\"message\":\"x\xC3\"}", "x\xEF\xBF\xBD"},
      // Outside 200 to 299 on the low side too.
      {300, R"({"message":"pick one"})", "pick one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Every reply, JSON or not, is labelled application/json, so the content type does not decide
    // how a body is read. The nullopt sends the body whole, unlike the cut replies in
    // UnreadableBodies.
    server.reply("/v1/login", AccountReply{c.status, c.body, "application/json", std::nullopt});
    auto result = api::login(endpoint, "ana", "pw");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::api(static_cast<std::uint16_t>(c.status), c.message));
  }
  // An empty message still leaves the space after the status.
  EXPECT_EQ(CoreError::api(500, "").display(), "the API said no: 500 ");
}

// Every path gets the same 401 refusal, so each wrapper must turn it into the identical error.
TEST_F(ApiTest, EveryCallReadsRefusalsTheSameWay) {
  for (const char* path :
       {"/v1/login", "/v1/register", "/v1/session", "/v1/logout", "/v1/profile"}) {
    server.reply(path, 401, R"({"message":"token revoked"})");
  }
  const std::optional<CoreError> outcomes[] = {
      outcome(api::login(endpoint, "ana", "pw")),
      outcome(api::register_account(endpoint, "a@b.c", "ana", "pw")),
      outcome(api::session(endpoint, "rt")),
      outcome(api::logout(endpoint, "rt")),
      outcome(api::profile(endpoint, "rt")),
  };
  for (const auto& error : outcomes) {
    EXPECT_EQ(error, CoreError::api(401, "token revoked"));
  }
  // Five calls and five logged requests: a refusal is never retried.
  EXPECT_EQ(server.requests().size(), 5U);  // one request each, no retries
}

// A 2xx body must decode into the record. The record may arrive as an object with keys in any
// order or as an array in field order. Rows with an empty error text match any decoder message, so
// those rows check only the kind and the prefix.
TEST_F(ApiTest, SuccessBodiesMustBeTheRecord) {
  const struct {
    std::string name;
    std::string body;
    std::optional<std::string> error;  // a part of the decoder's text; none for success
  } cases[] = {
      {"object", std::string(LOGIN_REPLY), std::nullopt},
      {"keys in another order",
       R"({"refresh_expires_unix":1700000000,"refresh_token":"rt-1","username":"ana","account":7})",
       std::nullopt},
      {"array in declaration order", R"([7,"ana","rt-1",1700000000])", std::nullopt},
      {"extra keys of any value",
       R"({"account":7,"x":{"deep":[1,{"account":"no"}]},"username":"ana","refresh_token":"rt-1",)"
       R"("refresh_expires_unix":1700000000,"y":null})",
       std::nullopt},
      {"white space around", "\r\n\t " + std::string(LOGIN_REPLY) + " \n", std::nullopt},
      {"missing field", R"({"account":7,"username":"ana","refresh_token":"rt-1"})",
       "missing field `refresh_expires_unix`"},
      {"duplicate known key",
       R"({"account":7,"account":7,"username":"ana","refresh_token":"rt-1",)"
       R"("refresh_expires_unix":1700000000})",
       "duplicate field `account`"},
      {"array too short", R"([7,"ana","rt-1"])", "invalid length 3"},
      {"array too long", R"([7,"ana","rt-1",1700000000,1])", ""},
      {"trailing value", std::string(LOGIN_REPLY) + "{}", "trailing characters"},
      {"not JSON", "OK", ""},
      {"empty body", "", ""},
      {"number as text",
       R"({"account":7,"username":5,"refresh_token":"rt-1","refresh_expires_unix":1})",
       "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply("/v1/login", 200, c.body);
    auto result = api::login(endpoint, "ana", "pw");
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(*result, LOGIN_RECORD);
      continue;
    }
    ASSERT_FALSE(result);
    // A decode failure on a 2xx reply is reported as a Network error, not as an Api refusal.
    EXPECT_EQ(result.error().kind(), Kind::Network);
    EXPECT_THAT(result.error().display(),
                testing::StartsWith("network: error decoding response body: "));
    EXPECT_THAT(result.error().display(), testing::HasSubstr(*c.error));
  }
}

// The account field must be a JSON integer from 0 to 18446744073709551615. One more than that is
// rejected, and so are "-0", "1.0" and "1e3", although they are whole numbers.
TEST_F(ApiTest, AccountMustBeAnUnsigned64BitInteger) {
  const struct {
    std::string account;
    bool accepted;
  } cases[] = {
      {"0", true},     {"18446744073709551615", true},
      {"-1", false},   {"1.0", false},
      {"1e3", false},  {"\"7\"", false},
      {"null", false}, {"18446744073709551616", false},
      {"true", false}, {"-0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    // The account text is spliced in raw, so the "\"7\"" row sends a JSON string.
    server.reply("/v1/register", 200, R"({"account":)" + c.account + "}");
    auto result = api::register_account(endpoint, "a@b.c", "ana", "pw");
    if (c.accepted) {
      ASSERT_TRUE(result) << result.error().display();
      // Turning the decoded value back into text must give the input exactly. This shows that 0
      // and the maximum survive without rounding.
      EXPECT_EQ(std::to_string(result->account), c.account);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), Kind::Network);
      EXPECT_THAT(result.error().display(),
                  testing::StartsWith("network: error decoding response body: "));
    }
  }
}

// A body cut off mid-way: logout never reads it, a record call fails, a refusal still refuses.
TEST_F(ApiTest, UnreadableBodies) {
  // The last field cuts the body off mid-way. The cut refusal below keeps its status, but its
  // message arrives empty.
  const AccountReply cut_ok{200, std::string(LOGIN_REPLY), "application/json", 10};
  const AccountReply cut_refusal{401, R"({"message":"no"})", "application/json", 5};
  server.reply("/v1/logout", cut_ok);
  server.reply("/v1/login", cut_ok);
  server.reply("/v1/session", cut_refusal);

  // Logout does not read the body, so the cut reply still counts as success.
  EXPECT_EQ(outcome(api::logout(endpoint, "rt")), std::nullopt);
  const auto login = outcome(api::login(endpoint, "ana", "pw"));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->kind(), Kind::Network);
  // With the body unreadable, the refusal keeps its 401 and carries an empty message.
  EXPECT_EQ(outcome(api::session(endpoint, "rt")), CoreError::api(401, ""));
}

TEST_F(ApiTest, TransportFailuresAreNetworkErrors) {
  // A profile reply is registered so that any bad-token request that did go out would succeed and
  // be logged. The final empty-log check shows none did.
  server.reply("/v1/profile", 200,
               R"({"account":7,"email":"ana@example.com","username":"ana","created_unix":1})");
  // ClosedPort supplies a base URL with nothing listening, so the connection is refused.
  const kest_test::ClosedPort closed;
  const Endpoint refused{closed.base_url(), http};
  const Endpoint not_a_url{"not a url", http};
  std::stop_source stopped;
  // The stop is requested before the call, so profile must end as Cancelled without sending.
  stopped.request_stop();

  const struct {
    std::string name;
    std::function<std::optional<CoreError>()> call;
    // Network is the default, and only the cancelled row overrides it.
    Kind kind = Kind::Network;
  } cases[] = {
      {"connection refused: login", [&] { return outcome(api::login(refused, "ana", "pw")); }},
      {"connection refused: logout", [&] { return outcome(api::logout(refused, "rt")); }},
      {"connection refused: profile", [&] { return outcome(api::profile(refused, "rt")); }},
      {"invalid base URL", [&] { return outcome(api::session(not_a_url, "rt")); }},
      {"token with a line break",
       [&] { return outcome(api::profile(endpoint, "rt\r\nX-Injected: 1")); }},
      {"token with a control character", [&] { return outcome(api::profile(endpoint, "rt\x01")); }},
      // A stop has a kind of its own, shown as a network failure all the same.
      {"cancelled before sending",
       [&] { return outcome(api::profile(endpoint, "rt", stopped.get_token())); }, Kind::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = c.call();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), c.kind);
    // Every case here, Cancelled included, is shown with the "network: " prefix.
    EXPECT_THAT(error->display(), testing::StartsWith("network: "));
  }
  // None of the failed requests on the live server was sent.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
