#pragma once
// The core of a running application and what a window backend provides to it. Only the shell's
// own sources (the backends, the headless one of testing.hpp) and the tests of its internals
// include this.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "kest_shell/shell.hpp"

namespace kest_shell {

// What a window backend provides to the core.
class Backend {
 public:
  virtual ~Backend() = default;
  // Delivers an event to every window's page (from any thread; the backend hops to its UI
  // thread). False when no window exists any more.
  virtual bool emit_to_all(std::string_view event, const std::string& payload_json) = 0;
  // Runs a granted shell command that the core does not answer itself (window operations and
  // queries). The backend answers the call; an operation it does not know is rejected with
  // "shell command {name} is not supported".
  virtual void shell_command(Call call) = 0;
};

// The core of a running application: state store, handler, grants and the backend.
class App : public std::enable_shared_from_this<App> {
 public:
  static std::shared_ptr<App> create(Builder builder, Context context);

  const Context& context() const noexcept { return context_; }
  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Attaches the backend that delivers events and runs window operations; the core keeps a
  // non-owning pointer until `detach_backend`.
  void attach_backend(Backend* backend);
  void detach_backend();

  // Routes one page call (from the backend's UI thread): a "shell:" name is checked against
  // the grants of the call's window (refused with "shell command {name} is not allowed in
  // window {label}") and then answered by the core ("shell:event|listen", "shell:event|unlisten",
  // the application-information queries) or handed to the backend; any other name goes to the
  // command handler, and a declined name is refused with "command {name} not found".
  void dispatch(Call call);

  bool emit(std::string_view event, const std::string& payload_json);
  std::shared_ptr<void> find_state(std::type_index type) const;

  // The number of listeners that the pages of window `label` hold for `event`.
  std::size_t listener_count(std::string_view label, std::string_view event) const;
  // Drops every listener of window `label` (its page was unloaded or replaced).
  void forget_listeners(std::string_view label);

 private:
  struct Listener {
    std::uint64_t id;
    std::string window;
    std::string event;
  };
  App(Builder builder, Context context);
  // Answers the shell commands of the core; false for a name it does not answer.
  bool answer_core_command(Call& call);
  Builder builder_;
  Context context_;
  mutable std::mutex backend_mutex_;
  Backend* backend_ = nullptr;
  mutable std::mutex listeners_mutex_;
  std::vector<Listener> listeners_;
  std::uint64_t next_listener_ = 1;
};

}  // namespace kest_shell
