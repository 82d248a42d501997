#include "kest_demo_account/server.hpp"

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "kespack/json.hpp"
#include "kest_launcher_core/api.hpp"
#include "kest_platform/ascii.hpp"
#include "kest_platform/bytes.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/try.hpp"

namespace kest_demo_account {

// The records of the accounts file and of the request bodies.
struct Account {
  // Ids are handed out from Store::next_account, starting at 1, and are never reused because
  // next_account only grows.
  std::uint64_t account = 0;
  std::string username;
  std::string email;
  // A self-describing libsodium string that carries its own algorithm and cost, so
  // crypto_pwhash_str_verify needs no config to check it.
  std::string password_hash;  // crypto_pwhash_str
  std::uint64_t created_unix = 0;
};

struct TokenRecord {
  // The token itself is never stored; a request's token is hashed the same way and compared with
  // this field.
  std::string digest;  // hex BLAKE2b-256 of the token
  std::uint64_t account = 0;
  // The token is live only while now < expires_unix, so a ttl of 0 gives a token that is refused
  // at once.
  std::uint64_t expires_unix = 0;
  // A session's refresh token (its digest), revoked with it at log-out; none for a refresh
  // token, and for a session stored before sessions were tied to theirs.
  std::optional<std::string> refresh_digest;
};

// The whole content of the accounts file, and its exact JSON shape through the Describe
// specialisation below.
struct Store {
  // Persisted with the accounts, so ids keep counting across restarts even though accounts are
  // never deleted.
  std::uint64_t next_account = 1;
  std::vector<Account> accounts;
  std::vector<TokenRecord> refresh_tokens;
  std::vector<TokenRecord> sessions;
};

struct LoginReq {
  std::string ident;
  std::string password;
};
struct RegisterReq {
  std::string email;
  std::string password;
  std::string username;
};
struct TokenReq {
  std::string refresh_token;
};
struct Message {
  std::string message;
};

}  // namespace kest_demo_account

// These field names are the JSON keys of the accounts file and of the request bodies. Renaming a
// field here changes the file format and the API, and existing files would stop loading.
template <>
struct kespack::json::Describe<kest_demo_account::Account> {
  using T = kest_demo_account::Account;
  static constexpr std::string_view name = "Account";
  static constexpr auto fields = std::tuple{
      field("account", &T::account), field("username", &T::username), field("email", &T::email),
      field("password_hash", &T::password_hash), field("created_unix", &T::created_unix)};
};
template <>
struct kespack::json::Describe<kest_demo_account::TokenRecord> {
  using T = kest_demo_account::TokenRecord;
  static constexpr std::string_view name = "TokenRecord";
  // refresh_digest is an optional member, so a stored record without that key still loads (see the
  // SessionsStoredWithoutTheirTokenStillLoad test).
  static constexpr auto fields = std::tuple{
      field("digest", &T::digest), field("account", &T::account),
      field("expires_unix", &T::expires_unix), field("refresh_digest", &T::refresh_digest)};
};
template <>
struct kespack::json::Describe<kest_demo_account::Store> {
  using T = kest_demo_account::Store;
  static constexpr std::string_view name = "Store";
  static constexpr auto fields =
      std::tuple{field("next_account", &T::next_account), field("accounts", &T::accounts),
                 field("refresh_tokens", &T::refresh_tokens), field("sessions", &T::sessions)};
};
template <>
struct kespack::json::Describe<kest_demo_account::LoginReq> {
  using T = kest_demo_account::LoginReq;
  static constexpr std::string_view name = "LoginReq";
  static constexpr auto fields =
      std::tuple{field("ident", &T::ident), field("password", &T::password)};
};
template <>
struct kespack::json::Describe<kest_demo_account::RegisterReq> {
  using T = kest_demo_account::RegisterReq;
  static constexpr std::string_view name = "RegisterReq";
  static constexpr auto fields = std::tuple{
      field("email", &T::email), field("password", &T::password), field("username", &T::username)};
};
template <>
struct kespack::json::Describe<kest_demo_account::TokenReq> {
  using T = kest_demo_account::TokenReq;
  static constexpr std::string_view name = "TokenReq";
  static constexpr auto fields = std::tuple{field("refresh_token", &T::refresh_token)};
};
template <>
struct kespack::json::Describe<kest_demo_account::Message> {
  using T = kest_demo_account::Message;
  static constexpr std::string_view name = "Message";
  static constexpr auto fields = std::tuple{field("message", &T::message)};
};

