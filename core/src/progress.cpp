/*
 * Turns the update's progress variant into a snake_case state name and a compact JSON object, and
 * publishes progress values on a watch channel that starts at Idle. The JSON is the "state" tag
 * followed by the alternative's fields as listed in the Describe specializations; build names and
 * error texts are first made valid UTF-8. RateEstimator derives bytes per second and time left
 * from timestamped byte counts over a sliding window. Each ticker is a task that owns one
 * estimator and, on every tick until stopped, reads shared atomic counters and sends a new value;
 * stop_ticker cancels it and waits for it to end.
 */
#include "kest_launcher_core/progress.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

#include "kespack/json.hpp"
#include "kespack/text.hpp"
#include "progress_tickers.hpp"
#include "task_pool.hpp"

// The fields of each alternative, in declaration order (written after "state").
namespace kespack::json {

template <>
struct Describe<kest_launcher_core::progress::Idle> {
  static constexpr std::string_view name = "Idle";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<kest_launcher_core::progress::Checking> {
  static constexpr std::string_view name = "Checking";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<kest_launcher_core::progress::Downloading> {
  using T = kest_launcher_core::progress::Downloading;
  static constexpr std::string_view name = "Downloading";
  // Downloading is the only alternative that carries both a rate and an ETA; eta_secs is optional
  // and is absent until the estimator has enough data.
  static constexpr auto fields = std::tuple{
      field("done_bytes", &T::done_bytes),       field("total_bytes", &T::total_bytes),
      field("bytes_per_sec", &T::bytes_per_sec), field("eta_secs", &T::eta_secs),
      field("ranges_done", &T::ranges_done),     field("ranges_total", &T::ranges_total)};
};
template <>
struct Describe<kest_launcher_core::progress::FetchingBinary> {
  using T = kest_launcher_core::progress::FetchingBinary;
  static constexpr std::string_view name = "FetchingBinary";
  static constexpr auto fields =
      std::tuple{field("done_bytes", &T::done_bytes), field("total_bytes", &T::total_bytes),
                 field("bytes_per_sec", &T::bytes_per_sec)};
};
template <>
struct Describe<kest_launcher_core::progress::Verifying> {
  using T = kest_launcher_core::progress::Verifying;
  static constexpr std::string_view name = "Verifying";
  static constexpr auto fields =
      std::tuple{field("done_bytes", &T::done_bytes), field("total_bytes", &T::total_bytes)};
};
template <>
struct Describe<kest_launcher_core::progress::Installing> {
  static constexpr std::string_view name = "Installing";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<kest_launcher_core::progress::Ready> {
  using T = kest_launcher_core::progress::Ready;
  static constexpr std::string_view name = "Ready";
  static constexpr auto fields = std::tuple{field("build", &T::build)};
};
template <>
struct Describe<kest_launcher_core::progress::UpToDate> {
  using T = kest_launcher_core::progress::UpToDate;
  static constexpr std::string_view name = "UpToDate";
  static constexpr auto fields = std::tuple{field("build", &T::build)};
};
template <>
struct Describe<kest_launcher_core::progress::Failed> {
  using T = kest_launcher_core::progress::Failed;
  static constexpr std::string_view name = "Failed";
  static constexpr auto fields = std::tuple{field("error", &T::error)};
};

}  // namespace kespack::json

namespace kest_launcher_core {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Texts that may carry bytes that are not UTF-8 (an error from the system, a build name) are
// written with those bytes replaced rather than fail, since publishing never fails.
template <class T>
const T& lossy(const T& value) {
  return value;
}
// These overloads are exact non-template matches, so they win over the template. They return by
// value, and the temporary lives until the write in progress_json finishes.
progress::Ready lossy(const progress::Ready& value) {
  return {kespack::text::utf8_lossy(value.build)};
}
progress::UpToDate lossy(const progress::UpToDate& value) {
  return {kespack::text::utf8_lossy(value.build)};
}
progress::Failed lossy(const progress::Failed& value) {
  return {kespack::text::utf8_lossy(value.error)};
}

// Samples older than this are dropped, but at least MIN_KEPT are kept, so a stalled transfer still
// has an old baseline to measure against. A rate over a span shorter than MIN_SPAN_SECS is not
// reported.
constexpr auto RATE_WINDOW = std::chrono::seconds{3};
constexpr std::size_t MIN_KEPT = 2;
constexpr double MIN_SPAN_SECS = 0.5;

}  // namespace

// These snake_case strings, not the Describe names, are the values written under "state".
std::string_view progress_state(const Progress& value) {
  return std::visit(
      Overloaded{
          [](const progress::Idle&) { return std::string_view("idle"); },
          [](const progress::Checking&) { return std::string_view("checking"); },
          [](const progress::Downloading&) { return std::string_view("downloading"); },
          [](const progress::FetchingBinary&) { return std::string_view("fetching_binary"); },
          [](const progress::Verifying&) { return std::string_view("verifying"); },
          [](const progress::Installing&) { return std::string_view("installing"); },
          [](const progress::Ready&) { return std::string_view("ready"); },
          [](const progress::UpToDate&) { return std::string_view("up_to_date"); },
          [](const progress::Failed&) { return std::string_view("failed"); },
      },
      value);
}

std::string progress_json(const Progress& value) {
  return std::visit(
      [&value](const auto& alternative) {
        // The tag is computed from the whole variant, so the alternative visited and its state
        // name always agree.
        return kespack::json::write_compact_tagged("state", progress_state(value),
                                                   lossy(alternative));
      },
      value);
}

// For example, samples (t=0 s, 0 B) and (t=1 s, 1000000 B) with total 3000000 give a span of 1.0,
// a rate of 1000000 B/s and an ETA of 2000000 / 1000000 = 2 s.
RateEstimator::Rate RateEstimator::sample_at(Clock::time_point now, std::uint64_t done,
                                             std::uint64_t total) {
  samples_.emplace_back(now, done);
  while (samples_.size() > MIN_KEPT && now - samples_.front().first > RATE_WINDOW) {
    samples_.pop_front();
  }
  // On the first call the oldest sample is the one just added, so done equals d0 and no rate is
  // given. No rate is given either while the count has not grown past the oldest sample.
  const auto [t0, d0] = samples_.front();
  if (done <= d0) return {};

  // A `now` earlier than the oldest sample, which sample_at allows, gives a zero span instead of a
  // negative one.
  const auto elapsed = std::max(now - t0, Clock::duration::zero());
  // Whole seconds and the nanosecond remainder are converted separately, which keeps sub-second
  // precision when the span is turned into a double.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  const double span = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
  if (span < MIN_SPAN_SECS) return {};

  const double exact = static_cast<double>(done - d0) / span;
  // 2^64 as a double: anything at or above it saturates.
  constexpr double TWO_TO_THE_64 = 18446744073709551616.0;
  const std::uint64_t rate = exact >= TWO_TO_THE_64 ? std::numeric_limits<std::uint64_t>::max()
                                                    : static_cast<std::uint64_t>(exact);

  Rate result{rate, std::nullopt};
  // Integer division can give 0 when less than one second's worth of bytes remains, for example
  // 500 B left at 1000 B/s, so the ETA is raised to 1. No ETA is given when nothing remains or the
  // rate is 0.
  if (total > done && rate > 0) result.eta_secs = std::max<std::uint64_t>((total - done) / rate, 1);
  return result;
}

namespace update {

std::pair<UpdateContext, ProgressReceiver> UpdateContext::create(
    Endpoint cdn, std::filesystem::path install_dir) {
  // Receivers see Idle until the first publish.
  auto [sender, receiver] = task::watch::channel<Progress>(progress::Idle{});
  return {UpdateContext{std::move(cdn), std::move(install_dir), std::move(sender)},
          std::move(receiver)};
}

void publish(const UpdateContext& ctx, Progress value) {
  // Without a receiver the value is dropped; nobody is told.
  (void)ctx.progress.send(std::move(value));
}

namespace {

// Runs `build(estimator)` on every tick (the first at once) and publishes its value until
// stopped; the estimator lives as long as the ticker.
template <class Build>
Ticker spawn_loop(ProgressSender sender, Build build) {
  return task::spawn([sender = std::move(sender), build = std::move(build)](
                         std::stop_token stop) mutable -> task::Result<void> {
    RateEstimator estimator;
    // The first tick fires at once. Ticks that were missed fire back to back because their
    // deadlines have already passed.
    task::Interval interval(TICK_PERIOD);
    while (interval.tick(stop)) (void)sender.send(build(estimator));
    // Interval::tick returns false only when a stop was requested, so the loop can end only by
    // cancellation.
    return task::cancelled();
  });
}

}  // namespace

Ticker spawn_ticker(const UpdateContext& ctx, Counter done_bytes, std::uint64_t total_bytes,
                    Counter ranges_done, std::uint64_t ranges_total) {
  return spawn_loop(
      ctx.progress,
      [done_bytes = std::move(done_bytes), total_bytes, ranges_done = std::move(ranges_done),
       ranges_total](RateEstimator& estimator) -> Progress {
        // The counter is read once, so the sampled value and the published done_bytes are the same
        // number.
        const std::uint64_t done = done_bytes->load();
        const auto rate = estimator.sample(done, total_bytes);
        return progress::Downloading{done,          total_bytes,         rate.bytes_per_sec,
                                     rate.eta_secs, ranges_done->load(), ranges_total};
      });
}

Ticker spawn_verify_ticker(const UpdateContext& ctx, Counter done_bytes,
                           std::uint64_t total_bytes) {
  return spawn_loop(ctx.progress,
                    [done_bytes = std::move(done_bytes), total_bytes](RateEstimator&) -> Progress {
                      // Verifying reports no rate, so the estimator is ignored.
                      return progress::Verifying{done_bytes->load(), total_bytes};
                    });
}

Ticker spawn_binary_ticker(const UpdateContext& ctx, Counter done_bytes,
                           std::uint64_t total_bytes) {
  return spawn_loop(
      ctx.progress,
      [done_bytes = std::move(done_bytes), total_bytes](RateEstimator& estimator) -> Progress {
        const std::uint64_t done = done_bytes->load();
        const auto rate = estimator.sample(done, total_bytes);
        // The estimator's ETA is discarded because this state has no eta field.
        return progress::FetchingBinary{done, total_bytes, rate.bytes_per_sec};
      });
}

void stop_ticker(Ticker ticker) {
  // A handle that is not joinable has no running task to stop.
  if (!ticker.joinable()) return;
  // The stop is requested before the join, so the loop leaves its wait and the join returns. Once
  // it has returned, no further value is sent, and the join result is ignored because the task
  // always ends cancelled.
  ticker.request_stop();
  (void)ticker.join();
}

}  // namespace update

}  // namespace kest_launcher_core
