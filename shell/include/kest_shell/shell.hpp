#pragma once
// The launcher's desktop web-view shell: what an application gives the shell and what it gets.
//
// A page calls commands by name over the shell's bridge with a JSON object of arguments and
// receives a JSON result or an error text; native code emits named events with JSON payloads to
// every window. Names of the form "shell:<area>|<operation>" are the shell's own commands and are
// checked against the grants of the calling window; every other name goes to the one installed
// command handler, and a name that it declines is refused with the not-found text.
//
// This header has no window-system dependency. An application registers its state and its
// command handler on a `Builder` and runs it with its `Context` (context.hpp); the handler gets
// each `Call`, and `AppHandle` reaches the running application. The core behind them and the
// window backends live in shell/src/; a build without a window backend (shell/src/no_window/)
// has a `run` that makes no window.
//
// Threads: every member of `AppHandle` and `Call` may be used from any thread; the backend
// delivers answers and events to the page on its own UI thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "kest_shell/context.hpp"

namespace kest_shell {

// ---------------------------------------------------------------------------------------------
// Calls and the application handle

class App;
class AppHandle;

// What a page call is answered with: a JSON text (compact), or an error text (a plain string
// on the page side, never an error object).
struct Reply {
  bool ok = false;
  std::string payload;  // ok: the JSON text of the result; not ok: the error text itself
};

// Decoding of one argument value. Specialise `ArgReader<T>` with
//   static std::expected<T, std::string> read(const nlohmann::json& value);
// giving the reader's message on failure. Provided: std::string, bool, std::uint64_t,
// std::int64_t (integers only: a number with a fraction or an exponent is refused),
// nlohmann::json (any value) and std::optional<T> (null is none).
template <class T>
struct ArgReader;

// One call from the page. Move-only. Answering twice is a programming error (fatal); a call
// destroyed without an answer is rejected with "command {name} ended without an answer".
class Call {
 public:
  using Responder = std::function<void(Reply)>;

  // Made by the backend that received the call, for the core (shell/src/app.hpp) it routes to.
  Call(std::shared_ptr<App> app, std::string command, nlohmann::json args, std::string window_label,
       Responder responder);
  Call(Call&&) noexcept;
  Call& operator=(Call&&) noexcept;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call();

  const std::string& command() const noexcept { return command_; }
  // Always a JSON object (the bridge turns anything else into an empty object).
  const nlohmann::json& args() const noexcept { return args_; }
  const std::string& window_label() const noexcept { return window_label_; }
  AppHandle app() const;

  // The argument under `key`, decoded by ArgReader<T>. A missing key is none for an optional
  // T and an error otherwise. The error is the shell's argument text, which names the command
  // and the key and carries the reader's message:
  //   "invalid argument `{key}` of command `{command}`: {message}"
  template <class T>
  std::expected<T, std::string> arg(std::string_view key) const;

  // Answers with a JSON text (written by the caller, compact).
  void resolve(std::string json_text);
  // Answers with `value` written as compact JSON; a value that cannot be written (a string
  // that is not UTF-8) rejects the call with the result text carrying the writer's message.
  void resolve_json(const nlohmann::json& value);
  // Rejects with the shell's result text for a result that cannot be written as JSON:
  //   "invalid result of command `{command}`: {message}"
  void reject_result(std::string_view message);
  // Answers with an error text.
  void reject(std::string text);
  bool answered() const noexcept { return responder_ == nullptr; }

  // The shell's argument error: "invalid argument `{key}` of command `{command}`: {message}".
  static std::string arg_error(std::string_view command, std::string_view key,
                               std::string_view message);

 private:
  // "missing required key {key}"
  static std::string missing_key_message(std::string_view key);
  void answer(Reply reply);
  std::shared_ptr<App> app_;
  std::string command_;
  nlohmann::json args_;
  std::string window_label_;
  Responder responder_;
};

// The installed command handler: true when it took the call (it then owns it, typically by
// moving it into a task), false to decline it (the shell rejects it with the not-found text).
using CommandHandler = std::function<bool(Call& call)>;

// A cloneable handle of the running application, usable from any thread.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<App> app) : app_(std::move(app)) {}

  // Sends the event with its JSON payload text to every window. False when there is no window
  // to deliver to (the application has ended); delivery to a page that does not listen is not
  // a failure.
  bool emit(std::string_view event, std::string payload_json) const;

  // The managed state value of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
  }

 private:
  std::shared_ptr<void> find_state(std::type_index type) const;
  std::shared_ptr<App> app_;
};

// ---------------------------------------------------------------------------------------------
// Building and running

class Builder {
 public:
  Builder() = default;

  // Registers one value per type in the state store; a second registration of the same type
  // is a fatal programming error.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler);

 private:
  friend class App;
  void manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> state_;
  CommandHandler handler_;
};

// Runs the application with the platform's window backend until its last window is closed.
// Creates every window of the context on the calling thread (which must be the process's main
// thread) and runs the event loop there. An error is the backend's text.
std::expected<void, std::string> run(Builder builder, Context context);

// ---------------------------------------------------------------------------------------------
// Templates

template <class T>
struct ArgReader<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> read(const nlohmann::json& value) {
    if (value.is_null()) return std::optional<T>{};
    auto inner = ArgReader<T>::read(value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

template <>
struct ArgReader<std::string> {
  static std::expected<std::string, std::string> read(const nlohmann::json& value);
};
template <>
struct ArgReader<bool> {
  static std::expected<bool, std::string> read(const nlohmann::json& value);
};
template <>
struct ArgReader<std::uint64_t> {
  static std::expected<std::uint64_t, std::string> read(const nlohmann::json& value);
};
template <>
struct ArgReader<std::int64_t> {
  static std::expected<std::int64_t, std::string> read(const nlohmann::json& value);
};
template <>
struct ArgReader<nlohmann::json> {
  static std::expected<nlohmann::json, std::string> read(const nlohmann::json& value) {
    return value;
  }
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
std::expected<T, std::string> Call::arg(std::string_view key) const {
  auto found = args_.find(key);
  if (found == args_.end()) {
    if constexpr (detail::IsOptional<T>::value) {
      return T{};
    } else {
      return std::unexpected(arg_error(command_, key, missing_key_message(key)));
    }
  }
  auto value = ArgReader<T>::read(*found);
  if (!value) return std::unexpected(arg_error(command_, key, value.error()));
  return std::move(*value);
}

}  // namespace kest_shell
