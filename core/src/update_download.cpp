// The ranged download phase: a fixed set of six workers takes the pending ranges in plan order;
// each finished range is appended to the resume record and "partial.json" is rewritten under the
// record's mutex, so an interrupted update resumes with only the missing ranges. At most once a
// second (or per 64 MiB) the pack's data, that record and the folder are synced, in this order.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "kest_launcher_core/install.hpp"
#include "kest_launcher_core/logger.hpp"
#include "kest_platform/file.hpp"
#include "remote.hpp"
#include "update_engine.hpp"

namespace kest_launcher_core::update {

namespace {

constexpr std::string_view LOG_TARGET = "kest_launcher_core::update";

using TaskValue = std::expected<void, CoreError>;

TaskValue fail(CoreError error) {
  return std::unexpected(std::move(error));
}

}  // namespace

bool SyncBatch::claim(std::uint64_t len, Clock::time_point now) {
  bytes_ += len;
  if (running_ || (bytes_ < SYNC_BYTES && now - last_ < SYNC_INTERVAL)) return false;
  running_ = true;
  bytes_ = 0;
  return true;
}

void SyncBatch::done(Clock::time_point now) {
  running_ = false;
  last_ = now;
}

task::Result<TaskValue> download_range_task(const RangeJob& job, const PendingRange& range,
                                            std::stop_token stop) {
  // Held until the task ends, on every way out.
  auto permit = job.permits->acquire(stop);
  if (!permit) return task::cancelled();

  const std::filesystem::path& dir = job.ctx->install_dir;
  // A range of length 0 (an empty entry that joins no neighbour) has nothing to fetch.
  std::optional<kest_platform::File> file;
  if (range.len > 0) {
    auto opened = kest_platform::File::open(
        install::partial_pack_path(dir), {.write = true, .no_follow = true, .regular_only = true});
    if (!opened) return fail(CoreError::io(std::move(opened.error())));
    file.emplace(std::move(*opened));
    auto fetched = remote::fetch_range(job.ctx->cdn, job.pack_key, *file, *job.done_bytes,
                                       range.start, range.len, stop);
    if (!fetched) {
      // A stop is the range's end, not its error. A try that failed for its own reason just as
      // the stop came is a stop too: the set is being cancelled either way.
      if (fetched.error().kind() == CoreError::Kind::Cancelled || stop.stop_requested()) {
        return task::cancelled();
      }
      return fail(std::move(fetched.error()));
    }
  }

  // No waiting point from here on: the range is recorded whole or not at all. The record is
  // replaced after every range (a killed process loses nothing); the syncs against a power cut
  // come in batches, run outside the lock so that the other tasks go on recording.
  bool batch = false;
  {
    std::lock_guard lock(job.partial->mutex);
    job.partial->state.done_ranges.push_back(range.index);
    if (auto saved = install::save_partial(dir, job.partial->state); !saved) {
      return fail(std::move(saved.error()));
    }
    job.ranges_done->fetch_add(1);
    batch = file && job.partial->batch.claim(range.len, SyncBatch::Clock::now());
  }
  if (!batch) return TaskValue{};
  auto synced = install::sync_partial(dir, *file);
  {
    std::lock_guard lock(job.partial->mutex);
    job.partial->batch.done(SyncBatch::Clock::now());
  }
  if (!synced) return fail(std::move(synced.error()));
  return TaskValue{};
}

std::expected<void, CoreError> download_phase(const RangeJob& job,
                                              std::span<const PendingRange> pending,
                                              std::uint64_t ranges_total, std::stop_token stop) {
  if (pending.empty()) return {};
  logger(LOG_TARGET)
      ->info("fetching {} of {} ranges, {} at a time", pending.size(), ranges_total,
             DOWNLOAD_PERMITS);

  // Six workers behave as one task per range limited by six permits, without a thread per
  // range: each takes the next pending range in plan order until none is left or it is stopped.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  task::TaskSet<TaskValue> set;
  const std::size_t workers = std::min(DOWNLOAD_PERMITS, pending.size());
  for (std::size_t w = 0; w < workers; ++w) {
    set.spawn([&job, pending, next](std::stop_token token) -> task::Result<TaskValue> {
      for (;;) {
        if (token.stop_requested()) return task::cancelled();
        const std::size_t i = next->fetch_add(1);
        if (i >= pending.size()) return TaskValue{};
        auto result = download_range_task(job, pending[i], token);
        if (!result) return task::cancelled();
        if (!*result) return std::move(*result);
      }
    });
  }

  // A stop of the whole run cancels every worker; the join loop below still drains them.
  std::stop_callback on_stop(stop, [&set] { set.cancel_all(); });

  std::optional<CoreError> first_error;
  bool cancelled = false;
  while (auto outcome = set.join_next()) {
    std::optional<CoreError> error;
    if (outcome->is_cancelled()) {
      cancelled = true;
      continue;
    }
    if (outcome->is_failure()) {
      error = CoreError::install(fmt::format("download task: {}", outcome->failure()));
    } else if (auto& value = outcome->value(); !value) {
      error = std::move(value.error());
    } else {
      continue;
    }
    if (!first_error) {
      first_error = std::move(error);
      set.cancel_all();
    }
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  // Only a stop of the run cancels a worker without an error; the ranges it left stay pending.
  if (cancelled) return std::unexpected(CoreError::cancelled("update cancelled"));
  return {};
}

}  // namespace kest_launcher_core::update