namespace kest_demo_account {

namespace {

namespace fs = std::filesystem;
namespace api = kest_launcher_core::api;

// Passed to httplib's set_payload_max_length in start, which caps the size of every request body
// at 64 KiB.
constexpr std::size_t MAX_BODY = 64 * 1024;
// Counts bytes, not characters. The refusal texts in on_register repeat these limits, so they must
// be changed together.
constexpr std::size_t MIN_PASSWORD = 8;
constexpr std::size_t MAX_USERNAME = 32;
constexpr std::size_t MAX_EMAIL = 254;
constexpr std::string_view SIGNED_OUT = "not signed in: the token is unknown or has expired";
constexpr std::string_view BAD_CREDENTIALS = "unknown user or wrong password";

// Seconds since the epoch by the wall clock, so a clock step also shifts every expiry check.
std::uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// sodium_bin2hex writes a terminating NUL, so 2n+1 bytes are allocated and the NUL is popped
// afterwards. For example, 32 bytes give 64 hex characters, the token length the tests expect.
std::string hex(std::span<const unsigned char> bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

std::string new_token() {
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return hex(bytes);
}

// An unkeyed BLAKE2b with crypto_generichash_BYTES (32) bytes of output, so every digest is 64 hex
// characters. The result is deterministic, which is what lets a presented token be matched against
// stored digests.
std::string token_digest(std::string_view token) {
  std::array<unsigned char, crypto_generichash_BYTES> out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  return hex(out);
}

// Accepts 1 to 32 ASCII letters, digits, '.', '_' or '-'. For example, "b b" fails on the blank.
bool valid_username(std::string_view name) {
  return !name.empty() && name.size() <= MAX_USERNAME &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
         });
}

// Requires exactly one '@' with at least one byte on each side, at most 254 bytes in all, and no
// space, control byte or DEL. "bob" fails for lack of '@', and "a@" fails because nothing follows
// it.
bool valid_email(std::string_view email) {
  const auto at = email.find('@');
  if (email.size() > MAX_EMAIL || at == std::string_view::npos || at == 0 ||
      at + 1 == email.size() || email.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  return std::none_of(email.begin(), email.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; });
}

void reply_json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// Every refusal goes through here, so the body is always a Message object, e.g. {"message":"..."}.
void refuse(httplib::Response& res, int status, std::string_view message) {
  reply_json(res, status, kespack::json::write_compact(Message{std::string(message)}));
}

// A linear scan over all records, comparing digests with ==. An expired record that is not yet
// pruned is treated as absent.
std::optional<const TokenRecord*> live_token(const std::vector<TokenRecord>& tokens,
                                             std::string_view token, std::uint64_t now) {
  const std::string digest = token_digest(token);
  for (const auto& t : tokens) {
    if (t.digest == digest && now < t.expires_unix) return &t;
  }
  return std::nullopt;
}

// Called only from issue, so expired records stay in the file until the next token of the same
// kind is issued.
void drop_expired(std::vector<TokenRecord>& tokens, std::uint64_t now) {
  std::erase_if(tokens, [now](const TokenRecord& t) { return now >= t.expires_unix; });
}

const Account* find_account(const Store& store, std::uint64_t id) {
  for (const auto& a : store.accounts) {
    if (a.account == id) return &a;
  }
  return nullptr;
}

// A missing file gives an empty Store with next_account 1. A file that exists but does not parse
// is an error, so start fails and never rewrites it.
std::expected<Store, std::string> load_store(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Store{};
  auto bytes = kest_platform::read_file(path);
  if (!bytes) return std::unexpected("reading " + path.string() + ": " + bytes.error().message());
  auto store = kespack::json::read<Store>(std::span<const std::uint8_t>(*bytes));
  if (!store) return std::unexpected(path.string() + ": " + store.error().message());
  return std::move(*store);
}

// The temporary file is created empty and restricted to owner read/write before the text goes in.
// The rename then replaces the old file whole and keeps those permissions, so a reader never sees
// a half-written file.
std::expected<void, std::string> save_store(const fs::path& path, const Store& store) {
  const std::string text = kespack::json::write_pretty(store);
  fs::path tmp = path;
  tmp += ".tmp";
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // The file holds password hashes: it is made owner-only before anything is written into it.
  if (auto made = kest_platform::write_file(tmp, {}); !made) {
    return std::unexpected("writing " + tmp.string() + ": " + made.error().message());
  }
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return std::unexpected("protecting " + tmp.string() + ": " + ec.message());
  if (auto done = kest_platform::write_file(tmp, kest_platform::as_bytes(text)); !done) {
    return std::unexpected("writing " + tmp.string() + ": " + done.error().message());
  }
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected("renaming " + tmp.string() + ": " + ec.message());
  return {};
}

// On a parse failure this writes the 400 refusal itself and returns nullopt, so callers only need
// to return.
template <class T>
std::optional<T> read_body(const httplib::Request& req, httplib::Response& res) {
  auto body = kespack::json::read<T>(std::string_view(req.body));
  if (!body) {
    refuse(res, 400, "bad request body: " + body.error().message());
    return std::nullopt;
  }
  return std::move(*body);
}

}  // namespace

