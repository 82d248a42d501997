// The application core: state store, routing of page calls, listeners and event fan-out.

#include "app.hpp"

#include <algorithm>
#include <exception>

#include "kest_platform/fatal.hpp"

namespace kest_shell {

namespace {

// Names with this prefix are the shell's own commands and go through the grants check.
constexpr std::string_view SHELL_PREFIX = "shell:";

}  // namespace

bool AppHandle::emit(std::string_view event, std::string payload_json) const {
  return app_->emit(event, payload_json);
}

std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  return app_->find_state(type);
}

void Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  // Linear scan of the registered types; a duplicate is fatal rather than replacing the earlier
  // value.
  for (const auto& [held, _] : state_) {
    KEST_CHECK(held != type, std::string("a state value of type ") + type.name() +
                                 " is already managed; the store keeps one value per type");
  }
  state_.emplace_back(type, std::move(value));
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

App::App(Builder builder, Context context)
    : builder_(std::move(builder)), context_(std::move(context)) {}

// Returned as a shared pointer because every Call and AppHandle keeps the App alive through one.
std::shared_ptr<App> App::create(Builder builder, Context context) {
  return std::shared_ptr<App>(new App(std::move(builder), std::move(context)));
}

void App::attach_backend(Backend* backend) {
  std::lock_guard lock(backend_mutex_);
  // The backend is not owned; the pointer is only read or written under backend_mutex_.
  backend_ = backend;
}

void App::detach_backend() {
  std::lock_guard lock(backend_mutex_);
  backend_ = nullptr;
}

bool App::emit(std::string_view event, const std::string& payload_json) {
  // Held across the hand-over so that a backend being detached waits for emits in flight.
  std::lock_guard lock(backend_mutex_);
  // With no backend attached, the false result is what AppHandle::emit reports as an ended
  // application.
  if (backend_ == nullptr) return false;
  return backend_->emit_to_all(event, payload_json);
}

std::shared_ptr<void> App::find_state(std::type_index type) const {
  // Returns the first match; manage_erased refuses duplicates, so there is at most one.
  // Unregistered types give null.
  for (const auto& [held, value] : builder_.state_) {
    if (held == type) return value;
  }
  return nullptr;
}

std::size_t App::listener_count(std::string_view label, std::string_view event) const {
  std::lock_guard lock(listeners_mutex_);
  return static_cast<std::size_t>(
      std::count_if(listeners_.begin(), listeners_.end(), [&](const Listener& listener) {
        return listener.window == label && listener.event == event;
      }));
}

void App::forget_listeners(std::string_view label) {
  std::lock_guard lock(listeners_mutex_);
  // Drops every listener of the window, whatever its event.
  std::erase_if(listeners_, [&](const Listener& listener) { return listener.window == label; });
}

void App::dispatch(Call call) {
  const std::string name = call.command();
  if (name.starts_with(SHELL_PREFIX)) {
    // Grants are checked before anything else, so even the core's event and app commands need a
    // grant.
    if (!context_.grants.allows(name, call.window_label())) {
      call.reject("shell command " + name + " is not allowed in window " + call.window_label());
      return;
    }
    if (answer_core_command(call)) return;
    // Calls arrive from the attached backend itself, so it outlives this hand-over.
    Backend* backend = nullptr;
    {
      std::lock_guard lock(backend_mutex_);
      backend = backend_;
    }
    if (backend == nullptr) {
      call.reject("shell command " + name + " is not supported");
      return;
    }
    backend->shell_command(std::move(call));
    return;
  }
  // The handler gets the call by reference; returning true means it has taken it, possibly by
  // moving it away. A throwing handler is fatal rather than a rejected call.
  if (builder_.handler_) {
    bool taken = false;
    try {
      taken = builder_.handler_(call);
    } catch (const std::exception& error) {
      kest_platform::fatal("the command handler failed on " + name + ": " + error.what());
    } catch (...) {
      kest_platform::fatal("the command handler failed on " + name);
    }
    if (taken) return;
  }
  // Reached when there is no handler or it declined; a handler may have answered and still
  // returned false, so only an unanswered call is rejected.
  if (!call.answered()) call.reject("command " + name + " not found");
}

bool App::answer_core_command(Call& call) {
  const std::string& name = call.command();
  // The event name of the event commands: a non-empty text.
  auto event_arg = [&call]() -> std::expected<std::string, std::string> {
    auto event = call.arg<std::string>("event");
    if (event && event->empty()) {
      return std::unexpected(
          Call::arg_error(call.command(), "event", "an event name cannot be empty"));
    }
    return event;
  };

  if (name == command::event_listen) {
    auto event = event_arg();
    if (!event) {
      call.reject(std::move(event.error()));
      return true;
    }
    std::uint64_t id = 0;
    {
      std::lock_guard lock(listeners_mutex_);
      // Each listen takes the next number under the lock, so concurrent listens never share an id.
      id = next_listener_++;
      listeners_.push_back(Listener{id, call.window_label(), std::move(*event)});
    }
    call.resolve(std::to_string(id));
    return true;
  }
  if (name == command::event_unlisten) {
    auto event = event_arg();
    auto id = call.arg<std::uint64_t>("id");
    if (!event || !id) {
      // When both arguments are bad, the event's error is the one reported.
      call.reject(!event ? std::move(event.error()) : std::move(id.error()));
      return true;
    }
    {
      std::lock_guard lock(listeners_mutex_);
      // Only a listener matching id, calling window and event is removed; an unknown id removes
      // nothing and still resolves null.
      std::erase_if(listeners_, [&](const Listener& listener) {
        return listener.id == *id && listener.window == call.window_label() &&
               listener.event == *event;
      });
    }
    call.resolve("null");
    return true;
  }
  if (name == command::event_emit) {
    auto event = event_arg();
    auto payload = call.arg<std::optional<nlohmann::json>>("payload");
    if (!event || !payload) {
      call.reject(!event ? std::move(event.error()) : std::move(payload.error()));
      return true;
    }
    // A missing or null payload is sent as "null"; the replace handler swaps invalid UTF-8 instead
    // of throwing. Emit's result is ignored, so the call resolves even with no backend.
    emit(*event,
         payload->value_or(nullptr).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    call.resolve("null");
    return true;
  }

  const AppInfo& info = context_.info;
  // Each app command sets the answer; a name matching none returns false so dispatch hands it to
  // the backend.
  std::optional<nlohmann::json> answer;
  if (name == command::app_name) answer = info.name;
  if (name == command::app_version) answer = info.version.to_string();
  if (name == command::app_identifier) answer = context_.identifier;
  if (name == command::app_shell_version) answer = std::string(shell_version);
  if (name == command::app_bundle_type) answer = nullptr;
  if (name == command::app_supports_multiple_windows) answer = true;
  if (!answer) return false;
  call.resolve_json(*answer);
  return true;
}

}  // namespace kest_shell
