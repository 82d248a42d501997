// The account commands against the fake account server: the requests each one makes and every
// way each can fail.

#include <string>
#include <vector>

#include "kest_launcher_core/token.hpp"
#include "launcher_fixture.hpp"
#include "support/closed_port.hpp"
#include "support/fake_account.hpp"

using namespace app_test;

namespace {

// Canned login reply. Its refresh token "fresh-token" is what the tests expect to find stored, and
// sent as bearer, after a login.
const char* LOGIN =
    R"({"account":7,"username":"pilot","refresh_token":"fresh-token","refresh_expires_unix":9})";
const char* PROFILE =
    R"({"account":7,"email":"p@example.test","username":"pilot","created_unix":1700000000})";

// Each request as "METHOD path" in the order the fake server received them, so tests can assert
// the exact sequence of calls.
std::vector<std::string> paths(const kest_test::FakeAccount& account) {
  std::vector<std::string> out;
  for (const auto& r : account.requests()) out.push_back(r.method + " " + r.path);
  return out;
}

// The token as the launcher reads it back.
std::optional<std::string> stored_token(const Launcher& launcher) {
  return kest_launcher_core::load_refresh_token(launcher.token_path);
}

class Account : public ::testing::Test {
 protected:
  // Every endpoint answers with success by default. A test overrides one with account.reply before
  // it creates its Launcher.
  void SetUp() override {
    // The token is stored protected when a keyring can be had; either way it reads back.
    std::string why;
    (void)kest_test::shared_keyring(why);
    account.reply("/v1/login", 200, LOGIN);
    account.reply("/v1/register", 200, R"({"account":7})");
    account.reply("/v1/profile", 200, PROFILE);
    account.reply("/v1/logout", 204, "");
  }
  kest_test::FakeAccount account;
};

}  // namespace

TEST_F(Account, LoginStoresTheTokenAndAsksForTheProfile) {
  Launcher launcher(account.base_url());
  const Json status = result(launcher.call("login", {{"ident", " Pilot "}, {"password", "pw"}}));
  EXPECT_EQ(status["logged_in"], true);
  EXPECT_EQ(status["username"], "pilot");
  // A login makes exactly two requests: the login, then the profile fetched with the new token.
  EXPECT_EQ(paths(account), (std::vector<std::string>{"POST /v1/login", "GET /v1/profile"}));
  const auto requests = account.requests();
  // Sent exactly as given: no trimming.
  EXPECT_EQ(requests[0].body, R"({"ident":" Pilot ","password":"pw"})");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer fresh-token");
  // Read back through load_refresh_token, so the check holds whether or not a keyring was
  // available.
  EXPECT_EQ(stored_token(launcher), "fresh-token");
}

TEST_F(Account, RegisterSignsInWithTheUserName) {
  Launcher launcher(account.base_url());
  const Json status = result(launcher.call(
      "register", {{"email", "p@example.test"}, {"username", "pilot"}, {"password", "pw"}}));
  EXPECT_EQ(status["logged_in"], true);
  EXPECT_EQ(paths(account),
            (std::vector<std::string>{"POST /v1/register", "POST /v1/login", "GET /v1/profile"}));
  const auto requests = account.requests();
  EXPECT_EQ(requests[0].body, R"({"email":"p@example.test","password":"pw","username":"pilot"})");
  // The follow-up login uses the user name, not the email, as ident, with the same password.
  EXPECT_EQ(requests[1].body, R"({"ident":"pilot","password":"pw"})");
  EXPECT_EQ(stored_token(launcher), "fresh-token");
}

TEST_F(Account, LogoutTellsTheApiOnlyWithAToken) {
  Launcher launcher(account.base_url());
  launcher.store_token("old-token");
  const Json out = result(launcher.call("logout"));
  EXPECT_EQ(out["logged_in"], false);
  EXPECT_EQ(out["username"], Json());
  EXPECT_EQ(paths(account), (std::vector<std::string>{"POST /v1/logout"}));
  // The stored token is sent in the logout body, and the token file is deleted afterwards.
  EXPECT_EQ(account.requests()[0].body, R"({"refresh_token":"old-token"})");
  EXPECT_FALSE(std::filesystem::exists(launcher.token_path));

  // A second logout, with no token file: nothing is sent, and the answer is still logged out.
  account.clear_requests();
  EXPECT_EQ(result(launcher.call("logout"))["logged_in"], false);
  EXPECT_TRUE(account.requests().empty());

  // A file without a usable token: no request, and the file goes too.
  launcher.store_token(" \n");
  // A file holding only whitespace counts as no token: it is removed without a logout request.
  EXPECT_EQ(result(launcher.call("logout"))["logged_in"], false);
  EXPECT_TRUE(account.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(launcher.token_path));
}