// Lives on the heap behind a unique_ptr, so the references the routes and the listener thread hold
// to it stay valid when the pointer moves into AccountServer.
struct AccountServer::State {
  ServerConfig config;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // Guards store. Handlers run on httplib's worker threads, so every read or change of store takes
  // this lock.
  std::mutex mutex;
  Store store;
  // Checked against when a log-in names no account, so that the answer to an unknown user
  // takes as long as a wrong password does and does not tell which accounts exist.
  std::string dummy_hash;
  // Atomic because on_login increments it outside the mutex.
  std::atomic<std::uint64_t> password_checks{0};

  // Applies a change to a copy of the store and keeps it only when the file took it; the reply
  // is a 500 refusal otherwise. `change` returns false to keep the store as it is.
  template <class F>
  bool commit(httplib::Response& res, F&& change) {
    // The lock is held across the file write, so saves are serialised and the file always matches
    // one committed store.
    const std::lock_guard lock(mutex);
    Store next = store;
    // When change returns false it has already written its own refusal; nothing is saved and the
    // store is left untouched.
    if (!change(next)) return false;
    if (auto saved = save_store(config.accounts_file, next); !saved) {
      refuse(res, 500, "cannot save the accounts: " + saved.error());
      return false;
    }
    store = std::move(next);
    return true;
  }

  // Prunes expired records of this list first, then appends the new one. The plain token is
  // returned only to the caller for the reply, and its expiry is written out through expires.
  std::string issue(std::vector<TokenRecord>& tokens, std::uint64_t account, std::uint64_t ttl,
                    std::uint64_t now, std::uint64_t& expires,
                    std::optional<std::string> refresh_digest = std::nullopt) {
    drop_expired(tokens, now);
    std::string token = new_token();
    expires = now + ttl;
    tokens.push_back({token_digest(token), account, expires, std::move(refresh_digest)});
    return token;
  }

  // A zero opslimit or memlimit in the config falls back to libsodium's interactive limits; the
  // tests pass 1 and 8192 to keep hashing fast.
  std::optional<std::string> hash_password(std::string_view password) const {
    std::array<char, crypto_pwhash_STRBYTES> out{};
    const auto ops =
        config.pwhash_opslimit != 0 ? config.pwhash_opslimit : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    const auto mem =
        config.pwhash_memlimit != 0 ? config.pwhash_memlimit : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    if (crypto_pwhash_str(out.data(), password.data(), password.size(), ops, mem) != 0) {
      return std::nullopt;
    }
    // crypto_pwhash_str NUL-terminates its output inside the STRBYTES buffer, so construction from
    // out.data() stops at the hash's end.
    return std::string(out.data());
  }

  // Comparisons ignore ASCII case. Each account is checked for user name before e-mail, and the
  // first clash decides which 409 message is sent.
  bool taken(const Store& s, const RegisterReq& r, httplib::Response& res) const {
    for (const auto& a : s.accounts) {
      if (kest_platform::ascii::iequals(a.username, r.username)) {
        refuse(res, 409, "that user name is already taken");
        return true;
      }
      if (kest_platform::ascii::iequals(a.email, r.email)) {
        refuse(res, 409, "that e-mail address is already registered");
        return true;
      }
    }
    return false;
  }

