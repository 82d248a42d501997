#include "kest_launcher_core/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <mutex>

#include "kest_launcher_core/logger.hpp"
#include "kest_launcher_core/task.hpp"
#include "kest_platform/ascii.hpp"
#include "kest_platform/bytes.hpp"
#include "kest_platform/fatal.hpp"
#include "kest_platform/try.hpp"
#include "test_clock.hpp"

namespace kest_launcher_core {

namespace {

using Clock = std::chrono::steady_clock;

// Larger receive buffers mean far fewer system calls on fast links.
constexpr long BUFFER_SIZE = 512L * 1024L;
// Hosts whose connections one handle remembers: the API, the CDN and a redirect target or two.
constexpr long HOSTS_PER_HANDLE = 4;
constexpr long MAX_REDIRECTS = 10;
// Upper bound for one wait when no read time-out applies (libcurl shortens it as it needs).
constexpr int LONGEST_WAIT_MS = 60'000;

using kest_platform::ascii::iequals;

bool is_https(std::string_view url) {
  constexpr std::string_view prefix = "https://";
  return url.size() >= prefix.size() && iequals(url.substr(0, prefix.size()), prefix);
}

// RFC 9110 token characters (header names, methods).
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= '0' && u <= '9') return true;
    if ((u | 0x20U) >= 'a' && (u | 0x20U) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A header value may hold visible ASCII, blanks, tabs and bytes from 0x80 on; no other control
// character (a line break would inject a header of its own).
bool is_header_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

// Header lines, names and values, and libcurl's error text, are taken without the ASCII white
// space at either end.
using kest_platform::ascii::trim;

bool has_header(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return iequals(header.first, name); });
}

HttpError build_error(std::string_view url, std::string_view detail) {
  return {HttpError::Kind::Build, fmt::format("builder error for url ({}): {}", url, detail)};
}

HttpError cancelled_error(std::string_view url) {
  return {HttpError::Kind::Cancelled, fmt::format("request cancelled for url ({})", url)};
}

struct CurlHeaderList {
  curl_slist* list = nullptr;
  CurlHeaderList() = default;
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;
  ~CurlHeaderList() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// One pooled transfer handle. The multi handle owns the connection cache, so both travel
// together: a connection opened by a transfer stays with this slot for the next one.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::array<char, CURL_ERROR_SIZE> errors{};

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// The state of one transfer, seen by libcurl's callbacks on the requesting thread.
struct Transfer {
  CURL* easy;
  const std::stop_token& stop;
  const HttpClient::HeadFn& on_head;
  const HttpClient::ChunkFn& on_chunk;
  Clock::time_point last_data;
  std::uint16_t status = 0;
  HttpHeaders headers;
  bool head_delivered = false;
  bool stopped_by_caller = false;
  bool cancelled = false;
  std::uint64_t body_bytes = 0;

