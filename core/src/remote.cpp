#include "remote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <span>
#include <vector>

#include "kespack/json.hpp"
#include "kest_launcher_core/fileio.hpp"
#include "kest_launcher_core/logger.hpp"
#include "kest_platform/ascii.hpp"
#include "kest_platform/try.hpp"

namespace kest_launcher_core::remote {

namespace {

constexpr std::string_view TARGET = "kest_launcher_core::remote";
constexpr std::string_view LATEST_NAME = "latest.json";

// One plain GET read whole; transport failures and error statuses become network errors. An
// error status fails the try as soon as the head arrives: its body is not read (a slow or broken
// error page must not turn into a time-out or a body error).
std::expected<Response, CoreError> get_whole(const Endpoint& cdn, const std::string& url,
                                             std::stop_token stop) {
  std::optional<HttpError> refused;
  const HttpClient::HeadFn on_head = [&refused, &url](std::uint16_t status, const HttpHeaders&) {
    refused = error_for_status(status, url);
    return !refused;
  };
  auto response = cdn.http->send(Request{"GET", url, {}, {}}, std::move(stop), on_head);
  if (!response) return std::unexpected(CoreError::network(response.error()));
  if (refused) return std::unexpected(CoreError::network(*refused));
  return std::move(*response);
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether a Content-Range value ("bytes FIRST-LAST/LENGTH", the length possibly "*") names
// exactly the given first and last byte. A last byte that is the object's own last one, before
// the one asked for, is the server cutting the range at the end of a shorter object: the bytes
// are the right ones, and the answer ends short.
bool names_range(std::string_view value, std::uint64_t first, std::uint64_t last) {
  value = kest_platform::ascii::trim(value);
  constexpr std::string_view unit = "bytes ";
  if (!kest_platform::ascii::iequals(value.substr(0, unit.size()), unit)) return false;
  value.remove_prefix(unit.size());
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  const auto got_first = parse_decimal(value.substr(0, dash));
  const auto got_last = parse_decimal(value.substr(dash + 1, slash - dash - 1));
  const std::string_view length_text = value.substr(slash + 1);
  const auto length = parse_decimal(length_text);
  if (length_text != "*" && !length) return false;
  if (!got_first || !got_last || *got_first != first) return false;
  if (*got_last == last) return true;
  return *got_last < last && length && *got_last + 1 == *length;
}

// One try of a ranged read. `written` counts the bytes of the range already in the file (over
// every try); received bytes are gathered in `block` and written WRITE_BLOCK at a time.
class RangeTry {
 public:
  RangeTry(std::string_view name, const kest_platform::File& file,
           std::atomic<std::uint64_t>& counter, std::uint64_t start, std::uint64_t len,
           std::uint64_t& written, std::vector<std::uint8_t>& block)
      : name_(name),
        file_(file),
        counter_(counter),
        start_(start),
        len_(len),
        written_(written),
        block_(block) {}

  std::expected<void, CoreError> run(const Endpoint& cdn, const std::string& url,
                                     std::stop_token stop) {
    block_.clear();
    Request request{"GET",
                    url,
                    {{"Range", fmt::format("bytes={}-{}", start_ + written_, start_ + len_ - 1)}},
                    {}};
    const std::uint64_t first = start_ + written_;
    const std::uint64_t last = start_ + len_ - 1;
    const auto on_head = [this, first, last](std::uint16_t status, const HttpHeaders& headers) {
      if (status != 206) {
        failure_ = CoreError::network(fmt::format("{}: expected 206 for a range request, got {}",
                                                  name_, status_text(status)));
        return false;
      }
      // A cache that answers with other bytes than those asked for would have them recorded as
      // this range: the answer must name exactly the requested first and last byte.
      const auto content_range = find_header(headers, "Content-Range");
      if (!content_range || !names_range(*content_range, first, last)) {
        failure_ = CoreError::network(
            fmt::format("{}: asked for bytes {}-{}, the answer holds {}", name_, first, last,
                        content_range ? fmt::format("\"{}\"", *content_range)
                                      : std::string("no Content-Range")));
        return false;
      }
      return true;
    };
    const auto on_chunk = [this](std::span<const std::uint8_t> chunk) { return take(chunk); };
    auto streamed = cdn.http->stream(request, std::move(stop), on_head, on_chunk);

    // Whatever arrived is written and counted before the try's outcome is decided, so nothing
    // received is lost and a retry asks only for the true tail.
    if (!flush()) return std::unexpected(std::move(*failure_));
    if (failure_) return std::unexpected(std::move(*failure_));
    if (!streamed) return std::unexpected(CoreError::network(streamed.error()));
    if (written_ != len_) {
      return std::unexpected(CoreError::network(
          fmt::format("{}: range {}+{} returned {} bytes", name_, start_, len_, written_)));
    }
    return {};
  }

 private:
  bool take(std::span<const std::uint8_t> chunk) {
    const std::uint64_t n = chunk.size();
    const std::uint64_t have = written_ + block_.size();
    if (have + n > len_) {
      // The chunk itself is refused; the bytes before it still reach the file.
      if (!flush()) return false;
      failure_ = CoreError::network(
          fmt::format("{}: range {}+{} overran by {} bytes", name_, start_, len_, have + n - len_));
      return false;
    }
    while (!chunk.empty()) {
      const std::size_t room = WRITE_BLOCK - block_.size();
      const std::size_t part = std::min(room, chunk.size());
      block_.insert(block_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(part));
      chunk = chunk.subspan(part);
      if (block_.size() == WRITE_BLOCK && !flush()) return false;
    }
    return true;
  }

  // Writes the gathered bytes at their position and counts them (one atomic addition). A failed
  // write counts nothing: those bytes are asked for again by the next try.
  bool flush() {
    if (block_.empty()) return true;
    auto wrote = fileio::write_all_at(file_, block_, start_ + written_);
    const std::uint64_t n = block_.size();
    block_.clear();
    if (!wrote) {
      if (!failure_) failure_ = std::move(wrote).error();
      return false;
    }
    // Start writing the block to disk now, so that the sync before verification does not
    // have to write the whole pack at once.
    file_.start_writeback(start_ + written_, n);
    written_ += n;
    counter_.fetch_add(n);
    return true;
  }

  std::string_view name_;
  const kest_platform::File& file_;
  std::atomic<std::uint64_t>& counter_;
  std::uint64_t start_;
  std::uint64_t len_;
  std::uint64_t& written_;
  std::vector<std::uint8_t>& block_;
  std::optional<CoreError> failure_;
};

}  // namespace

std::string url_join(std::string_view base, std::string_view name) {
  return fmt::format("{}/{}", base, name);
}

std::chrono::milliseconds pause_before(std::uint32_t attempt) {
  if (attempt == 0) return std::chrono::milliseconds{0};
  return FIRST_PAUSE * (std::int64_t{1} << (attempt - 1));
}

void log_failed_attempt(std::string_view name, std::uint32_t attempt, const CoreError& error) {
  logger(TARGET)->warn("{}: attempt {} failed: {}", name, attempt, error.display());
}

std::expected<Latest, CoreError> fetch_latest(const Endpoint& cdn, std::stop_token stop) {
  const std::string url = url_join(cdn.base, LATEST_NAME);
  return with_retries(LATEST_NAME, stop, [&]() -> std::expected<Latest, CoreError> {
    const Response response = KEST_TRY(get_whole(cdn, url, stop));
    auto latest = kespack::json::read<Latest>(std::span<const std::uint8_t>(response.body));
    if (!latest) {
      return std::unexpected(CoreError::network(HttpError::decode(latest.error().message())));
    }
    return std::move(*latest);
  });
}

std::expected<kespack::manifest::Manifest, CoreError> fetch_manifest(const Endpoint& cdn,
                                                                     std::string_view name,
                                                                     std::stop_token stop) {
  const std::string url = url_join(cdn.base, name);
  return with_retries(name, stop, [&]() -> std::expected<kespack::manifest::Manifest, CoreError> {
    const Response response = KEST_TRY(get_whole(cdn, url, stop));
    auto manifest = kespack::manifest::parse_manifest(std::span<const std::uint8_t>(response.body));
    if (!manifest) {
      return std::unexpected(CoreError::verification(
          fmt::format("manifest {}: {}", name, manifest.error().message())));
    }
    return std::move(*manifest);
  });
}

std::expected<void, CoreError> fetch_range(const Endpoint& cdn, std::string_view name,
                                           const kest_platform::File& file,
                                           std::atomic<std::uint64_t>& counter, std::uint64_t start,
                                           std::uint64_t len, std::stop_token stop) {
  // An empty range (an empty entry that joins no neighbour) has nothing to fetch: it is done at
  // once, without a request, rather than sending a Range header whose last byte lies before its
  // first.
  if (len == 0) return {};

  const std::string url = url_join(cdn.base, name);
  std::uint64_t written = 0;
  std::vector<std::uint8_t> block;
  block.reserve(WRITE_BLOCK);
  return with_retries(
      stop,
      [&] {
        RangeTry one(name, file, counter, start, len, written, block);
        return one.run(cdn, url, stop);
      },
      [&](std::uint32_t attempt, const CoreError& error) {
        logger(TARGET)->warn("{}: range {}+{}: attempt {} failed after {} bytes: {}", name, start,
                             len, attempt, written, error.display());
        // Every byte is in the file although the try failed (a server that sent more than asked
        // for): no request can ask for an empty tail, so the range fails with this error now.
        return written != len;
      });
}

}  // namespace kest_launcher_core::remote