  void on_register(const httplib::Request& req, httplib::Response& res) {
    auto r = read_body<RegisterReq>(req, res);
    if (!r) return;
    if (!valid_username(r->username)) {
      return refuse(res, 400, "a user name is 1 to 32 letters, digits, \".\", \"_\" or \"-\"");
    }
    if (!valid_email(r->email)) return refuse(res, 400, "that is not an e-mail address");
    if (r->password.size() < MIN_PASSWORD) {
      return refuse(res, 400, "a password needs at least 8 characters");
    }
    {
      // An early check under the lock, so a duplicate is refused before the slow hash is spent on
      // it.
      const std::lock_guard lock(mutex);
      if (taken(store, *r, res)) return;
    }
    // Hashing is slow on purpose: it runs outside the lock, and the names are checked again.
    const auto hash = hash_password(r->password);
    if (!hash) return refuse(res, 500, "cannot hash the password (out of memory)");
    std::uint64_t id = 0;
    // Another registration may have taken the name or address while the hash ran, so taken runs
    // again inside commit, where the decision is final.
    const bool ok = commit(res, [&](Store& s) {
      if (taken(s, *r, res)) return false;
      id = s.next_account++;
      s.accounts.push_back({id, r->username, r->email, *hash, now_unix()});
      return true;
    });
    // The reply carries only the new account id.
    if (ok) reply_json(res, 200, kespack::json::write_compact(api::R{id}));
  }

  void on_login(const httplib::Request& req, httplib::Response& res) {
    auto r = read_body<LoginReq>(req, res);
    if (!r) return;
    std::optional<Account> account;
    {
      const std::lock_guard lock(mutex);
      // The ident matches a user name or an e-mail address, ignoring case. The loop does not stop
      // early, so the last matching account is the one used.
      for (const auto& a : store.accounts) {
        if (kest_platform::ascii::iequals(a.username, r->ident) ||
            kest_platform::ascii::iequals(a.email, r->ident)) {
          account = a;
        }
      }
    }
    // One verification whether the account exists or not.
    const std::string& hash = account ? account->password_hash : dummy_hash;
    ++password_checks;
    const bool matches =
        crypto_pwhash_str_verify(hash.c_str(), r->password.data(), r->password.size()) == 0;
    // Unknown user and wrong password share status and text, so the reply does not tell them
    // apart.
    if (!account || !matches) return refuse(res, 401, BAD_CREDENTIALS);
    api::LoginResp reply{account->account, account->username, {}, 0};
    // Only the new refresh token is saved here; no session is issued until /v1/session is called.
    const bool ok = commit(res, [&](Store& s) {
      reply.refresh_token = issue(s.refresh_tokens, account->account, config.refresh_ttl_secs,
                                  now_unix(), reply.refresh_expires_unix);
      return true;
    });
    if (ok) reply_json(res, 200, kespack::json::write_compact(reply));
  }

  void on_session(const httplib::Request& req, httplib::Response& res) {
    auto r = read_body<TokenReq>(req, res);
    if (!r) return;
    api::SessionResp reply;
    // The lookup runs inside commit because issuing a session changes the store. A refused lookup
    // returns false, so nothing is written.
    const bool ok = commit(res, [&](Store& s) {
      const std::uint64_t now = now_unix();
      const auto refresh = live_token(s.refresh_tokens, r->refresh_token, now);
      const Account* account = refresh ? find_account(s, (*refresh)->account) : nullptr;
      if (account == nullptr) {
        refuse(res, 401, SIGNED_OUT);
        return false;
      }
      reply.account = account->account;
      reply.username = account->username;
      reply.token = issue(s.sessions, account->account, config.session_ttl_secs, now,
                          reply.expires_unix, (*refresh)->digest);
      return true;
    });
    if (ok) reply_json(res, 200, kespack::json::write_compact(reply));
  }