  // Hands the final response head to the caller; false ends the transfer.
  bool deliver_head() {
    head_delivered = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<std::uint16_t>(std::clamp(code, 0L, 65535L));
    if (on_head && !on_head(status, headers)) {
      stopped_by_caller = true;
      return false;
    }
    return true;
  }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  transfer.last_data = task::now();
  if (transfer.head_delivered) return length;  // trailers
  const std::string_view line = trim(std::string_view(data, length));
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim response or a followed redirect).
    transfer.headers.clear();
    return length;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
    // Interim responses and redirects are not final; a redirect that is not followed becomes
    // final when its body starts or the transfer ends.
    const bool final_head = code >= 200 && (code < 300 || code >= 400);
    if (final_head && !transfer.deliver_head()) return 0;
    return length;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
  }
  return length;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  transfer.last_data = task::now();
  // A stop request refuses further data at this chunk boundary: nothing of it is delivered.
  if (transfer.stop.stop_requested()) {
    transfer.cancelled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!transfer.head_delivered && !transfer.deliver_head()) return CURL_WRITEFUNC_ERROR;
  if (length == 0) return 0;
  transfer.body_bytes += length;
  if (transfer.on_chunk &&
      !transfer.on_chunk(kest_platform::as_bytes(std::string_view(data, length)))) {
    transfer.stopped_by_caller = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

HttpError transfer_error(CURLcode code, const Slot& slot, const Transfer& transfer,
                         std::string_view url) {
  const std::string_view detail =
      slot.errors[0] != '\0' ? std::string_view(slot.errors.data()) : curl_easy_strerror(code);
  const std::string_view detail_trimmed = trim(detail);
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return build_error(url, detail_trimmed);
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return {HttpError::Kind::Connect,
              fmt::format("error sending request for url ({}): {}", url, detail_trimmed)};
    case CURLE_OPERATION_TIMEDOUT:
      return {HttpError::Kind::Timeout,
              fmt::format("error sending request for url ({}): {}", url, detail_trimmed)};
    case CURLE_TOO_MANY_REDIRECTS:
      return {HttpError::Kind::Request,
              fmt::format("error following redirect for url ({}): {}", url, detail_trimmed)};
    default:
      break;
  }
  if (transfer.head_delivered) {
    return {HttpError::Kind::Body,
            fmt::format("error reading response body from url ({}): {}", url, detail_trimmed)};
  }
  return {HttpError::Kind::Request,
          fmt::format("error sending request for url ({}): {}", url, detail_trimmed)};
}

// Locks for the data that the handles share (name lookups, TLS sessions).
struct Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> locks;

  Share() = default;
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  ~Share() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
  }
};

CURLcode global_init() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

}  // namespace

struct HttpClient::Impl {
  HttpConfig config;
  // Declared before the pool: every handle refers to it, so it must be cleaned up last.
  Share share;
  mutable std::mutex mutex;
  mutable std::vector<std::unique_ptr<Slot>> idle;

