// kest-demo-account: the demo deployment's account server. Prints its base URL as the first
// line of its output once it listens, and stops at SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kest_demo_account/server.hpp"
#include "kest_tools/options.hpp"

namespace {

constexpr const char* USAGE =
    "usage: kest-demo-account --accounts FILE [--port N]\n"
    "Serves the account API on 127.0.0.1:N (0, the default, takes a free port) with the accounts\n"
    "kept in FILE, and prints its base URL.\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const kest_tools::Usage usage{"kest-demo-account", USAGE};
  kest_demo_account::ServerConfig config;
  const auto take = [&](std::string_view flag,
                        const std::string& value) -> std::expected<bool, std::string> {
    if (flag == "--accounts") {
      config.accounts_file = value;
    } else if (flag == "--port") {
      const auto port = kest_tools::whole_number<std::uint16_t>(value);
      if (!port) return std::unexpected("--port takes a number from 0 to 65535");
      config.port = *port;
    } else {
      return false;
    }
    return true;
  };
  if (const auto exit_code = kest_tools::read_options(usage, args, take)) return *exit_code;
  if (config.accounts_file.empty()) return usage.refuse("--accounts is required");

  // The signals are taken by sigwait below; blocked before any thread starts, so no server
  // thread receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = kest_demo_account::AccountServer::start(config);
  if (!server) {
    std::fprintf(stderr, "kest-demo-account: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->base_url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  server->reset();
  return 0;
}
