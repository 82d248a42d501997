// The dispatcher and `status`: which names are taken, how arguments are refused, and the status
// a fresh install answers with.

#include <future>
#include <string>
#include <vector>

#include "kespack/text.hpp"
#include "launcher_fixture.hpp"
#include "support/closed_port.hpp"
#include "support/fake_account.hpp"
#include "support/fake_cdn.hpp"
#include "support/log_capture.hpp"
#include "support/refused_allocation.hpp"

using namespace app_test;
using namespace std::string_literals;

namespace {

// Every command name the dispatcher answers to; appending a letter to each builds further
// near-miss names.
const std::vector<std::string> COMMANDS = {
    "login",        "register",      "logout",       "status",   "check_update",
    "start_update", "launch_game",   "list_logs",    "read_log", "clear_logs",
    "logs_dir",     "open_logs_dir", "save_settings"};

// The profile body whose username the status checks expect.
const char* PROFILE =
    R"({"account":7,"email":"p@example.test","username":"pilot","created_unix":1700000000})";

}  // namespace

// Names are matched exactly. Case changes, surrounding whitespace, prefixes, a trailing newline,
// the empty name and suffixed variants all get "command X not found", and none of them reaches the
// account server.
TEST(Dispatcher, DeclinesEveryNearMissName) {
  kest_test::FakeAccount account;
  Launcher launcher(account.base_url());
  std::vector<std::string> near_misses = {"Status", "status ",  " status",   "STATUS", "",
                                          "stat",   "status\n", "read_logs", "logs"};
  for (const auto& name : COMMANDS) near_misses.push_back(name + "x");
  for (const auto& name : near_misses) {
    const Reply reply = launcher.call(name);
    EXPECT_FALSE(reply.ok) << '"' << name << '"';
    EXPECT_EQ(reply.payload, "command " + name + " not found") << '"' << name << '"';
  }
  EXPECT_TRUE(launcher.call("status").ok);
  // status without a stored token sends no request, so the empty request log also proves none of
  // the near misses did.
  EXPECT_TRUE(account.requests().empty());
}

// Argument errors name both the argument and the command. Login and register are given successful
// replies, so a body that did run would leave a request behind.
TEST(Dispatcher, RefusesBadArgumentsBeforeTheBodyRuns) {
  kest_test::FakeAccount account;
  account.reply("/v1/login", 200,
                R"({"account":1,"username":"u","refresh_token":"t","refresh_expires_unix":9})");
  account.reply("/v1/register", 200, R"({"account":1})");
  Launcher launcher(account.base_url());
  const std::string config_error = "invalid argument `config` of command `save_settings`: ";
  const struct {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"login", Json::object(),
       "invalid argument `ident` of command `login`: missing required key ident"},
      {"login",
       {{"ident", "pilot"}},
       "invalid argument `password` of command `login`: missing required key password"},
      {"login", {{"ident", 5}, {"password", "pw"}}, ""},
      {"register",
       {{"email", "e"}, {"password", "pw"}},
       "invalid argument `username` of command `register`: missing required key username"},
      {"read_log", Json::object(),
       "invalid argument `name` of command `read_log`: missing required key name"},
      {"read_log", {{"name", "launcher.log"}, {"maxBytes", -1}}, ""},
      {"read_log", {{"name", "launcher.log"}, {"maxBytes", 1.5}}, ""},
      {"read_log", {{"name", "launcher.log"}, {"maxBytes", "10"}}, ""},
      {"save_settings", Json::object(),
       "invalid argument `config` of command `save_settings`: missing required key config"},
      {"save_settings",
       {{"config", {{"api_url", "a"}, {"cdn_base", "c"}}}},
       config_error + "missing field `install_dir`"},
      {"save_settings",
       {{"config", {{"api_url", 5}, {"cdn_base", "c"}, {"install_dir", "i"}}}},
       config_error + "invalid type: integer `5`, expected a string"},
      {"save_settings",
       {{"config", {{"api_url", "a"}, {"cdn_base", "c"}, {"install_dir", nullptr}}}},
       config_error + "invalid type: null, expected path string"},
      {"save_settings",
       {{"config", Json::array({"a", "c"})}},
       config_error + "invalid length 2, expected struct Config with 3 elements"},
      {"save_settings",
       {{"config", Json::array({"a", "c", "i", "x"})}},
       config_error + "invalid length 4, expected struct Config with 3 elements"},
      // The system would cut the folder at the NUL: the logs of "/some/folder" would be read.
      {"save_settings",
       {{"config", {{"api_url", "a"}, {"cdn_base", "c"}, {"install_dir", "/some/folder\0"s}}}},
       config_error +
           R"(invalid value: string "/some/folder\0", expected a path without NUL characters)"},
      {"save_settings",
       {{"config", "a"}},
       config_error + "invalid type: string \"a\", expected struct Config"},
  };
  for (const auto& c : cases) {
    const Reply reply = launcher.call(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.command << ' ' << c.args.dump();
    // An empty expected error means the wording comes from the JSON reader and is not pinned; only
    // the prefix naming the argument is checked.
    if (c.error.empty()) {
      // The reader's own message; the command and the key are what must be named.
      const std::string key = c.args.contains("maxBytes") ? "maxBytes" : "ident";
      EXPECT_TRUE(reply.payload.starts_with("invalid argument `" + key + "` of command `" +
                                            c.command + "`: "))
          << reply.payload;
    } else {
      EXPECT_EQ(reply.payload, c.error) << c.args.dump();
    }
  }
  // No body ran: no request, no settings change, no file.
  EXPECT_TRUE(account.requests().empty());
  // The launcher's config still holds the starting api_url, so save_settings changed nothing in
  // memory.
  EXPECT_EQ(launcher.state().config_clone().api_url, account.base_url());
  // No settings folder under the roaming root shows that nothing was written to disk either.
  EXPECT_FALSE(std::filesystem::exists(launcher.root / "roaming" / "kestrelune-launcher"));
}