  std::expected<std::unique_ptr<Slot>, HttpError> new_slot() const {
    auto slot = std::make_unique<Slot>();
    slot->multi = curl_multi_init();
    slot->easy = curl_easy_init();
    if (slot->multi == nullptr || slot->easy == nullptr) {
      return std::unexpected(HttpError(HttpError::Kind::Build,
                                       "builder error: the transfer handle cannot be created"));
    }
    if (curl_multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS, HOSTS_PER_HANDLE) != CURLM_OK ||
        set_fixed_options(*slot) != CURLE_OK) {
      return std::unexpected(
          HttpError(HttpError::Kind::Build, "builder error: the transfer handle cannot be set up"));
    }
    return slot;
  }

  // The options that are the same for every transfer, set once when the handle is made (libcurl
  // refuses a new receive buffer size on a handle that has had a buffer).
  CURLcode set_fixed_options(Slot& slot) const {
    CURL* easy = slot.easy;
    CURLcode rc = CURLE_OK;
    const auto set = [&rc](CURLcode result) {
      if (rc == CURLE_OK) rc = result;
    };
    set(curl_easy_setopt(easy, CURLOPT_SHARE, share.handle));
    set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, slot.errors.data()));
    set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L));
    set(curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, BUFFER_SIZE));
    set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS));
    set(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    if (config.connect_timeout) {
      set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                           static_cast<long>(config.connect_timeout->count())));
    }
    if (config.ca_file) set(curl_easy_setopt(easy, CURLOPT_CAINFO, config.ca_file->c_str()));
    set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header_line));
    set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body_data));
    return rc;
  }

  std::expected<std::unique_ptr<Slot>, HttpError> borrow() const {
    {
      const std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    return new_slot();
  }

  void give_back(std::unique_ptr<Slot> slot) const {
    {
      const std::lock_guard lock(mutex);
      if (!config.max_idle_per_host || idle.size() < *config.max_idle_per_host) {
        idle.push_back(std::move(slot));
        return;
      }
    }
    // Over the limit: the handle and its connections close here, outside the lock.
  }

  // The options of one request. Each of them is set on every transfer, so that nothing of the
  // handle's previous request stays.
  CURLcode apply_request(Slot& slot, const Request& request, Transfer& transfer,
                         const CurlHeaderList& headers) const {
    CURL* easy = slot.easy;
    CURLcode rc = CURLE_OK;
    const auto set = [&rc](CURLcode result) {
      if (rc == CURLE_OK) rc = result;
    };
    slot.errors[0] = '\0';
    set(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()));
    // A redirect never takes an https request to plain http, where its credentials or tokens
    // would travel in clear.
    set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                         is_https(request.url) ? "https" : "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer));
    set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
    // A GET without a body, then whatever this request asks for instead.
    set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr));
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr));
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1}));
    set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
    if (request.method == "HEAD") {
      set(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
    } else if (request.method != "GET" || !request.body.empty()) {
      if (request.method == "POST") {
        set(curl_easy_setopt(easy, CURLOPT_POST, 1L));
      } else {
        set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
      }
      if (request.method == "POST" || !request.body.empty()) {
        set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data()));
        set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size())));
      }
    }
    set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list));
    return rc;
  }

  std::expected<StreamResult, HttpError> run(Slot& slot, const Request& request,
                                             const std::stop_token& stop, const HeadFn& on_head,
                                             const ChunkFn& on_chunk) const {
    const std::string_view url = request.url;
    CurlHeaderList headers;
    for (const auto& [name, value] : request.headers) {
      // "Name;" is libcurl's way of sending a header with an empty value.
      if (!headers.append(value.empty() ? name + ";" : name + ": " + value)) {
        return std::unexpected(build_error(url, "out of memory"));
      }
    }
    // Keep libcurl from adding headers of its own beyond "Host", "Accept" and the body length.
    if (!has_header(request.headers, "Expect") && !headers.append("Expect:")) {
      return std::unexpected(build_error(url, "out of memory"));
    }
    if (!has_header(request.headers, "Content-Type") && !headers.append("Content-Type:")) {
      return std::unexpected(build_error(url, "out of memory"));
    }

    Transfer transfer{slot.easy, stop,  on_head, on_chunk, task::now(), 0, {},
                      false,     false, false,   0};
    if (const CURLcode rc = apply_request(slot, request, transfer, headers); rc != CURLE_OK) {
      return std::unexpected(build_error(url, curl_easy_strerror(rc)));
    }
    if (const CURLMcode mc = curl_multi_add_handle(slot.multi, slot.easy); mc != CURLM_OK) {
      return std::unexpected(build_error(url, curl_multi_strerror(mc)));
    }

    std::optional<HttpError> failure;
    std::optional<CURLcode> done;
    {
      CURLM* multi = slot.multi;
      const std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
      transfer.last_data = task::now();
      for (;;) {
        int running = 0;
        if (const CURLMcode mc = curl_multi_perform(slot.multi, &running); mc != CURLM_OK) {
          failure = HttpError(
              HttpError::Kind::Request,
              fmt::format("error sending request for url ({}): {}", url, curl_multi_strerror(mc)));
          break;
        }
        if (running == 0) {
          int left = 0;
          while (CURLMsg* message = curl_multi_info_read(slot.multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == slot.easy) {
              done = message->data.result;
            }
          }
          if (!done) done = CURLE_RECV_ERROR;
          break;
        }
        if (stop.stop_requested()) {
          transfer.cancelled = true;
          break;
        }
        int wait_ms = LONGEST_WAIT_MS;
        // Made before the time is read, so that a test clock moved after the reading still wakes
        // the poll below; on a test clock the poll needs no bound of its own.
        std::optional<test_clock::Waiting> watchdog;
        if (config.read_timeout) {
          watchdog.emplace(transfer.last_data + *config.read_timeout,
                           [multi] { curl_multi_wakeup(multi); });
          const auto quiet = task::now() - transfer.last_data;
          if (quiet >= *config.read_timeout) {
            const auto limit = static_cast<long long>(config.read_timeout->count());
            failure = transfer.head_delivered
                          ? HttpError(HttpError::Kind::Timeout,
                                      fmt::format("error reading response body from url ({}): "
                                                  "operation timed out (no data for {} ms)",
                                                  url, limit))
                          : HttpError(HttpError::Kind::Timeout,
                                      fmt::format("error sending request for url ({}): "
                                                  "operation timed out (no response for {} ms)",
                                                  url, limit));
            break;
          }
          if (!watchdog->by_test_clock()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*config.read_timeout - quiet);
            wait_ms = static_cast<int>(std::min<long long>(left.count(), LONGEST_WAIT_MS));
          }
        }
        if (const CURLMcode mc = curl_multi_poll(slot.multi, nullptr, 0, wait_ms, nullptr);
            mc != CURLM_OK) {
          failure = HttpError(
              HttpError::Kind::Request,
              fmt::format("error sending request for url ({}): {}", url, curl_multi_strerror(mc)));
          break;
        }
      }
    }
    // An unfinished transfer's connection is closed here; a finished one stays cached.
    curl_multi_remove_handle(slot.multi, slot.easy);

    if (transfer.cancelled) return std::unexpected(cancelled_error(url));
    if (transfer.stopped_by_caller) {
      return StreamResult{transfer.status, std::move(transfer.headers), transfer.body_bytes, true};
    }
    if (failure) return std::unexpected(std::move(*failure));
    if (*done != CURLE_OK) return std::unexpected(transfer_error(*done, slot, transfer, url));
    // A response without a body reaches the caller here.
    bool stopped = false;
    if (!transfer.head_delivered) stopped = !transfer.deliver_head();
    return StreamResult{transfer.status, std::move(transfer.headers), transfer.body_bytes, stopped};
  }
};

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

