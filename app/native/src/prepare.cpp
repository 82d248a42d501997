/*
 * Builds the shell's builder in a fixed order. Settings load first because logging needs their
 * install folder, then logging starts. Last, the launcher state (token path, shared HTTP client,
 * settings) and the command handler are registered.
 */
#include "kest_launcher_lib/prepare.hpp"

#include <memory>

#include "kest_launcher_core/http.hpp"
#include "kest_launcher_core/token.hpp"
#include "kest_launcher_lib/config.hpp"
#include "kest_launcher_lib/dispatch.hpp"
#include "kest_launcher_lib/logging.hpp"
#include "kest_launcher_lib/state.hpp"

namespace kest_launcher_lib {

kest_shell::Builder prepare() {
  Config config = load_config();
  logging::init_logging(config.install_dir);
  kest_shell::Builder builder;
  auto token_path = kest_launcher_core::refresh_token_path();
  auto http = kest_launcher_core::shared_http_client();
  builder.manage(
      std::make_shared<LauncherState>(std::move(token_path), std::move(http), std::move(config)));
  builder.invoke_handler(&invoke_handler);
  return builder;
}

}  // namespace kest_launcher_lib
