#pragma once
// The account API client: log in, register, trade a refresh token for a session token, log a
// refresh token out, read the profile of a refresh token.
//
// Every call makes exactly one request through the endpoint's shared client (its connect and
// read time-outs apply; nothing of our own), sends only the headers listed below, keeps no state
// and logs nothing. Replies are read by one rule:
// - a status outside 200 to 299 is a refusal: `CoreError::Api` with the status and the body's
//   top-level JSON "message" string, or else the whole body text (see `reply_error`);
// - otherwise the whole body must decode strictly as the call's reply record (every field
//   required, unknown keys skipped, a repeated key refused, or an array of the fields in order);
//   a body that does not is `CoreError::Network` ("error decoding response body: ...");
// - a request that cannot be built or sent, a connection failure or a time-out is
//   `CoreError::Network` with the HTTP client's text.
//
// Request bodies are compact JSON objects of JSON strings, keys in ascending byte order, text
// outside ASCII written as UTF-8. The argument texts are sent exactly as given, except that an
// invalid UTF-8 sequence (which JSON cannot carry) is sent as U+FFFD.

#include <cstdint>
#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kespack/json.hpp"
#include "kest_launcher_core/error.hpp"
#include "kest_launcher_core/http.hpp"

namespace kest_launcher_core::api {

// The reply to a login.
struct LoginResp {
  std::uint64_t account = 0;
  std::string username;
  std::string refresh_token;
  std::uint64_t refresh_expires_unix = 0;  // Unix seconds
  friend bool operator==(const LoginResp&, const LoginResp&) = default;
};

// The reply to a registration.
struct R {
  std::uint64_t account = 0;
  friend bool operator==(const R&, const R&) = default;
};

// The reply to a session request: a short-lived token for the game.
struct SessionResp {
  std::string token;
  std::uint64_t expires_unix = 0;  // Unix seconds
  std::uint64_t account = 0;
  std::string username;
  friend bool operator==(const SessionResp&, const SessionResp&) = default;
};

// The profile that belongs to a refresh token.
struct ProfileResp {
  std::uint64_t account = 0;
  std::string email;
  std::string username;
  std::uint64_t created_unix = 0;  // Unix seconds
  friend bool operator==(const ProfileResp&, const ProfileResp&) = default;
};

}  // namespace kest_launcher_core::api

template <>
struct kespack::json::Describe<kest_launcher_core::api::LoginResp> {
  using T = kest_launcher_core::api::LoginResp;
  static constexpr std::string_view name = "LoginResp";
  static constexpr auto fields =
      std::tuple{field("account", &T::account), field("username", &T::username),
                 field("refresh_token", &T::refresh_token),
                 field("refresh_expires_unix", &T::refresh_expires_unix)};
};

template <>
struct kespack::json::Describe<kest_launcher_core::api::R> {
  using T = kest_launcher_core::api::R;
  static constexpr std::string_view name = "R";
  static constexpr auto fields = std::tuple{field("account", &T::account)};
};

template <>
struct kespack::json::Describe<kest_launcher_core::api::SessionResp> {
  using T = kest_launcher_core::api::SessionResp;
  static constexpr std::string_view name = "SessionResp";
  static constexpr auto fields =
      std::tuple{field("token", &T::token), field("expires_unix", &T::expires_unix),
                 field("account", &T::account), field("username", &T::username)};
};

template <>
struct kespack::json::Describe<kest_launcher_core::api::ProfileResp> {
  using T = kest_launcher_core::api::ProfileResp;
  static constexpr std::string_view name = "ProfileResp";
  static constexpr auto fields =
      std::tuple{field("account", &T::account), field("email", &T::email),
                 field("username", &T::username), field("created_unix", &T::created_unix)};
};

namespace kest_launcher_core::api {

// POST "/v1/login" {"ident","password"}; `ident` is the user name or e-mail address.
std::expected<LoginResp, CoreError> login(const Endpoint& endpoint, std::string_view ident,
                                          std::string_view password, std::stop_token stop = {});

// POST "/v1/register" {"email","password","username"}.
std::expected<R, CoreError> register_account(const Endpoint& endpoint, std::string_view email,
                                             std::string_view username, std::string_view password,
                                             std::stop_token stop = {});

// POST "/v1/session" {"refresh_token"}.
std::expected<SessionResp, CoreError> session(const Endpoint& endpoint,
                                              std::string_view refresh_token,
                                              std::stop_token stop = {});

// POST "/v1/logout" {"refresh_token"}. A 2xx status is success at once: the body is not read.
std::expected<void, CoreError> logout(const Endpoint& endpoint, std::string_view refresh_token,
                                      std::stop_token stop = {});

// GET "/v1/profile" with "Authorization: Bearer <refresh token>". A token that cannot be
// carried in a header value (a control character) fails before anything is sent.
std::expected<ProfileResp, CoreError> profile(const Endpoint& endpoint,
                                              std::string_view refresh_token,
                                              std::stop_token stop = {});

// The refusal for a reply whose status is outside 200 to 299: `CoreError::Api` with the status
// and, when the body (decoded as UTF-8, invalid sequences as U+FFFD) is one JSON object with a
// top-level "message" string, that string (the last one if repeated); else the whole text.
CoreError reply_error(std::uint16_t status, std::span<const std::uint8_t> body);

// A compact JSON object of the given string members (distinct keys), keys in ascending byte
// order.
std::string json_body(std::vector<std::pair<std::string_view, std::string_view>> members);

namespace detail {

// Sends the request; a 2xx reply gives its whole body, any other reply its refusal.
std::expected<std::vector<std::uint8_t>, CoreError> exchange(const Endpoint& endpoint,
                                                             const Request& request,
                                                             std::stop_token stop);

// `CoreError::Network` for a 2xx body that is not the reply record.
CoreError undecodable(const kespack::json::ReadError& error);

template <class T>
std::expected<T, CoreError> decode(std::expected<std::vector<std::uint8_t>, CoreError> body) {
  if (!body) return std::unexpected(std::move(body.error()));
  auto record = kespack::json::read<T>(std::span<const std::uint8_t>(*body));
  if (!record) return std::unexpected(undecodable(record.error()));
  return std::move(*record);
}

}  // namespace detail

// POSTs the JSON text `body` to the endpoint's base followed by `path` (with the content type
// "application/json") and reads the reply as the record T.
template <kespack::json::Described T>
std::expected<T, CoreError> post_json(const Endpoint& endpoint, std::string_view path,
                                      std::string body, std::stop_token stop = {}) {
  const Request request{"POST",
                        endpoint.base + std::string(path),
                        {{"content-type", "application/json"}},
                        std::move(body)};
  return detail::decode<T>(detail::exchange(endpoint, request, std::move(stop)));
}

}  // namespace kest_launcher_core::api
