#include "kest_shell/testing.hpp"

namespace kest_shell::testing {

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
    : app_(App::create(std::move(builder), std::move(context))) {
  app_->attach_backend(this);
}

HeadlessApp::~HeadlessApp() {
  app_->detach_backend();
}

std::future<Reply> HeadlessApp::invoke(std::string command, nlohmann::json args,
                                       std::string window_label) {
  auto promise = std::make_shared<std::promise<Reply>>();
  std::future<Reply> reply = promise->get_future();
  app_->dispatch(Call(app_, std::move(command), std::move(args), std::move(window_label),
                      [promise](Reply answer) { promise->set_value(std::move(answer)); }));
  return reply;
}

Reply HeadlessApp::call(std::string command, nlohmann::json args, std::string window_label) {
  auto reply = invoke(std::move(command), std::move(args), std::move(window_label));
  if (reply.wait_for(HANG_GUARD) != std::future_status::ready) {
    return Reply{false, "no answer within the test's hang guard"};
  }
  return reply.get();
}

Reply HeadlessApp::post(std::string_view message, std::string window_label) {
  auto read = parse_bridge_message(message);
  if (!read) return Reply{false, std::move(read.error())};
  return call(std::move(read->command), std::move(read->args), std::move(window_label));
}

std::vector<RecordedEvent> HeadlessApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<RecordedEvent> HeadlessApp::wait_for_event(
    std::string_view name, const std::function<bool(const nlohmann::json&)>& matches,
    std::chrono::milliseconds timeout) const {
  std::optional<RecordedEvent> hit;
  std::size_t seen = 0;
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] {
    for (; seen < events_.size(); ++seen) {
      const RecordedEvent& event = events_[seen];
      if (event.name != name) continue;
      if (matches) {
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
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

void HeadlessApp::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::vector<std::string> HeadlessApp::shell_commands() const {
  std::lock_guard lock(mutex_);
  return shell_commands_;
}

bool HeadlessApp::emit_to_all(std::string_view event, const std::string& payload_json) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(RecordedEvent{std::string(event), payload_json});
  }
  changed_.notify_all();
  return true;
}

void HeadlessApp::shell_command(Call call) {
  {
    std::lock_guard lock(mutex_);
    shell_commands_.push_back(call.command());
  }
  if (call.command().starts_with("shell:window|")) {
    call.resolve("null");
  } else {
    call.reject("shell command " + call.command() + " is not supported");
  }
}

}  // namespace kest_shell::testing