HttpError HttpError::for_status(std::uint16_t status, std::string_view url) {
  const char* side = status >= 500 ? "server" : "client";
  return {Kind::Status,
          fmt::format("HTTP status {} error ({}) for url ({})", side, status_text(status), url),
          status};
}

HttpError HttpError::decode(std::string_view detail) {
  return {Kind::Decode, fmt::format("error decoding response body: {}", detail)};
}

std::optional<HttpError> error_for_status(std::uint16_t status, std::string_view url) {
  if (status >= 400 && status <= 599) return HttpError::for_status(status, url);
  return std::nullopt;
}

namespace {

// The IANA registry of HTTP status codes, in ascending order of code.
struct StatusReason {
  std::uint16_t code;
  std::string_view phrase;
};
constexpr std::array<StatusReason, 61> STATUS_REASONS{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};
static_assert(std::is_sorted(STATUS_REASONS.begin(), STATUS_REASONS.end(),
                             [](const StatusReason& a, const StatusReason& b) {
                               return a.code < b.code;
                             }));

// The standard reason phrase of a status ("Not Found"), none for a code without one.
std::optional<std::string_view> status_reason(std::uint16_t status) {
  const auto it = std::lower_bound(
      STATUS_REASONS.begin(), STATUS_REASONS.end(), status,
      [](const StatusReason& reason, std::uint16_t code) { return reason.code < code; });
  if (it == STATUS_REASONS.end() || it->code != status) return std::nullopt;
  return it->phrase;
}

}  // namespace

