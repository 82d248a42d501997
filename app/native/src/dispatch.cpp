// The dispatcher, the frame every command runs in, `Status` and `current_status`.

#include "kest_launcher_lib/dispatch.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_bodies.hpp"
#include "kespack/json.hpp"
#include "kespack/text.hpp"
#include "kest_launcher_core/api.hpp"
#include "kest_launcher_core/install.hpp"
#include "kest_launcher_core/task.hpp"
#include "kest_launcher_core/token.hpp"
#include "kest_platform/fatal.hpp"

namespace kest_launcher_lib {

std::expected<std::string, std::string> status_json(const Status& status) {
  auto text = kespack::json::try_write_compact(status);
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

Status current_status(const LauncherState& state) {
  Status status;
  status.config = state.config_clone();
  if (auto token = kest_launcher_core::load_refresh_token(state.refresh_token_path)) {
    // A failed profile request only means "not signed in"; it is not reported.
    if (auto profile = kest_launcher_core::api::profile(state.api(), *token)) {
      status.username = std::move(profile->username);
    }
  }
  if (auto record = kest_launcher_core::install::load_state(status.config.install_dir)) {
    status.installed_build = std::move(record->build);
  }
  status.updating = state.updating.load();
  status.game_running = state.game_running.load();
  status.logged_in = status.username.has_value();
  return status;
}

namespace {

// A JSON string of a text; invalid UTF-8 becomes U+FFFD.
std::string json_string(std::string_view text) {
  return kespack::json::write_compact(kespack::text::utf8_lossy(text));
}

}  // namespace

// The record writer's numbers are unsigned, and an exit code may be negative (a Windows exception
// code): the object is put together here, its text through the writer.
std::string game_exit_json(const GameExit& exit) {
  const std::string log = json_string(exit.log);
  return fmt::format("{{\"code\":{},\"log\":{},\"secs\":{}}}",
                     exit.code ? std::to_string(*exit.code) : std::string("null"), log, exit.secs);
}

namespace {

using kest_shell::Call;

// The JSON text of each kind of command result.
std::expected<std::string, std::string> result_json(const Status& status) {
  return status_json(status);
}
std::expected<std::string, std::string> result_json(
    const kest_launcher_core::update::UpdateCheck& check) {
  return kest_launcher_core::update::update_check_json(check);
}
std::expected<std::string, std::string> result_json(
    const std::vector<kest_launcher_core::logs::LogFile>& files) {
  return kest_launcher_core::logs::to_json(files);
}
std::expected<std::string, std::string> result_json(const std::string& text) {
  return json_string(text);
}

// Every failure text leaves as UTF-8, invalid sequences as U+FFFD: a text that quotes what a
// server or a file sent may hold any bytes, and the page can be given only UTF-8.
void reject(Call& call, std::string_view text) {
  call.reject(kespack::text::utf8_lossy(text));
}

template <class T>
void answer_value(Call& call, const T& value) {
  auto json = result_json(value);
  if (json) {
    call.resolve(std::move(*json));
  } else {
    reject(call, json.error());
  }
}

template <class T>
void answer(Call& call, const commands::Answer<T>& result) {
  if (!result) {
    reject(call, result.error());
  } else if constexpr (std::is_void_v<T>) {
    call.resolve("null");
  } else {
    answer_value(call, *result);
  }
}

LauncherState& state_of(const Call& call) {
  auto state = call.app().state<LauncherState>();
  // Registered at start-up, before the first call can arrive.
  KEST_CHECK(state, "the launcher state is not registered");
  // The store keeps the value for the application's whole life.
  return *state;
}

// Each runner decodes the command's arguments in order (the first failure is the answer) and
// then runs its body.
#define KEST_ARG(type, var, key)  \
  auto var = call.arg<type>(key); \
  if (!var) return reject(call, var.error());

void run_login(Call& call) {
  auto& state = state_of(call);
  KEST_ARG(std::string, ident, "ident")
  KEST_ARG(std::string, password, "password")
  answer(call, commands::login(state, *ident, *password));
}

void run_register(Call& call) {
  auto& state = state_of(call);
  KEST_ARG(std::string, email, "email")
  KEST_ARG(std::string, username, "username")
  KEST_ARG(std::string, password, "password")
  answer(call, commands::register_account(state, *email, *username, *password));
}

void run_logout(Call& call) {
  answer(call, commands::logout(state_of(call)));
}

void run_status(Call& call) {
  answer_value(call, current_status(state_of(call)));
}

void run_check_update(Call& call) {
  answer(call, commands::check_update(state_of(call)));
}

void run_start_update(Call& call) {
  auto& state = state_of(call);
  answer(call, commands::start_update(call.app(), state));
}

void run_launch_game(Call& call) {
  auto& state = state_of(call);
  answer(call, commands::launch_game(call.app(), state));
}

void run_list_logs(Call& call) {
  answer_value(call, commands::list_logs(state_of(call)));
}

void run_read_log(Call& call) {
  auto& state = state_of(call);
  KEST_ARG(std::string, name, "name")
  KEST_ARG(std::optional<std::uint64_t>, max_bytes, "maxBytes")
  answer(call, commands::read_log(state, *name, *max_bytes));
}

void run_clear_logs(Call& call) {
  answer_value(call, commands::clear_logs(state_of(call)));
}

void run_logs_dir(Call& call) {
  answer_value(call, commands::logs_dir(state_of(call)));
}

void run_open_logs_dir(Call& call) {
  answer(call, commands::open_logs_dir(state_of(call)));
}

void run_save_settings(Call& call) {
  auto& state = state_of(call);
  KEST_ARG(Config, config, "config")
  answer(call, commands::save_settings(state, std::move(*config)));
}

#undef KEST_ARG

struct Command {
  std::string_view name;
  void (*run)(Call&);
};

constexpr std::array<Command, 13> COMMANDS{{
    {"login", &run_login},
    {"register", &run_register},
    {"logout", &run_logout},
    {"status", &run_status},
    {"check_update", &run_check_update},
    {"start_update", &run_start_update},
    {"launch_game", &run_launch_game},
    {"list_logs", &run_list_logs},
    {"read_log", &run_read_log},
    {"clear_logs", &run_clear_logs},
    {"logs_dir", &run_logs_dir},
    {"open_logs_dir", &run_open_logs_dir},
    {"save_settings", &run_save_settings},
}};

}  // namespace

bool invoke_handler(kest_shell::Call& call) {
  const std::string_view name = call.command();
  for (const auto& command : COMMANDS) {
    if (command.name != name) continue;  // length and every byte
    kest_launcher_core::task::spawn_detached(
        [run = command.run, owned = std::move(call)]() mutable {
          // Whatever a command throws is its failure like any other: a core error as the answer.
          try {
            run(owned);
          } catch (...) {
            if (!owned.answered()) {
              reject(owned, kest_launcher_core::CoreError::install(
                                kest_launcher_core::task::describe_current_exception())
                                .display());
            }
          }
        });
    return true;
  }
  return false;
}

}  // namespace kest_launcher_lib
