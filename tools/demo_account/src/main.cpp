// kest-demo-account: the demo deployment's account server. Prints its base URL as the first
// line of its output once it listens, and stops at SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "kest_demo_account/server.hpp"

namespace {

constexpr const char* USAGE =
    "usage: kest-demo-account --accounts FILE [--port N]\n"
    "Serves the account API on 127.0.0.1:N (0, the default, takes a free port) with the accounts\n"
    "kept in FILE, and prints its base URL.\n";

int usage(const std::string& problem) {
  std::fprintf(stderr, "kest-demo-account: %s\n%s", problem.c_str(), USAGE);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kest_demo_account::ServerConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (i + 1 >= argc) return usage("missing value after " + std::string(flag));
    const std::string_view value = argv[++i];
    if (flag == "--accounts") {
      config.accounts_file = std::string(value);
    } else if (flag == "--port") {
      const auto [end, ec] =
          std::from_chars(value.data(), value.data() + value.size(), config.port);
      if (ec != std::errc() || end != value.data() + value.size()) {
        return usage("--port takes a number from 0 to 65535");
      }
    } else {
      return usage("unknown option " + std::string(flag));
    }
  }
  if (config.accounts_file.empty()) return usage("--accounts is required");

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
