// One page call: its arguments, their decoding, and its single answer.

#include <limits>

#include "kest_platform/fatal.hpp"
#include "kest_shell/shell.hpp"

namespace kest_shell {

namespace {

// Builds the tail of a type error from the value's JSON type name: a number gives "found number",
// so a string reader reports "expected a string, found number".
std::string found(const nlohmann::json& value) {
  return std::string("found ") + value.type_name();
}

}  // namespace

// Arguments that are not an object are replaced by an empty object, so every argument lookup sees
// an object: args of [1, 2] read as {} and each required key is then missing.
Call::Call(std::shared_ptr<App> app, std::string command, nlohmann::json args,
           std::string window_label, Responder responder)
    : app_(std::move(app)),
      command_(std::move(command)),
      args_(args.is_object() ? std::move(args) : nlohmann::json::object()),
      window_label_(std::move(window_label)),
      responder_(std::move(responder)) {
  // A call without a responder could never be answered, so this ends the process instead of
  // creating one.
  KEST_CHECK(responder_, "a call of " + command_ + " was made without a responder");
}

// The responder is exchanged for null so that the moved-from call counts as answered and its
// destructor rejects nothing.
Call::Call(Call&& other) noexcept
    : app_(std::move(other.app_)),
      command_(std::move(other.command_)),
      args_(std::move(other.args_)),
      window_label_(std::move(other.window_label_)),
      responder_(std::exchange(other.responder_, nullptr)) {}

Call& Call::operator=(Call&& other) noexcept {
  if (this != &other) {
    // A still unanswered call that is overwritten is rejected first, so its page is not left
    // waiting.
    if (responder_) reject("command " + command_ + " ended without an answer");
    app_ = std::move(other.app_);
    command_ = std::move(other.command_);
    args_ = std::move(other.args_);
    window_label_ = std::move(other.window_label_);
    responder_ = std::exchange(other.responder_, nullptr);
  }
  return *this;
}

Call::~Call() {
  // Every call is answered exactly once: one dropped unanswered is rejected with this text.
  if (responder_) reject("command " + command_ + " ended without an answer");
}

AppHandle Call::app() const {
  return AppHandle(app_);
}

void Call::answer(Reply reply) {
  // A second answer is a broken invariant and ends the process.
  KEST_CHECK(responder_, "command " + command_ + " was answered twice");
  // The responder is cleared before it runs, so that answered() holds inside it.
  Responder responder = std::exchange(responder_, nullptr);
  responder(std::move(reply));
}

void Call::resolve(std::string json_text) {
  answer(Reply{true, std::move(json_text)});
}

void Call::reject(std::string text) {
  answer(Reply{false, std::move(text)});
}

void Call::resolve_json(const nlohmann::json& value) {
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8; that becomes a rejection through
    // reject_result, not an exception.
    text = value.dump();
  } catch (const nlohmann::json::exception& error) {
    reject_result(error.what());
    return;
  }
  resolve(std::move(text));
}

void Call::reject_result(std::string_view message) {
  reject("invalid result of command `" + command_ + "`: " + std::string(message));
}

std::string Call::arg_error(std::string_view command, std::string_view key,
                            std::string_view message) {
  // For example key "direction" of command "c" with "unknown" gives "invalid argument `direction`
  // of command `c`: unknown".
  return "invalid argument `" + std::string(key) + "` of command `" + std::string(command) +
         "`: " + std::string(message);
}

std::string Call::missing_key_message(std::string_view key) {
  return "missing required key " + std::string(key);
}

std::expected<std::string, std::string> ArgReader<std::string>::read(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected("expected a string, " + found(value));
  return value.get<std::string>();
}

std::expected<bool, std::string> ArgReader<bool>::read(const nlohmann::json& value) {
  if (!value.is_boolean()) return std::unexpected("expected a boolean, " + found(value));
  return value.get<bool>();
}

std::expected<std::uint64_t, std::string> ArgReader<std::uint64_t>::read(
    const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Parsed text gives unsigned numbers for every non-negative integer; values built in code may
  // hold them as signed.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  // A negative or fractional number shows its value: -1 gives "expected a non-negative integer,
  // found -1", while "5" as a string gives "…, found string".
  if (value.is_number()) {
    return std::unexpected("expected a non-negative integer, found " + value.dump());
  }
  return std::unexpected("expected a non-negative integer, " + found(value));
}

std::expected<std::int64_t, std::string> ArgReader<std::int64_t>::read(
    const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    // Unsigned values above the int64 maximum are refused: 9223372036854775808 gives "integer
    // 9223372036854775808 is out of range".
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected("integer " + value.dump() + " is out of range");
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // A float is refused even when whole: 2.0 gives "expected an integer, found 2.0".
  if (value.is_number_float()) return std::unexpected("expected an integer, found " + value.dump());
  return std::unexpected("expected an integer, " + found(value));
}

}  // namespace kest_shell
