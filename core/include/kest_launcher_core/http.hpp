#pragma once
// The launcher's one HTTP client (on libcurl), shared by the account API and the CDN, and
// `Endpoint`, a server base URL paired with that client.
//
// Transport rules:
// - Connections are reused per pooled transfer handle. A request borrows a handle (the most
//   recently returned one, so warm connections are reused first) or makes a new one when all are
//   busy; afterwards at most `max_idle_per_host` handles are kept and the rest are closed. A
//   handle runs one transfer at a time and so holds at most one connection per host; the number
//   of kept handles therefore bounds the idle connections per host. Each handle remembers
//   connections to a few hosts (the API, the CDN and a redirect target or two).
// - Name lookups and TLS sessions are shared between handles; connections are not (libcurl's
//   shared connection cache races when transfers run at the same time).
// - Each transfer is driven by its own wait loop, so a stop request ends any wait at once, and
//   the read time-out is ours: the time since the last received byte (head or body) is checked
//   while waiting. There is no total time-out: a download runs as long as data keeps arriving.
// - Headers: only the caller's. libcurl's own "Accept: */*" stays (it is the client's default);
//   its "Expect: 100-continue" (an extra round trip or a one-second stall on large bodies) and its
//   form content type for bodies are not sent. No user agent, no compression negotiation.
// - Redirects are followed (at most 10), over http and https only; no other scheme is allowed,
//   and a redirect of an https request must stay https.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kest_launcher_core {

// The product's transport constants.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{15'000};
inline constexpr std::chrono::milliseconds READ_TIMEOUT{30'000};
inline constexpr std::size_t MAX_IDLE_PER_HOST = 8;

struct HttpConfig {
  // Time allowed to establish a connection; none means the client library's own default.
  std::optional<std::chrono::milliseconds> connect_timeout = CONNECT_TIMEOUT;
  // Longest wait for response data: until the head arrives, then between body chunks.
  std::optional<std::chrono::milliseconds> read_timeout = READ_TIMEOUT;
  // Idle connections kept per host (the number of pooled handles); none means no limit.
  std::optional<std::size_t> max_idle_per_host = MAX_IDLE_PER_HOST;
  // A PEM file of the certificate authorities to trust instead of the system's, for tests of
  // https against a server of their own; none means the system's.
  std::optional<std::string> ca_file = std::nullopt;

  // The client library's defaults alone: no time-outs of ours, no limit on idle connections.
  static HttpConfig client_defaults() { return {std::nullopt, std::nullopt, std::nullopt}; }
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first header of that name (compared without regard to ASCII case).
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
};

struct Response {
  std::uint16_t status = 0;
  HttpHeaders headers;
  std::vector<std::uint8_t> body;

  // The first header of that name (compared without regard to ASCII case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// What a streamed transfer ended with.
struct StreamResult {
  std::uint16_t status = 0;
  HttpHeaders headers;
  // Body bytes handed to the chunk callback.
  std::uint64_t body_bytes = 0;
  // The head or chunk callback ended the transfer early (the rest of the body was not read).
  bool stopped = false;
};

class HttpError {
 public:
  enum class Kind {
    Build,      // the request cannot be built: bad URL, scheme, method or header
    Connect,    // no connection: name lookup, refused, TLS handshake
    Timeout,    // connect time-out, or no data within the read time-out
    Request,    // sending the request or receiving the response head failed
    Body,       // receiving the response body failed
    Status,     // an error status (400 to 599), see `error_for_status`
    Decode,     // the body could not be decoded
    Cancelled,  // the request's stop token was triggered
  };

  HttpError(Kind kind, std::string text, std::optional<std::uint16_t> status = std::nullopt)
      : kind_(kind), status_(status), text_(std::move(text)) {}

  // "HTTP status client error (404 Not Found) for url (…)"; "server error" for 500 to 599.
  static HttpError for_status(std::uint16_t status, std::string_view url);
  // "error decoding response body: {}" with the decoder's own text.
  static HttpError decode(std::string_view detail);

  Kind kind() const noexcept { return kind_; }
  // The status of a Status error.
  std::optional<std::uint16_t> status() const noexcept { return status_; }
  // The client's own description of the failure (shown after "network: ").
  const std::string& display() const noexcept { return text_; }

 private:
  Kind kind_;
  std::optional<std::uint16_t> status_;
  std::string text_;
};

// A Status error for a status from 400 to 599; none otherwise.
std::optional<HttpError> error_for_status(std::uint16_t status, std::string_view url);

// The status with its standard reason phrase: "200 OK", "599 <unknown status code>".
std::string status_text(std::uint16_t status);

class HttpClient {
 public:
  // Called once with the final response's status and headers, before any body chunk; false ends
  // the transfer without reading the body.
  using HeadFn = std::function<bool(std::uint16_t status, const HttpHeaders& headers)>;
  // Called with each piece of the body as it arrives (a view into the transfer buffer, valid
  // during the call); false ends the transfer.
  using ChunkFn = std::function<bool(std::span<const std::uint8_t> chunk)>;

  static std::expected<std::shared_ptr<HttpClient>, HttpError> create(const HttpConfig& config);

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends the request and reads the whole body. Any status is a response here. `on_head`, when
  // given, sees the head first: false ends the transfer there, giving the status and headers
  // with an empty body.
  std::expected<Response, HttpError> send(const Request& request, std::stop_token stop = {},
                                          const HeadFn& on_head = {}) const;

  // Sends the request and streams the body through the callbacks. A failure after some chunks
  // were delivered is an error (Body or Timeout); the caller has counted what it received.
  std::expected<StreamResult, HttpError> stream(const Request& request, std::stop_token stop,
                                                const HeadFn& on_head,
                                                const ChunkFn& on_chunk) const;

  const HttpConfig& config() const noexcept;
  // Transfer handles kept for reuse (each with its open connections).
  std::size_t idle_handles() const;

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using SharedHttp = std::shared_ptr<HttpClient>;

// The process's client with the product's settings. When that cannot be built, logs a warning
// and builds one with the client library's defaults; when even that fails the process ends.
SharedHttp shared_http_client();

// A server base URL (every trailing "/" removed, nothing else changed) and the shared client.
// Request URLs are formed from `base` by plain concatenation.
struct Endpoint {
  Endpoint(std::string base_url, SharedHttp client);

  std::string base;
  SharedHttp http;
};

}  // namespace kest_launcher_core
