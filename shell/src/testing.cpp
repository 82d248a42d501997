/*
 * Runs the shell's core without a window so that tests can drive it. A Recorder backend attached
 * to the App records emitted events and shell commands under one mutex, and HeadlessApp's methods
 * copy those records or wait on them; waiters sleep on a condition variable that each new event
 * signals. Commands enter through invoke, whose Call fulfils a future that call and post wait on
 * for up to HANG_GUARD.
 */
#include "kest_shell/testing.hpp"

#include <condition_variable>
#include <mutex>

#include "app.hpp"
#include "bridge.hpp"

namespace kest_shell::testing {

// Attached to the core for its whole life, so that the core never delivers to a gone backend.
class HeadlessApp::Recorder final : public Backend {
 public:
  // Attaching in the constructor and detaching in the destructor ties the core's backend pointer
  // to this object's lifetime; copying is deleted so that no second object detaches the same core.
  explicit Recorder(std::shared_ptr<App> core) : app(std::move(core)) { app->attach_backend(this); }
  ~Recorder() override { app->detach_backend(); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  bool emit_to_all(std::string_view event, const std::string& payload_json) override;
  void shell_command(Call call) override;

  std::shared_ptr<App> app;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RecordedEvent> events;
  std::vector<std::string> shell_commands;
};

Context HeadlessApp::default_context() {
  Context context;
  context.info.name = "headless";
  context.identifier = "test.headless";
  WindowSettings main;
  main.label = "main";
  main.page = "index.html";
  context.windows.push_back(std::move(main));
  return context;
}

HeadlessApp::HeadlessApp(Builder builder, Context context)
    : recorder_(std::make_unique<Recorder>(App::create(std::move(builder), std::move(context)))) {}

HeadlessApp::~HeadlessApp() = default;

AppHandle HeadlessApp::handle() {
  return recorder_->app->handle();
}

App& HeadlessApp::app() {
  return *recorder_->app;
}

std::future<Reply> HeadlessApp::invoke(std::string command, nlohmann::json args,
                                       std::string window_label) {
  // The promise sits behind a shared pointer so the answer lambda stays copyable and can still run
  // after this function returns, even after call has stopped waiting.
  auto promise = std::make_shared<std::promise<Reply>>();
  std::future<Reply> reply = promise->get_future();
  const std::shared_ptr<App>& app = recorder_->app;
  app->dispatch(Call(app, std::move(command), std::move(args), std::move(window_label),
                     [promise](Reply answer) { promise->set_value(std::move(answer)); }));
  return reply;
}

Reply HeadlessApp::call(std::string command, nlohmann::json args, std::string window_label) {
  auto reply = invoke(std::move(command), std::move(args), std::move(window_label));
  // A command that never answers yields a failed Reply instead of blocking the test.
  if (reply.wait_for(HANG_GUARD) != std::future_status::ready) {
    return Reply{false, "no answer within the test's hang guard"};
  }
  return reply.get();
}

Reply HeadlessApp::post(std::string_view message, std::string window_label) {
  auto read = parse_bridge_message(message);
  // A message the bridge parser rejects becomes a failed Reply carrying the parser's error, and
  // nothing is dispatched.
  if (!read) return Reply{false, std::move(read.error())};
  return call(std::move(read->command), std::move(read->args), std::move(window_label));
}

std::vector<RecordedEvent> HeadlessApp::events() const {
  std::lock_guard lock(recorder_->mutex);
  return recorder_->events;
}

std::optional<RecordedEvent> HeadlessApp::wait_for_event(
    std::string_view name, const std::function<bool(const nlohmann::json&)>& matches,
    std::chrono::milliseconds timeout) const {
  std::optional<RecordedEvent> hit;
  std::size_t seen = 0;
  std::unique_lock lock(recorder_->mutex);
  // Because seen lives outside the predicate, each wake-up checks only the events recorded since
  // the last one; the result is the first event with this name whose payload satisfies matches, or
  // nullopt once the timeout passes.
  recorder_->changed.wait_for(lock, timeout, [&] {
    for (; seen < recorder_->events.size(); ++seen) {
      const RecordedEvent& event = recorder_->events[seen];
      if (event.name != name) continue;
      if (matches) {
        // Parsed without exceptions: a payload that is not JSON comes back discarded and counts as
        // no match.
        auto payload = nlohmann::json::parse(event.payload, nullptr, false);
        if (payload.is_discarded() || !matches(payload)) continue;
      }
      hit = event;
      return true;
    }
    return false;
  });
  return hit;
}

bool HeadlessApp::wait_for_event_count(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(recorder_->mutex);
  // Counts events of every name recorded since the last clear; false means the timeout passed
  // first.
  return recorder_->changed.wait_for(lock, timeout,
                                     [&] { return recorder_->events.size() >= count; });
}

void HeadlessApp::clear_events() {
  std::lock_guard lock(recorder_->mutex);
  recorder_->events.clear();
}

std::vector<std::string> HeadlessApp::shell_commands() const {
  std::lock_guard lock(recorder_->mutex);
  return recorder_->shell_commands;
}

bool HeadlessApp::Recorder::emit_to_all(std::string_view event, const std::string& payload_json) {
  {
    std::lock_guard lock(mutex);
    events.push_back(RecordedEvent{std::string(event), payload_json});
  }
  // Notifying after the lock is released lets the woken waiters take the mutex at once.
  changed.notify_all();
  return true;
}

void HeadlessApp::Recorder::shell_command(Call call) {
  {
    std::lock_guard lock(mutex);
    shell_commands.push_back(call.command());
  }
  // Every command is recorded, but only those starting with "shell:window|" succeed, answering
  // JSON null; any other is rejected with its name in the message.
  if (call.command().starts_with("shell:window|")) {
    call.resolve("null");
  } else {
    call.reject("shell command " + call.command() + " is not supported");
  }
}

}  // namespace kest_shell::testing
