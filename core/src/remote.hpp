#pragma once
// CDN fetches: "latest.json", the manifest object and byte ranges of the pack object, every one
// under the same retry policy (three tries, pauses of 500 ms and 1000 ms, a warning per failed
// try under the target "kest_launcher_core::remote").

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kespack/manifest.hpp"
#include "kest_launcher_core/error.hpp"
#include "kest_launcher_core/http.hpp"
#include "kest_launcher_core/task.hpp"
#include "kest_platform/file.hpp"

namespace kest_launcher_core::remote {

// Tries of every CDN request.
inline constexpr std::uint32_t TRIES = 3;
// Pause before the second try; doubled before each later one.
inline constexpr std::chrono::milliseconds FIRST_PAUSE{500};
// Received bytes of a ranged read are gathered into blocks of this size before each positioned
// write: one write per 16 KiB chunk would cap throughput far below the disk's, and six writers of
// small blocks queue on the file's lock.
inline constexpr std::size_t WRITE_BLOCK = 1024 * 1024;

// What fetch_latest reads: the record the publisher writes.
using kespack::manifest::Latest;

// "{base}/{name}", verbatim.
std::string url_join(std::string_view base, std::string_view name);

// The pause before the try with attempt index `attempt` (0-based): none for the first try, then
// 500 ms shifted left by attempt − 1.
std::chrono::milliseconds pause_before(std::uint32_t attempt);

// Logs "{name}: attempt {attempt} failed: {error}" as a warning.
void log_failed_attempt(std::string_view name, std::uint32_t attempt, const CoreError& error);

// Runs `try_once()` (returning std::expected<T, CoreError>) up to TRIES times with the pauses
// above; gives the first success or the last error. After each failed try, `on_failure(attempt,
// error)` (the attempt counted from 1) reports it and says whether another try may follow. A
// stop request ends the schedule at once with the last error (no further try, no report of the
// cancelled try or wait); the caller tells a cancellation by its stop token.
template <class F, class OnFailure>
auto with_retries(std::stop_token stop, F&& try_once, OnFailure&& on_failure)
    -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  std::optional<CoreError> last;
  for (std::uint32_t attempt = 0; attempt < TRIES; ++attempt) {
    if (attempt > 0 && !task::sleep_for(stop, pause_before(attempt))) {
      return std::unexpected(CoreError::cancelled("stopped before retrying"));
    }
    Result result = try_once();
    if (result) return result;
    if (stop.stop_requested()) return result;
    const bool again = on_failure(attempt + 1, std::as_const(result.error()));
    last = std::move(result).error();
    if (!again) break;
  }
  return std::unexpected(std::move(*last));
}

// The same schedule with log_failed_attempt(name, …) after each failed try.
template <class F>
auto with_retries(std::string_view name, std::stop_token stop, F&& try_once)
    -> std::invoke_result_t<F&> {
  return with_retries(std::move(stop), try_once,
                      [name](std::uint32_t attempt, const CoreError& error) {
                        log_failed_attempt(name, attempt, error);
                        return true;
                      });
}

// One GET of "latest.json" per try, read through the strict record reader.
std::expected<Latest, CoreError> fetch_latest(const Endpoint& cdn, std::stop_token stop = {});

// One GET of the manifest object per try; a manifest that does not parse is the verification
// error "manifest {name}: {reader message}" (and is retried like any failure).
std::expected<kespack::manifest::Manifest, CoreError> fetch_manifest(const Endpoint& cdn,
                                                                     std::string_view name,
                                                                     std::stop_token stop = {});

// Fetches pack bytes [start, start + len) into `file` at the same positions, asking each retry
// only for the bytes still missing. Every byte written is added once to `counter`; bytes a
// failed try wrote stay written and counted. A stop request is observed only while waiting (for
// the response, a chunk or a pause); bytes already received are written and counted first.
std::expected<void, CoreError> fetch_range(const Endpoint& cdn, std::string_view name,
                                           const kest_platform::File& file,
                                           std::atomic<std::uint64_t>& counter, std::uint64_t start,
                                           std::uint64_t len, std::stop_token stop = {});

}  // namespace kest_launcher_core::remote