TEST_F(Account, LoginFailures) {
  {
    // The API's status and message make up the error text, and the token stored before the attempt
    // stays.
    account.reply("/v1/login", 401, R"({"message":"wrong password"})");
    Launcher launcher(account.base_url());
    launcher.store_token("older-token");
    const Reply reply = launcher.call("login", {{"ident", "pilot"}, {"password", "no"}});
    EXPECT_EQ(reply_text(reply), "error the API said no: 401 wrong password");
    EXPECT_EQ(stored_token(launcher), "older-token");
    EXPECT_EQ(paths(account), (std::vector<std::string>{"POST /v1/login"}));
  }
  {
    // With nothing answering at port.base_url(), the failure is reported with a "network: "
    // prefix.
    kest_test::ClosedPort port;
    Launcher launcher(port.base_url());
    launcher.store_token("older-token");
    const Reply reply = launcher.call("login", {{"ident", "pilot"}, {"password", "pw"}});
    EXPECT_FALSE(reply.ok);
    // Streamed into the failure message so that the actual payload shows when the prefix differs.
    EXPECT_TRUE(reply.payload.starts_with("network: ")) << reply.payload;
    EXPECT_EQ(stored_token(launcher), "older-token");
  }
  {
    // Accepted, but the token cannot be stored: the per-user folder's name is taken by a file.
    account.reply("/v1/login", 200, LOGIN);
    account.clear_requests();
    Launcher launcher(account.base_url());
    // A file is written where the token's parent folder should be. The server accepts the login,
    // but storing fails with an io error, and no profile request follows.
    write_text(launcher.token_path.parent_path(), "a file");
    const Reply reply = launcher.call("login", {{"ident", "pilot"}, {"password", "pw"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.payload.starts_with("io: ")) << reply.payload;
    EXPECT_EQ(paths(account), (std::vector<std::string>{"POST /v1/login"}));
  }
  {
    // Accepted, but the profile request fails: signed out in this answer, the token kept.
    account.reply("/v1/profile", 503, "busy");
    account.clear_requests();
    Launcher launcher(account.base_url());
    const Json status = result(launcher.call("login", {{"ident", "pilot"}, {"password", "pw"}}));
    EXPECT_EQ(status["logged_in"], false);
    EXPECT_EQ(status["username"], Json());
    EXPECT_EQ(stored_token(launcher), "fresh-token");
  }
}

TEST_F(Account, RegisterFailures) {
  {
    // A refused registration stops the command after its one request; no login is attempted.
    account.reply("/v1/register", 409, R"({"message":"user name taken"})");
    Launcher launcher(account.base_url());
    const Reply reply = launcher.call(
        "register", {{"email", "p@example.test"}, {"username", "pilot"}, {"password", "pw"}});
    EXPECT_EQ(reply_text(reply), "error the API said no: 409 user name taken");
    EXPECT_EQ(paths(account), (std::vector<std::string>{"POST /v1/register"}));
  }
  {
    account.reply("/v1/register", 200, R"({"account":7})");
    // Registration succeeds but the follow-up login is refused. The login's status and body make
    // up the error.
    account.reply("/v1/login", 403, "not yet");
    account.clear_requests();
    Launcher launcher(account.base_url());
    const Reply reply = launcher.call(
        "register", {{"email", "p@example.test"}, {"username", "pilot"}, {"password", "pw"}});
    EXPECT_EQ(reply_text(reply), "error the API said no: 403 not yet");
    EXPECT_EQ(paths(account), (std::vector<std::string>{"POST /v1/register", "POST /v1/login"}));
    // No token file is created when the login step fails.
    EXPECT_FALSE(std::filesystem::exists(launcher.token_path));
  }
}

TEST_F(Account, LogoutFailures) {
  {
    // The API unreachable: its failure is dropped and the token is forgotten.
    kest_test::ClosedPort port;
    Launcher launcher(port.base_url());
    launcher.store_token("old-token");
    EXPECT_EQ(result(launcher.call("logout"))["logged_in"], false);
    EXPECT_FALSE(std::filesystem::exists(launcher.token_path));
  }
  {
    // A server error on logout is dropped like an unreachable server: the token file is still
    // deleted.
    account.reply("/v1/logout", 500, R"({"message":"down"})");
    Launcher launcher(account.base_url());
    launcher.store_token("old-token");
    EXPECT_EQ(result(launcher.call("logout"))["logged_in"], false);
    EXPECT_FALSE(std::filesystem::exists(launcher.token_path));
  }
  {
    // The token path names a folder: it cannot be deleted as a file.
    account.clear_requests();
    Launcher launcher(account.base_url());
    // With a folder at the token path, the reply is an io error, the folder stays, and no request
    // reaches the server.
    std::filesystem::create_directories(launcher.token_path);
    const Reply reply = launcher.call("logout");
    EXPECT_EQ(reply_text(reply), std::string("error io: ") + kest_test::IS_A_DIRECTORY);
    EXPECT_TRUE(std::filesystem::is_directory(launcher.token_path));
    EXPECT_TRUE(account.requests().empty());
  }
}
