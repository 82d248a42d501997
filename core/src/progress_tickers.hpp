#pragma once
// The 200 ms progress tickers of the update's long phases, and the rate estimator they use.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "kest_launcher_core/progress.hpp"
#include "kest_launcher_core/task.hpp"

namespace kest_launcher_core {

// Gives the rate over the last 3 s of samples and the time left.
class RateEstimator {
 public:
  using Clock = std::chrono::steady_clock;
  struct Rate {
    std::uint64_t bytes_per_sec = 0;
    std::optional<std::uint64_t> eta_secs;
    friend bool operator==(const Rate&, const Rate&) = default;
  };

  Rate sample(std::uint64_t done, std::uint64_t total) {
    return sample_at(Clock::now(), done, total);
  }
  // The same with the current instant given (tests).
  Rate sample_at(Clock::time_point now, std::uint64_t done, std::uint64_t total);

 private:
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

namespace update {

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

// A running ticker task (its function returns task::Result<void>, so it ends cancelled).
using Ticker = task::JoinHandle<void>;

// Publishes `downloading` every 200 ms (the first at once) from the two counters.
Ticker spawn_ticker(const UpdateContext& ctx, Counter done_bytes, std::uint64_t total_bytes,
                    Counter ranges_done, std::uint64_t ranges_total);
// Publishes `verifying` every 200 ms.
Ticker spawn_verify_ticker(const UpdateContext& ctx, Counter done_bytes, std::uint64_t total_bytes);
// Publishes `fetching_binary` every 200 ms.
Ticker spawn_binary_ticker(const UpdateContext& ctx, Counter done_bytes, std::uint64_t total_bytes);
// Cancels the ticker and waits until it has ended; it publishes nothing afterwards.
void stop_ticker(Ticker ticker);

}  // namespace update

}  // namespace kest_launcher_core
