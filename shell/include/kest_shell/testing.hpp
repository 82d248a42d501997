#pragma once
// A headless backend of the shell for tests: calls made exactly as a page makes them (command
// name, JSON argument object, calling window's label), answers awaited, and every emitted event
// recorded in order. No window, no event loop: answers and events arrive on whatever thread
// sends them.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kest_shell/shell.hpp"

namespace kest_shell::testing {

// A bound on every wait of this header: it only keeps a broken test from hanging.
inline constexpr std::chrono::seconds HANG_GUARD{60};

struct RecordedEvent {
  std::string name;
  std::string payload;  // the JSON text as emitted
  friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

class HeadlessApp final : private Backend {
 public:
  // A context with one window "main" (page "index.html"), no grants and no pages.
  static Context default_context();

  explicit HeadlessApp(Builder builder, Context context = default_context());
  ~HeadlessApp() override;
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  // Makes the call through the core's routing, as the page's bridge does.
  std::future<Reply> invoke(std::string command, nlohmann::json args = nlohmann::json::object(),
                            std::string window_label = "main");
  // The same, waiting for the answer; a call unanswered within the hang guard gives a failed
  // reply with the text "no answer within the test's hang guard".
  Reply call(std::string command, nlohmann::json args = nlohmann::json::object(),
             std::string window_label = "main");
  // A call from the message text the page's bridge sends, read as the bridge reads it
  // (parse_bridge_message); a message it refuses is answered with the refusal. Waits as `call`.
  Reply post(std::string_view message, std::string window_label = "main");

  AppHandle handle() { return app_->handle(); }
  App& app() { return *app_; }

  // Every event emitted so far, in order.
  std::vector<RecordedEvent> events() const;
  // The first recorded event (from the start, in order) named `name` whose parsed payload
  // satisfies `matches` (any payload when it is empty), waiting for it up to `timeout`.
  std::optional<RecordedEvent> wait_for_event(
      std::string_view name, const std::function<bool(const nlohmann::json&)>& matches = {},
      std::chrono::milliseconds timeout = HANG_GUARD) const;
  // Waits until at least `count` events have been recorded; false when the wait ran out.
  bool wait_for_event_count(std::size_t count,
                            std::chrono::milliseconds timeout = HANG_GUARD) const;
  void clear_events();

  // The shell commands that routing handed to the backend, in order. Window operations are
  // answered with null (there is no window to change); every other name is not supported.
  std::vector<std::string> shell_commands() const;

 private:
  bool emit_to_all(std::string_view event, const std::string& payload_json) override;
  void shell_command(Call call) override;

  std::shared_ptr<App> app_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> shell_commands_;
};

}  // namespace kest_shell::testing
