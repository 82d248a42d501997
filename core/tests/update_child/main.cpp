// Runs one update of an install folder from a CDN base URL: update_child CDN_BASE INSTALL_DIR.
// The resume tests kill it mid-download. Exit code 0 on success (the build is printed), 1 on an
// update failure (its text is printed), 2 on bad arguments.
#include <cstdio>

#include "kest_launcher_core/http.hpp"
#include "kest_launcher_core/progress.hpp"
#include "kest_launcher_core/update.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: update_child CDN_BASE INSTALL_DIR\n");
    return 2;
  }
  auto http = kest_launcher_core::shared_http_client();
  auto [ctx, rx] = kest_launcher_core::update::UpdateContext::create(
      kest_launcher_core::Endpoint(argv[1], http), argv[2]);
  auto result = kest_launcher_core::update::run(ctx);
  if (!result) {
    std::printf("failed: %s\n", result.error().display().c_str());
    return 1;
  }
  std::printf("ready: %s\n", result->c_str());
  return 0;
}
