/*
 * Tests the account server through the launcher core's own API client, against a real server on a
 * scratch accounts file. The Demo fixture starts a server with a cheap password hash, restarts it
 * on the same file when asked, and offers helpers to register and log in a fixed user. refusal
 * turns a failed call into its CoreError so that status and message can be compared. Some tests
 * read the accounts file directly, because every change rewrites it. The last test starts the
 * built program as a child process, reads its first output line, and sends it SIGTERM.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "kest_demo_account/server.hpp"
#include "kest_launcher_core/api.hpp"
#include "kest_launcher_core/error.hpp"
#include "kest_launcher_core/http.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/process.hpp"
#include "support/scratch_dir.hpp"

namespace kest_launcher_core {
// Lets gtest print a CoreError in failure messages through its display text.
void PrintTo(const CoreError& error, std::ostream* out) {
  *out << error.display();
}
}  // namespace kest_launcher_core

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace api = kest_launcher_core::api;
using kest_demo_account::AccountServer;
using kest_demo_account::ServerConfig;
using kest_launcher_core::CoreError;

// The server's refusal text for unknown or expired tokens; it must match the server's wording
// exactly.
constexpr std::string_view SIGNED_OUT = "not signed in: the token is unknown or has expired";
constexpr std::string_view PASSWORD = "correct horse";

// Gives an empty string when the file cannot be read, so a polling caller simply tries again.
std::string read_text(const fs::path& path) {
  auto bytes = kest_platform::read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A server on a scratch accounts file, with the cheapest password hash libsodium allows so that
// the sanitized builds stay quick, and the core's API client pointed at it.
struct Demo {
  kest_test::ScratchDir dir{"kest-demo-account"};
  fs::path file = dir / "accounts.json";
  std::unique_ptr<AccountServer> server;
  // One HTTP client per Demo. A failure to create it is recorded as a test failure, and the member
  // is left null.
  kest_launcher_core::SharedHttp http = [] {
    auto client = kest_launcher_core::HttpClient::create({});
    if (!client) ADD_FAILURE() << client.error().display();
    return client ? *client : nullptr;
  }();

  explicit Demo(std::function<void(ServerConfig&)> tweak = {}) { start(std::move(tweak)); }

  // Every start uses the same file, so stop followed by start shows what survives a restart. tweak
  // may change any field after the defaults are set.
  void start(std::function<void(ServerConfig&)> tweak = {}) {
    ServerConfig config{.accounts_file = file, .pwhash_opslimit = 1, .pwhash_memlimit = 8192};
    if (tweak) tweak(config);
    auto started = AccountServer::start(config);
    // ASSERT_TRUE returns only from start; callers go on with a null server if it failed.
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }
  // Destroying the server stops it and waits for requests in progress before the file is
  // inspected.
  void stop() { server.reset(); }

  kest_launcher_core::Endpoint api() const {
    return kest_launcher_core::Endpoint(server->base_url(), http);
  }
  void register_ana() const {
    auto r = api::register_account(api(), "ana@example.org", "Ana", PASSWORD);
    ASSERT_TRUE(r) << r.error().display();
  }
  std::string login_ana() const {
    auto r = api::login(api(), "ana", PASSWORD);
    if (!r) ADD_FAILURE() << r.error().display();
    return r ? r->refresh_token : std::string();
  }
};

// Gives nullopt on success, so ASSERT_TRUE(error) means the call was refused.
template <class T>
std::optional<CoreError> refusal(const std::expected<T, CoreError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

TEST(DemoAccount, RegisterLoginSessionProfileLogoutRoundTrip) {
  Demo demo;
  auto reg = api::register_account(demo.api(), "ana@example.org", "Ana", PASSWORD);
  ASSERT_TRUE(reg) << reg.error().display();
  EXPECT_EQ(reg->account, 1u);

  // The user name (any case) and the e-mail address both sign in.
  auto by_email = api::login(demo.api(), "ANA@example.org", PASSWORD);
  ASSERT_TRUE(by_email) << by_email.error().display();
  auto login = api::login(demo.api(), "ana", PASSWORD);
  ASSERT_TRUE(login) << login.error().display();
  EXPECT_EQ(login->account, 1u);
  EXPECT_EQ(login->username, "Ana");
  EXPECT_EQ(login->refresh_token.size(), 64u);
  // Each log-in issues its own random refresh token, even for the same account.
  EXPECT_NE(login->refresh_token, by_email->refresh_token);
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  EXPECT_GT(login->refresh_expires_unix, now);

  auto session = api::session(demo.api(), login->refresh_token);
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(session->account, 1u);
  EXPECT_EQ(session->username, "Ana");
  EXPECT_FALSE(session->token.empty());
  EXPECT_NE(session->token, login->refresh_token);
  EXPECT_GT(session->expires_unix, now);

  // The profile call is given the refresh token.
  auto profile = api::profile(demo.api(), login->refresh_token);
  ASSERT_TRUE(profile) << profile.error().display();
  // created_unix is copied from the reply because its exact value depends on the clock.
  EXPECT_EQ(*profile, (api::ProfileResp{1, "ana@example.org", "Ana", profile->created_unix}));
  EXPECT_GT(profile->created_unix, 0u);

  ASSERT_TRUE(api::logout(demo.api(), login->refresh_token));
  // The token is revoked; the other login's token still works.
  for (const auto& error : {refusal(api::session(demo.api(), login->refresh_token)),
                            refusal(api::profile(demo.api(), login->refresh_token)),
                            refusal(api::logout(demo.api(), login->refresh_token))}) {
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, CoreError::api(401, std::string(SIGNED_OUT)));
  }
  EXPECT_TRUE(api::profile(demo.api(), by_email->refresh_token));
}

TEST(DemoAccount, ALogOutEndsTheSessionsHandedOutWithItsToken) {
  Demo demo;
  demo.register_ana();
  const std::string first = demo.login_ana();
  const std::string second = demo.login_ana();
  // The first token gets two sessions and the second one, so the file holds three.
  for (const auto& token : {first, first, second}) ASSERT_TRUE(api::session(demo.api(), token));
  // Counts session records in the file, which is rewritten on every commit and so always matches
  // the server.
  const auto sessions = [&] {
    const auto store = nlohmann::json::parse(read_text(demo.file));
    return store.at("sessions").size();
  };
  EXPECT_EQ(sessions(), 3U);
  ASSERT_TRUE(api::logout(demo.api(), first));
  // Two sessions carry the first token's digest and are removed with it, leaving 3 - 2 = 1.
  EXPECT_EQ(sessions(), 1U) << "the first token's two sessions are revoked, the other's kept";
  EXPECT_TRUE(api::session(demo.api(), second));
}

TEST(DemoAccount, SessionsStoredWithoutTheirTokenStillLoad) {
  kest_test::ScratchDir dir{"kest-demo-account"};
  const fs::path file = dir / "accounts.json";
  // The session record has no "refresh_digest" key, and its expires_unix of 1 is long past;
  // loading must still succeed.
  const std::string text = R"({"next_account":1,"accounts":[],"refresh_tokens":[],)"
                           R"("sessions":[{"digest":"00","account":1,"expires_unix":1}]})";
  ASSERT_TRUE(kest_platform::write_file(
      file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  auto started =
      AccountServer::start({.accounts_file = file, .pwhash_opslimit = 1, .pwhash_memlimit = 8192});
  EXPECT_TRUE(started) << started.error();
}

// The answer to a log-in must not tell whether the account exists: an unknown name costs one
// password check, as a wrong password does.
TEST(DemoAccount, EveryLogInChecksOnePassword) {
  Demo demo;
  demo.register_ana();
  const struct {
    const char* ident;
    std::string_view password;
    bool accepted;
  } cases[] = {{"nobody", PASSWORD, false}, {"ana", "wrong horse", false}, {"ana", PASSWORD, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ident);
    // Measured per case: an unknown name, a wrong password and a right one each add exactly 1.
    const std::uint64_t before = demo.server->password_checks();
    EXPECT_EQ(api::login(demo.api(), c.ident, std::string(c.password)).has_value(), c.accepted);
    EXPECT_EQ(demo.server->password_checks(), before + 1);
  }
}

TEST(DemoAccount, RefusalsCarryTheirMessage) {
  Demo demo;
  demo.register_ana();
  struct Case {
    std::string name;
    std::function<std::optional<CoreError>(const kest_launcher_core::Endpoint&)> call;
    std::uint16_t status;
    std::string message;
  };
  // Each case names a call, the expected status and the exact message of the server's refusal.
  const std::vector<Case> cases = {
      {"unknown user", [](auto& e) { return refusal(api::login(e, "bob", PASSWORD)); }, 401,
       "unknown user or wrong password"},
      {"wrong password", [](auto& e) { return refusal(api::login(e, "ana", "wrong horse")); }, 401,
       "unknown user or wrong password"},
      {"user name taken, other case",
       [](auto& e) { return refusal(api::register_account(e, "b@example.org", "ANA", PASSWORD)); },
       409, "that user name is already taken"},
      {"e-mail taken, other case",
       [](auto& e) {
         return refusal(api::register_account(e, "Ana@Example.org", "bob", PASSWORD));
       },
       409, "that e-mail address is already registered"},
      {"short password",
       [](auto& e) { return refusal(api::register_account(e, "b@example.org", "bob", "short")); },
       400, "a password needs at least 8 characters"},
      {"not an e-mail address",
       [](auto& e) { return refusal(api::register_account(e, "bob", "bob", PASSWORD)); }, 400,
       "that is not an e-mail address"},
      {"user name with a blank",
       [](auto& e) { return refusal(api::register_account(e, "b@example.org", "b b", PASSWORD)); },
       400, "a user name is 1 to 32 letters, digits, \".\", \"_\" or \"-\""},
      {"made-up refresh token, session",
       [](auto& e) { return refusal(api::session(e, std::string(64, 'a'))); }, 401,
       std::string(SIGNED_OUT)},
      {"made-up refresh token, profile",
       [](auto& e) { return refusal(api::profile(e, std::string(64, 'a'))); }, 401,
       std::string(SIGNED_OUT)},
      {"unknown path",
       [](auto& e) { return refusal(api::post_json<api::R>(e, "/v1/nothing", "{}")); }, 404,
       "no such path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = c.call(demo.api());
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, CoreError::api(c.status, c.message));
  }
  // A body that is not the request record is refused with the reader's message.
  const auto bad =
      refusal(api::post_json<api::LoginResp>(demo.api(), "/v1/login", R"({"ident":1})"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status(), 400);
  EXPECT_THAT(bad->text(), testing::StartsWith("bad request body: invalid type"));
}

TEST(DemoAccount, AccountsAndTokensOutliveARestartAndNoSecretIsStoredInTheClear) {
  Demo demo;
  demo.register_ana();
  const std::string token = demo.login_ana();
  demo.stop();

  const std::string stored = read_text(demo.file);
  EXPECT_THAT(stored, testing::HasSubstr("\"Ana\""));
  // Passwords are stored as crypto_pwhash_str strings, which carry the "$argon2id$" prefix.
  EXPECT_THAT(stored, testing::HasSubstr("$argon2id$"));
  EXPECT_THAT(stored, testing::Not(testing::HasSubstr(std::string(PASSWORD))));
  EXPECT_THAT(stored, testing::Not(testing::HasSubstr(token)));
  // The owner-only permissions set on the temporary file survive the rename.
  EXPECT_EQ(fs::status(demo.file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  demo.start();
  // The refresh token issued before the restart is accepted afterwards, because its digest and
  // expiry were saved.
  EXPECT_TRUE(api::session(demo.api(), token));
  EXPECT_FALSE(demo.login_ana().empty());
  auto second = api::register_account(demo.api(), "bob@example.org", "bob", PASSWORD);
  ASSERT_TRUE(second) << second.error().display();
  // next_account was saved as 2, so the second account continues the count instead of reusing 1.
  EXPECT_EQ(second->account, 2u);
}

TEST(DemoAccount, AnExpiredRefreshTokenIsRefused) {
  // A ttl of 0 makes expires_unix equal to the issue time, and the check now < expires_unix then
  // fails at once.
  Demo demo([](ServerConfig& c) { c.refresh_ttl_secs = 0; });
  demo.register_ana();
  const std::string token = demo.login_ana();
  EXPECT_EQ(refusal(api::session(demo.api(), token)), CoreError::api(401, std::string(SIGNED_OUT)));
  EXPECT_EQ(refusal(api::profile(demo.api(), token)), CoreError::api(401, std::string(SIGNED_OUT)));
}

TEST(DemoAccount, AnUnreadableAccountsFileIsNeitherServedNorOverwritten) {
  kest_test::ScratchDir dir{"kest-demo-account"};
  const fs::path file = dir / "accounts.json";
  // Valid JSON, but not a Store, because accounts must be a list.
  const std::string text = R"({"accounts": "not a list"})";
  ASSERT_TRUE(kest_platform::write_file(
      file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  auto started = AccountServer::start({.accounts_file = file});
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error(), testing::HasSubstr("accounts.json"));
  // The bytes are unchanged, since start fails while loading and save_store is never reached.
  EXPECT_EQ(read_text(file), text);
}

// The program as scripts/demo runs it: its first output line is the base URL, and SIGTERM ends
// it with exit code 0.
TEST(DemoAccountProgram, PrintsItsAddressAndStopsAtSigterm) {
  kest_test::ScratchDir dir{"kest-demo-account"};
  const fs::path out = dir / "out.txt";
  auto file = kest_platform::File::create(out);
  ASSERT_TRUE(file) << file.error().message();
  auto child =
      kest_platform::spawn({.program = DEMO_ACCOUNT_PATH,
                            .args = {"--accounts", (dir / "accounts.json").string(), "--port", "0"},
                            .env = {},
                            .working_dir = std::nullopt,
                            .in = kest_platform::Stdio::null(),
                            .out = kest_platform::Stdio::to(*file),
                            .err = kest_platform::Stdio::inherit(),
                            .search_path = false});
  ASSERT_TRUE(child) << child.error().message();
  std::string first_line;
  // Polls every 10 ms for up to 3000 rounds (about 30 s) until the child has written a full first
  // line.
  for (int i = 0; i < 3000 && first_line.empty(); ++i) {
    const std::string text = read_text(out);
    if (const auto end = text.find('\n'); end != std::string::npos)
      first_line = text.substr(0, end);
    if (first_line.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_THAT(first_line, testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));

  auto http = kest_launcher_core::HttpClient::create({});
  ASSERT_TRUE(http);
  const kest_launcher_core::Endpoint endpoint(first_line, *http);
  EXPECT_TRUE(api::register_account(endpoint, "ana@example.org", "ana", PASSWORD));
  EXPECT_TRUE(api::login(endpoint, "ana", PASSWORD));

  // The program blocks SIGTERM and takes it with sigwait, then destroys the server and returns 0,
  // which is the exit code expected here.
  ASSERT_EQ(::kill(static_cast<pid_t>(child->id()), SIGTERM), 0);
  auto code = child->wait();
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0);
}

}  // namespace
