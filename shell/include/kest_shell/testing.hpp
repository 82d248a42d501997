#pragma once
// A headless backend of the shell for tests: calls made exactly as a page makes them (command
// name, JSON argument object, calling window's label), answers awaited, and every emitted event
// recorded in order. No window, no event loop: answers and events arrive on whatever thread
// sends them.

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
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

class HeadlessApp final {
 public:
  // A context with one window "main" (page "index.html"), no grants and no pages.
  static Context default_context();

  explicit HeadlessApp(Builder builder, Context context = default_context());
  ~HeadlessApp();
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

  AppHandle handle();
  // The core the calls go through, for the tests of its internals (which include the core's
  // own header, shell/src/app.hpp).
  App& app();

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
  // The backend the core delivers to, and what it recorded.
  class Recorder;
  std::unique_ptr<Recorder> recorder_;
};

}  // namespace kest_shell::testing
