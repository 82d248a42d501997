// The account commands: sign in, register and sign out. The token file is the only sign-in
// state; every answer is a fresh status.

#include "command_bodies.hpp"
#include "kest_launcher_core/api.hpp"
#include "kest_launcher_core/fileio.hpp"
#include "kest_launcher_core/token.hpp"
#include "kest_platform/try.hpp"

namespace kest_launcher_lib::commands {

namespace api = kest_launcher_core::api;

namespace {

std::unexpected<std::string> failure(const kest_launcher_core::CoreError& error) {
  return std::unexpected(error.display());
}

// Logs in and keeps the reply's refresh token; the reply's other fields are not used.
Answer<void> sign_in(const LauncherState& state, const kest_launcher_core::Endpoint& endpoint,
                     const std::string& ident, const std::string& password) {
  auto reply = api::login(endpoint, ident, password);
  if (!reply) return failure(reply.error());
  if (auto saved =
          kest_launcher_core::save_refresh_token(state.refresh_token_path, reply->refresh_token);
      !saved) {
    return failure(saved.error());
  }
  return {};
}

}  // namespace

Answer<Status> login(LauncherState& state, const std::string& ident, const std::string& password) {
  KEST_TRY(sign_in(state, state.api(), ident, password));
  return current_status(state);
}

Answer<Status> register_account(LauncherState& state, const std::string& email,
                                const std::string& username, const std::string& password) {
  const auto endpoint = state.api();
  if (auto created = api::register_account(endpoint, email, username, password); !created) {
    return failure(created.error());
  }
  // The new account signs in by its user name, never by its e-mail address.
  KEST_TRY(sign_in(state, endpoint, username, password));
  return current_status(state);
}

Answer<Status> logout(LauncherState& state) {
  if (auto token = kest_launcher_core::load_refresh_token(state.refresh_token_path)) {
    // The server's answer changes nothing here: the token is forgotten either way.
    (void)api::logout(state.api(), *token);
  }
  if (auto removed = kest_launcher_core::fileio::remove_if_exists(state.refresh_token_path);
      !removed) {
    return failure(removed.error());
  }
  return current_status(state);
}

}  // namespace kest_launcher_lib::commands
