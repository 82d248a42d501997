#include "kest_launcher_core/progress.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace kest_launcher_core {

namespace {

using Json = nlohmann::ordered_json;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Fields of each alternative, in declaration order, after "state".
void add_fields(Json&, const progress::Idle&) {}
void add_fields(Json&, const progress::Checking&) {}
void add_fields(Json& out, const progress::Downloading& v) {
  out["done_bytes"] = v.done_bytes;
  out["total_bytes"] = v.total_bytes;
  out["bytes_per_sec"] = v.bytes_per_sec;
  out["eta_secs"] = v.eta_secs ? Json(*v.eta_secs) : Json(nullptr);
  out["ranges_done"] = v.ranges_done;
  out["ranges_total"] = v.ranges_total;
}
void add_fields(Json& out, const progress::FetchingBinary& v) {
  out["done_bytes"] = v.done_bytes;
  out["total_bytes"] = v.total_bytes;
  out["bytes_per_sec"] = v.bytes_per_sec;
}
void add_fields(Json& out, const progress::Verifying& v) {
  out["done_bytes"] = v.done_bytes;
  out["total_bytes"] = v.total_bytes;
}
void add_fields(Json&, const progress::Installing&) {}
void add_fields(Json& out, const progress::Ready& v) {
  out["build"] = v.build;
}
void add_fields(Json& out, const progress::UpToDate& v) {
  out["build"] = v.build;
}
void add_fields(Json& out, const progress::Failed& v) {
  out["error"] = v.error;
}

constexpr auto kWindow = std::chrono::seconds{3};
constexpr std::size_t kMinKept = 2;
constexpr double kMinSpanSecs = 0.5;

}  // namespace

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
  Json out = Json::object();
  out["state"] = progress_state(value);
  std::visit([&out](const auto& alternative) { add_fields(out, alternative); }, value);
  // Error texts may carry bytes from the system that are not UTF-8; replace them rather than
  // fail, since publishing never fails.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

RateEstimator::Rate RateEstimator::sample_at(Clock::time_point now, std::uint64_t done,
                                             std::uint64_t total) {
  samples_.emplace_back(now, done);
  while (samples_.size() > kMinKept && now - samples_.front().first > kWindow) {
    samples_.pop_front();
  }
  const auto [t0, d0] = samples_.front();
  if (done <= d0) return {};

  const auto elapsed = std::max(now - t0, Clock::duration::zero());
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  const double span = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
  if (span < kMinSpanSecs) return {};

  const double exact = static_cast<double>(done - d0) / span;
  // 2^64 as a double: anything at or above it saturates.
  constexpr double kLimit = 18446744073709551616.0;
  const std::uint64_t rate = exact >= kLimit ? std::numeric_limits<std::uint64_t>::max()
                                             : static_cast<std::uint64_t>(exact);

  Rate result{rate, std::nullopt};
  if (total > done && rate > 0) result.eta_secs = std::max<std::uint64_t>((total - done) / rate, 1);
  return result;
}

namespace update {

std::pair<UpdateContext, ProgressReceiver> UpdateContext::create(
    Endpoint cdn, std::filesystem::path install_dir) {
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
    task::Interval interval(TICK_PERIOD);
    while (interval.tick(stop)) (void)sender.send(build(estimator));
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
        return progress::FetchingBinary{done, total_bytes, rate.bytes_per_sec};
      });
}

void stop_ticker(Ticker ticker) {
  if (!ticker.joinable()) return;
  ticker.request_stop();
  (void)ticker.join();
}

}  // namespace update

}  // namespace kest_launcher_core