std::string status_text(std::uint16_t status) {
  return fmt::format("{} {}", status, status_reason(status).value_or("<unknown status code>"));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(const HttpConfig& config) {
  const auto invalid = [](std::string_view what) {
    return std::unexpected(
        HttpError(HttpError::Kind::Build, fmt::format("builder error: {}", what)));
  };
  if (config.connect_timeout && config.connect_timeout->count() <= 0) {
    return invalid("the connect time-out must be positive");
  }
  if (config.read_timeout && config.read_timeout->count() <= 0) {
    return invalid("the read time-out must be positive");
  }
  if (const CURLcode rc = global_init(); rc != CURLE_OK) return invalid(curl_easy_strerror(rc));

  auto impl = std::make_unique<Impl>();
  impl->config = config;
  Share& share = impl->share;
  share.handle = curl_share_init();
  if (share.handle == nullptr) return invalid("the shared cache cannot be created");
  if (curl_share_setopt(share.handle, CURLSHOPT_LOCKFUNC, &Share::lock) != CURLSHE_OK ||
      curl_share_setopt(share.handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock) != CURLSHE_OK ||
      curl_share_setopt(share.handle, CURLSHOPT_USERDATA, &share) != CURLSHE_OK ||
      curl_share_setopt(share.handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(share.handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    return invalid("the shared cache cannot be set up");
  }
  // One handle up front shows that transfer handles can be made at all.
  impl->give_back(KEST_TRY(impl->new_slot()));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

std::expected<Response, HttpError> HttpClient::send(const Request& request, std::stop_token stop,
                                                    const HeadFn& on_head) const {
  Response response;
  const HeadFn take_head = [&response, &on_head](std::uint16_t status, const HttpHeaders& headers) {
    if (on_head && !on_head(status, headers)) return false;
    for (const auto& [name, value] : headers) {
      if (!iequals(name, "Content-Length")) continue;
      // A hint only: never reserve more than a manifest-sized body up front.
      std::uint64_t length = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc() && end == value.data() + value.size()) {
        response.body.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(length, 64U << 20U)));
      }
    }
    return true;
  };
  const ChunkFn on_chunk = [&response](std::span<const std::uint8_t> chunk) {
    response.body.insert(response.body.end(), chunk.begin(), chunk.end());
    return true;
  };
  StreamResult result = KEST_TRY(stream(request, std::move(stop), take_head, on_chunk));
  response.status = result.status;
  response.headers = std::move(result.headers);
  return response;
}

std::expected<StreamResult, HttpError> HttpClient::stream(const Request& request,
                                                          std::stop_token stop,
                                                          const HeadFn& on_head,
                                                          const ChunkFn& on_chunk) const {
  if (!is_token(request.method)) return std::unexpected(build_error(request.url, "invalid method"));
  for (const auto& [name, value] : request.headers) {
    // The value is not shown: it may be a credential.
    if (!is_token(name)) {
      return std::unexpected(build_error(request.url, "invalid header name"));
    }
    if (!is_header_value(value)) {
      return std::unexpected(
          build_error(request.url, fmt::format("invalid value for the header \"{}\"", name)));
    }
  }
  if (request.url.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return std::unexpected(build_error(request.url, "invalid url"));
  }
  // libcurl would guess a scheme for a URL without one; a relative URL is an error here.
  const auto scheme_end = request.url.find("://");
  if (scheme_end == std::string::npos) {
    return std::unexpected(build_error(request.url, "relative URL without a base"));
  }
  const std::string_view scheme = std::string_view(request.url).substr(0, scheme_end);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) {
    return std::unexpected(build_error(request.url, "URL scheme is not allowed"));
  }
  if (stop.stop_requested()) return std::unexpected(cancelled_error(request.url));
  std::unique_ptr<Slot> slot = KEST_TRY(impl_->borrow());
  auto result = impl_->run(*slot, request, stop, on_head, on_chunk);
  // Only a handle whose transfer ran to its end goes back to the pool; after a refused set-up,
  // a failure or an early end its state is not known, and it is closed here.
  if (result && !result->stopped) impl_->give_back(std::move(slot));
  return result;
}

const HttpConfig& HttpClient::config() const noexcept {
  return impl_->config;
}

std::size_t HttpClient::idle_handles() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->idle.size();
}

SharedHttp shared_http_client() {
  auto configured = HttpClient::create(HttpConfig{});
  if (configured) return std::move(*configured);
  logger("kest_launcher_core")
      ->warn("building the shared http client failed ({}); using the default",
             configured.error().display());
  auto fallback = HttpClient::create(HttpConfig::client_defaults());
  if (fallback) return std::move(*fallback);
  kest_platform::fatal(fmt::format("the default http client cannot be built either ({})",
                                   fallback.error().display()));
}

Endpoint::Endpoint(std::string base_url, SharedHttp client)
    : base(std::move(base_url)), http(std::move(client)) {
  while (!base.empty() && base.back() == '/') base.pop_back();
}

}  // namespace kest_launcher_core