// A reader's message may quote what the server sent, byte for byte; the page's bridge carries
// only UTF-8, so a failure text that is not would lose the answer.
TEST(Dispatcher, FailureTextsLeaveAsUtf8) {
  kest_test::FakeCdn cdn;
  Launcher launcher("http://127.0.0.1:9/api", cdn.base_url());
  const struct {
    const char* what;
    std::string latest;
    std::string manifest;
  } cases[] = {
      {"latest.json", "\x84{}", ""},
      {"the manifest", R"({"build":"b","manifest":"m.json"})", "\x84\xFF{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case plants a body that is not valid UTF-8: first in latest.json, then in the manifest
    // that latest.json names.
    cdn.put("latest.json", c.latest);
    cdn.put("m.json", c.manifest);
    const Reply reply = launcher.call("check_update");
    ASSERT_FALSE(reply.ok);
    // The reply must be valid UTF-8, with the bad bytes replaced rather than dropped.
    EXPECT_TRUE(kespack::text::is_utf8(reply.payload)) << reply.payload;
    EXPECT_NE(reply.payload.find("\xEF\xBF\xBD"), std::string::npos) << reply.payload;
  }
}

// Whatever a command throws is its answer, as a failure text in UTF-8 like every other: here
// the memory for a log's tail cannot be had, and the failure's text is not UTF-8.
TEST(Dispatcher, AThrownFailureIsTheAnswerInUtf8) {
  // The test is skipped where refusing an allocation of one given size cannot be arranged.
  if (!kest_test::allocation_refusal_available()) {
    GTEST_SKIP() << "the sanitizer's allocator refuses nothing";
  }
  Launcher launcher;
  // This is 64 MiB, 64 shifted left by 20.
  constexpr std::uint64_t LOG_SIZE = 64 << 20;
  std::filesystem::create_directories(launcher.logs_dir);
  {
    auto log = kest_platform::File::create(launcher.logs_dir / "big.log");
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->set_length(LOG_SIZE));  // sparse: no bytes written
  }
  // The allocation of exactly the log's size is refused, with a message that holds a byte that is
  // not valid UTF-8.
  kest_test::refuse_allocation_of(LOG_SIZE, "no memory for \x84 the tail");
  // maxBytes is twice the file size, so the tail to hold is the whole file: LOG_SIZE bytes, the
  // size refused above.
  const Reply reply = launcher.call("read_log", {{"name", "big.log"}, {"maxBytes", 2 * LOG_SIZE}});
  EXPECT_TRUE(kest_test::allocation_refused());
  // The thrown text becomes the reply with an "error install:" prefix, and its bad byte is
  // replaced.
  EXPECT_EQ(reply_text(reply), "error install: no memory for \xEF\xBF\xBD the tail");
}

// The array form maps by position to api_url, cdn_base and install_dir, and the status that
// save_settings returns reports the object form.
TEST(Dispatcher, ArrayFormOfTheSettingsIsAccepted) {
  Launcher launcher;
  const auto dir = (launcher.root / "elsewhere").string();
  const Json status = result(launcher.call(
      "save_settings", {{"config", Json::array({"http://a/api", "http://c/k", dir})}}));
  EXPECT_EQ(status["config"],
            Json({{"api_url", "http://a/api"}, {"cdn_base", "http://c/k"}, {"install_dir", dir}}));
}

