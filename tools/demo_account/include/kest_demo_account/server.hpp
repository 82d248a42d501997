#pragma once
// The demo deployment's account server: the launcher's account API ("/v1/register",
// "/v1/login", "/v1/session", "/v1/logout", "/v1/profile") over plain HTTP on 127.0.0.1.
//
// Accounts live in one JSON file. Passwords are kept only as libsodium password hashes; refresh
// and session tokens are 256 random bits handed out once and kept only as their BLAKE2b digests,
// with an expiry time. Every log-in verifies one password hash, a dummy one when no account has
// the name, so that the time of the answer does not tell whether the account exists; a log-out
// revokes the refresh token and the sessions handed out with it. Every refusal is a JSON object
// with a "message" text. The file is rewritten whole (temporary file, then rename, owner-only)
// after every change.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace kest_demo_account {

struct ServerConfig {
  std::filesystem::path accounts_file;  // created on the first change; a missing file is empty
  std::uint16_t port = 0;               // 0: a free port chosen by the system
  std::uint64_t refresh_ttl_secs = 30 * 24 * 3600;
  std::uint64_t session_ttl_secs = 15 * 60;
  // Cost of the password hash; none means libsodium's interactive limits.
  std::uint64_t pwhash_opslimit = 0;
  std::size_t pwhash_memlimit = 0;
};

class AccountServer {
 public:
  // Loads the accounts file and starts listening on 127.0.0.1. Fails when the file exists but
  // cannot be read as an accounts file (it is never overwritten then), or the port is taken.
  static std::expected<std::unique_ptr<AccountServer>, std::string> start(ServerConfig config);

  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;
  ~AccountServer();  // stops listening and waits for the requests in progress

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT"
  // How many password hashes the log-ins have verified so far.
  std::uint64_t password_checks() const;

  struct State;

 private:
  explicit AccountServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kest_demo_account