  void on_logout(const httplib::Request& req, httplib::Response& res) {
    auto r = read_body<TokenReq>(req, res);
    if (!r) return;
    const bool ok = commit(res, [&](Store& s) {
      const std::string digest = token_digest(r->refresh_token);
      const auto before = s.refresh_tokens.size();
      // Removes the record by digest even when it has expired. If nothing was removed the token
      // was never issued or is already gone, and the answer is 401.
      std::erase_if(s.refresh_tokens, [&](const TokenRecord& t) { return t.digest == digest; });
      if (s.refresh_tokens.size() == before) {
        refuse(res, 401, SIGNED_OUT);
        return false;
      }
      // The sessions handed out with it end with it.
      std::erase_if(s.sessions, [&](const TokenRecord& t) { return t.refresh_digest == digest; });
      return true;
    });
    if (ok) res.status = 204;
  }

  // Takes the bearer token after "Bearer " and looks it up among the refresh tokens. The store is
  // only read here, so the mutex is held with no commit.
  void on_profile(const httplib::Request& req, httplib::Response& res) {
    constexpr std::string_view bearer = "Bearer ";
    const std::string header = req.get_header_value("Authorization");
    if (!header.starts_with(bearer)) return refuse(res, 401, "no bearer token given");
    const std::string_view token = std::string_view(header).substr(bearer.size());
    const std::lock_guard lock(mutex);
    const auto refresh = live_token(store.refresh_tokens, token, now_unix());
    const Account* a = refresh ? find_account(store, (*refresh)->account) : nullptr;
    if (a == nullptr) return refuse(res, 401, SIGNED_OUT);
    reply_json(res, 200,
               kespack::json::write_compact(
                   api::ProfileResp{a->account, a->email, a->username, a->created_unix}));
  }
};

std::expected<std::unique_ptr<AccountServer>, std::string> AccountServer::start(
    ServerConfig config) {
  // Must run before any other libsodium call, including the dummy hash and token generation below.
  if (sodium_init() < 0) return std::unexpected("libsodium cannot be initialised");
  Store store = KEST_TRY(load_store(config.accounts_file));
  auto state = std::make_unique<State>();
  state->config = std::move(config);
  state->store = std::move(store);
  State& s = *state;
  // A hash of a random password at the server's own cost, as a real account's would be.
  auto dummy = s.hash_password(new_token());
  if (!dummy) return std::unexpected("cannot hash a password (out of memory)");
  s.dummy_hash = std::move(*dummy);
  s.server.set_payload_max_length(MAX_BODY);
  // Idle connections close soon, so that stopping the server never waits long for them.
  s.server.set_keep_alive_timeout(1);
  // Turns a State member handler into an httplib callback bound to this State.
  const auto route = [&s](void (State::*handler)(const httplib::Request&, httplib::Response&)) {
    return [&s, handler](const httplib::Request& req, httplib::Response& res) {
      (s.*handler)(req, res);
    };
  };
  s.server.Post("/v1/register", route(&State::on_register));
  s.server.Post("/v1/login", route(&State::on_login));
  s.server.Post("/v1/session", route(&State::on_session));
  s.server.Post("/v1/logout", route(&State::on_logout));
  s.server.Get("/v1/profile", route(&State::on_profile));
  // Fills in a body only when the handler left it empty, so the handlers' own refusals keep their
  // messages. For example, an unknown path gets 404 with "no such path".
  s.server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      refuse(res, res.status, res.status == 404 ? "no such path" : "request refused");
    }
  });
  // bind_to_any_port returns the chosen port, or a negative value on failure. bind_to_port returns
  // a bool, and on failure s.port stays 0. The check below covers both.
  if (s.config.port == 0) {
    s.port = s.server.bind_to_any_port("127.0.0.1");
  } else if (s.server.bind_to_port("127.0.0.1", s.config.port)) {
    s.port = s.config.port;
  }
  if (s.port <= 0) {
    return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(s.config.port));
  }
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  // Waits up to about 5 seconds for the listener to report running, and returns the server whether
  // or not it did.
  for (int i = 0; i < 5000 && !s.server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<AccountServer>(new AccountServer(std::move(state)));
}

AccountServer::AccountServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// stop makes listen_after_bind return on the listener thread, and the join waits for it, so State
// outlives every handler call.
AccountServer::~AccountServer() {
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t AccountServer::port() const {
  return static_cast<std::uint16_t>(state_->port);
}

std::string AccountServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::uint64_t AccountServer::password_checks() const {
  return state_->password_checks.load();
}

}  // namespace kest_demo_account