TEST(Status, FreshInstallByteForByte) {
  kest_test::FakeAccount account;
  // The trailing slash on the API base is kept exactly as given in the reported config.
  Launcher launcher(account.base_url() + "/", "http://127.0.0.1:9/cdn");
  const Reply reply = launcher.call("status");
  ASSERT_TRUE(reply.ok) << reply.payload;
  // The whole reply is compared byte for byte: key order, nulls for the absent user and build, and
  // install_dir escaped by the JSON library.
  EXPECT_EQ(reply.payload,
            R"({"logged_in":false,"username":null,"installed_build":null,"updating":false,)"
            R"("game_running":false,"config":{"api_url":")" +
                account.base_url() + R"(/","cdn_base":"http://127.0.0.1:9/cdn","install_dir":)" +
                Json(launcher.install_dir.string()).dump() + "}}");
  EXPECT_TRUE(account.requests().empty()) << "no token, no request";
}

// The token file is trimmed, so a file holding only whitespace counts as no token and sends no
// request. A refused or unreadable profile signs the user out but keeps the token file.
TEST(Status, TokenAndProfileCases) {
  const struct {
    const char* what;
    const char* token;  // file content; null for no file
    int profile_status;
    bool logged_in;
    std::size_t requests;
  } cases[] = {
      {"accepted token", "tok-1\n", 200, true, 1},
      {"only white space", "  \n\r\n ", 200, false, 0},
      {"refused token", "tok-1", 401, false, 1},
      {"unreadable profile", "tok-1", 200, false, 1},
  };
  for (const auto& c : cases) {
    kest_test::FakeAccount account;
    // The unreadable case gets a 200 with an empty object, so the profile fails to parse rather
    // than being refused.
    account.reply("/v1/profile", c.profile_status,
                  std::string(c.what) == "unreadable profile" ? "{}"
                  : c.profile_status == 200                   ? PROFILE
                                                              : R"({"message":"revoked"})");
    Launcher launcher(account.base_url());
    if (c.token != nullptr) launcher.store_token(c.token);
    const Json status = result(launcher.call("status"));
    EXPECT_EQ(status["logged_in"], c.logged_in) << c.what;
    EXPECT_EQ(status["username"], c.logged_in ? Json("pilot") : Json()) << c.what;
    const auto requests = account.requests();
    ASSERT_EQ(requests.size(), c.requests) << c.what;
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].path, "/v1/profile");
      // The stored token is sent trimmed: "tok-1\n" goes out as "Bearer tok-1".
      EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
    }
    EXPECT_TRUE(std::filesystem::exists(launcher.token_path)) << c.what << ": token kept";
  }
}

// An unreachable server reads as signed out, not as an error, and the token file is kept.
TEST(Status, UnreachableApiIsSignedOut) {
  kest_test::ClosedPort port;
  Launcher launcher(port.base_url());
  launcher.store_token("tok");
  const Json status = result(launcher.call("status"));
  EXPECT_EQ(status["logged_in"], false);
  EXPECT_TRUE(std::filesystem::exists(launcher.token_path));
}

// A corrupt install record gives a null build and exactly one warning, not a failed status.
TEST(Status, InstallRecordAndFlags) {
  Launcher launcher;
  kest_test::LogCapture logs;
  write_text(launcher.install_dir / "install.json", "{not json");
  const Json broken = result(launcher.call("status"));
  EXPECT_EQ(broken["installed_build"], Json());
  EXPECT_EQ(logs.messages(spdlog::level::warn).size(), 1u);

  // The flags are read from the shared state at call time, so setting them directly shows up in
  // the next status.
  launcher.state().updating = true;
  launcher.state().game_running = true;
  const Json busy = result(launcher.call("status"));
  EXPECT_EQ(busy["updating"], true);
  EXPECT_EQ(busy["game_running"], true);
}

// Four status calls in flight each make their own profile request, so the server sees 4 requests
// and no answer is shared.
TEST(Status, ConcurrentCallsEachAskTheApi) {
  kest_test::FakeAccount account;
  account.reply("/v1/profile", 200, PROFILE);
  Launcher launcher(account.base_url());
  launcher.store_token("tok");
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(launcher.app().invoke("status"));
  for (auto& call : calls) EXPECT_EQ(result(call.get())["username"], "pilot");
  EXPECT_EQ(account.requests().size(), 4u);
}

// An install folder with no UTF-8 form makes status fail with the serialiser's error instead of
// returning a lossy path.
TEST(Status, InstallFolderWithoutUnicodeFormIsRejected) {
  Launcher launcher;
  auto config = launcher.state().config_clone();
  config.install_dir = launcher.root / kest_test::name_without_unicode_form();
  launcher.state().replace_config(config);
  const Reply reply = launcher.call("status");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.payload, "path contains invalid UTF-8 characters");
}
