#pragma once
// Update progress: the `Progress` value and its JSON form, and the `UpdateContext` through which
// an update publishes it on a single-value watch channel.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kest_launcher_core/http.hpp"
#include "kest_launcher_core/watch.hpp"

namespace kest_launcher_core {

namespace progress {
struct Idle {};
struct Checking {};
struct Downloading {
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t bytes_per_sec = 0;
  std::optional<std::uint64_t> eta_secs;
  std::uint64_t ranges_done = 0;
  std::uint64_t ranges_total = 0;
};
struct FetchingBinary {
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t bytes_per_sec = 0;
};
struct Verifying {
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
};
struct Installing {};
struct Ready {
  std::string build;
};
struct UpToDate {
  std::string build;
};
struct Failed {
  std::string error;
};
}  // namespace progress

// One of the alternatives above, in declaration order; the JSON tag is the snake_case name.
using Progress = std::variant<progress::Idle, progress::Checking, progress::Downloading,
                              progress::FetchingBinary, progress::Verifying, progress::Installing,
                              progress::Ready, progress::UpToDate, progress::Failed>;

// The alternative's tag: "idle", "checking", "downloading", "fetching_binary", "verifying",
// "installing", "ready", "up_to_date", "failed".
std::string_view progress_state(const Progress& value);
// One compact JSON object: "state" first, then the alternative's fields in order; an absent
// `eta_secs` is null.
std::string progress_json(const Progress& value);

namespace update {

using ProgressSender = task::watch::Sender<Progress>;
using ProgressReceiver = task::watch::Receiver<Progress>;

// The period of the progress values the long phases publish while they run.
inline constexpr std::chrono::milliseconds TICK_PERIOD{200};

// What an update or a check needs. Copies share the channel's sending end.
struct UpdateContext {
  Endpoint cdn;
  std::filesystem::path install_dir;
  ProgressSender progress;

  // A context whose channel holds `idle`, and the channel's receiving end.
  static std::pair<UpdateContext, ProgressReceiver> create(Endpoint cdn,
                                                           std::filesystem::path install_dir);
};

// Sends the value; discarded silently when nobody receives.
void publish(const UpdateContext& ctx, Progress value);

}  // namespace update

}  // namespace kest_launcher_core
