#include "kest_launcher_core/api.hpp"

#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "kespack/text.hpp"
#include "kest_platform/bytes.hpp"
#include "kest_platform/try.hpp"

namespace kest_launcher_core::api {
namespace {

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

std::optional<std::string> message_member(const std::string& text) {
  // nlohmann skips a leading byte order mark; JSON allows only white space around the value, so
  // such a body is not JSON and its whole text is the message.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  try {
    // Without exceptions a parse failure gives a discarded value. For a repeated key the
    // object keeps the last value.
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find("message");
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::expected<void, CoreError> drop_body(std::expected<std::vector<std::uint8_t>, CoreError> r) {
  KEST_TRY(std::move(r));
  return {};
}

// Sends the request and reads the reply. With `read_success_body` false a 2xx reply ends the
// transfer at its head.
std::expected<std::vector<std::uint8_t>, CoreError> transfer(const Endpoint& endpoint,
                                                             const Request& request,
                                                             bool read_success_body,
                                                             const std::stop_token& stop) {
  std::optional<std::uint16_t> head_status;
  const HttpClient::HeadFn on_head = [&](std::uint16_t status, const HttpHeaders&) {
    head_status = status;
    return read_success_body || !is_success(status);
  };
  auto result = endpoint.http->send(request, stop, on_head);
  if (!result) {
    // A refusal whose body cannot be read is still a refusal, with an empty text.
    if (head_status && !is_success(*head_status) &&
        result.error().kind() != HttpError::Kind::Cancelled) {
      return std::unexpected(reply_error(*head_status, {}));
    }
    return std::unexpected(CoreError::network(result.error()));
  }
  if (!is_success(result->status)) {
    return std::unexpected(reply_error(result->status, result->body));
  }
  return std::move(result->body);
}

std::string bearer(std::string_view token) {
  std::string value = "Bearer ";
  value += token;
  return value;
}

}  // namespace

CoreError reply_error(std::uint16_t status, std::span<const std::uint8_t> body) {
  std::string text = kespack::text::utf8_lossy(kest_platform::as_text(body));
  if (auto message = message_member(text)) return CoreError::api(status, std::move(*message));
  return CoreError::api(status, std::move(text));
}

std::string json_body(std::vector<std::pair<std::string_view, std::string_view>> members) {
  // A map is written in ascending key order. JSON cannot carry invalid UTF-8: each bad sequence
  // is sent as U+FFFD.
  std::map<std::string, std::string> object;
  for (const auto& [key, value] : members) {
    object.insert_or_assign(kespack::text::utf8_lossy(key), kespack::text::utf8_lossy(value));
  }
  return kespack::json::write_compact(object);
}

namespace detail {

std::expected<std::vector<std::uint8_t>, CoreError> exchange(const Endpoint& endpoint,
                                                             const Request& request,
                                                             std::stop_token stop) {
  return transfer(endpoint, request, true, stop);
}

CoreError undecodable(const kespack::json::ReadError& error) {
  return CoreError::network(HttpError::decode(error.message()));
}

}  // namespace detail

std::expected<LoginResp, CoreError> login(const Endpoint& endpoint, std::string_view ident,
                                          std::string_view password, std::stop_token stop) {
  return post_json<LoginResp>(endpoint, "/v1/login",
                              json_body({{"ident", ident}, {"password", password}}),
                              std::move(stop));
}

std::expected<R, CoreError> register_account(const Endpoint& endpoint, std::string_view email,
                                             std::string_view username, std::string_view password,
                                             std::stop_token stop) {
  return post_json<R>(endpoint, "/v1/register",
                      json_body({{"email", email}, {"password", password}, {"username", username}}),
                      std::move(stop));
}

std::expected<SessionResp, CoreError> session(const Endpoint& endpoint,
                                              std::string_view refresh_token,
                                              std::stop_token stop) {
  return post_json<SessionResp>(endpoint, "/v1/session",
                                json_body({{"refresh_token", refresh_token}}), std::move(stop));
}

std::expected<void, CoreError> logout(const Endpoint& endpoint, std::string_view refresh_token,
                                      std::stop_token stop) {
  const Request request{"POST",
                        endpoint.base + "/v1/logout",
                        {{"content-type", "application/json"}},
                        json_body({{"refresh_token", refresh_token}})};
  return drop_body(transfer(endpoint, request, false, stop));
}

std::expected<ProfileResp, CoreError> profile(const Endpoint& endpoint,
                                              std::string_view refresh_token,
                                              std::stop_token stop) {
  const Request request{
      "GET", endpoint.base + "/v1/profile", {{"Authorization", bearer(refresh_token)}}, {}};
  return detail::decode<ProfileResp>(detail::exchange(endpoint, request, std::move(stop)));
}

}  // namespace kest_launcher_core::api
