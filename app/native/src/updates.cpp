// The update commands, the update task and the progress forwarder.
//
// start_update claims `updating`, then starts the forwarder and the update task. The update task
// owns the context (the channel's only sending end) and the forwarder's handle: it publishes the
// final value, drops the context, waits for the forwarder to emit that value and end, and only
// then clears `updating`.

#include <optional>
#include <utility>

#include "command_bodies.hpp"
#include "kest_launcher_core/install.hpp"
#include "kest_launcher_core/logger.hpp"
#include "kest_platform/fatal.hpp"

namespace kest_launcher_lib::commands {

using kest_launcher_core::CoreError;
namespace task = kest_launcher_core::task;
namespace update = kest_launcher_core::update;
namespace progress = kest_launcher_core::progress;

Answer<update::UpdateCheck> check_update(LauncherState& state) {
  const Config config = state.config_clone();
  // The receiving end lives until the check ends; nothing reads it.
  auto [ctx, receiver] = update::UpdateContext::create(state.cdn(), config.install_dir);
  auto result = update::check(ctx);
  if (!result) return std::unexpected(result.error().display());
  return std::move(*result);
}

Answer<void> start_update(const kest_shell::AppHandle& app, LauncherState& state) {
  if (state.game_running.load())
    return std::unexpected(std::string("close the game before updating"));
  if (state.updating.exchange(true)) {
    return std::unexpected(std::string("an update is already running"));
  }
  const Config config = state.config_clone();
  auto [ctx, receiver] = update::UpdateContext::create(state.cdn(), config.install_dir);
  auto forwarder = task::spawn([app, receiver = std::move(receiver)](std::stop_token stop) mutable {
    forward_progress(app, std::move(receiver), stop);
  });
  task::spawn_detached([app, ctx = std::move(ctx), forwarder = std::move(forwarder)]() mutable {
    update_task(std::move(app), std::move(ctx), std::move(forwarder));
  });
  return {};
}

void update_task(kest_shell::AppHandle app, update::UpdateContext ctx,
                 task::JoinHandle<void> forwarder) {
  // Held in an optional so that the channel's sending end can be dropped before the wait.
  std::optional<update::UpdateContext> context(std::move(ctx));
  auto result = update::run(*context);
  if (result) {
    update::publish(*context, progress::Ready{std::move(*result)});
  } else {
    const CoreError& error = result.error();
    // Only data that failed verification is discarded; every other failure keeps the partial
    // download for the next run to resume.
    if (error.kind() == CoreError::Kind::Verification) {
      kest_launcher_core::install::remove_partial(context->install_dir);
    }
    const std::string text = error.display();
    update::publish(*context, progress::Failed{text});
    kest_launcher_core::logger(LOG_TARGET)->error("update failed: {}", text);
  }
  context.reset();
  (void)forwarder.join();
  auto state = app.state<LauncherState>();
  KEST_CHECK(state, "the launcher state is not registered");
  state->updating.exchange(false);
}

void forward_progress(const kest_shell::AppHandle& app, update::ProgressReceiver progress,
                      std::stop_token stop) {
  do {
    const auto value = progress.borrow_and_update();
    // An event nobody can receive any more is not an error of the update.
    (void)app.emit(PROGRESS_EVENT, kest_launcher_core::progress_json(value));
  } while (progress.changed(stop));
}

}  // namespace kest_launcher_lib::commands
