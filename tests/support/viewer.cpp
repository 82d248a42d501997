#include "support/viewer.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include "kest_platform/bytes.hpp"
#include "kest_platform/file.hpp"
#include "support/system.hpp"

namespace kest_test {

namespace {

// The file the stand-in writes its argument into (through a temporary name and a rename, so the
// file appears whole).
constexpr const char* SEEN_VAR = "KEST_VIEWER_SEEN";

}  // namespace

// dir_ is declared before seen_, so the folder exists before its path is put into the environment.
ViewerStandIn::ViewerStandIn() : seen_(SEEN_VAR, (dir_ / "seen").string()) {
  if constexpr (!ON_WINDOWS) {
    const auto bin = dir_ / "bin";
    std::filesystem::create_directory(bin);
    const std::string script =
        "#!/bin/sh\nprintf '%s' \"$1\" > \"$KEST_VIEWER_SEEN.tmp\"\n"
        "/bin/mv \"$KEST_VIEWER_SEEN.tmp\" \"$KEST_VIEWER_SEEN\"\n";
    KEST_CHECK(kest_platform::write_file(bin / "xdg-open", kest_platform::as_bytes(script)),
               "viewer stand-in: the script cannot be written");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // PATH now names only this folder, which is why the script calls mv by its full path.
    path_.emplace("PATH", bin.string());
  }
}

std::optional<std::string> ViewerStandIn::argument() const {
  const auto seen = dir_ / "seen";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!std::filesystem::exists(seen)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto bytes = kest_platform::read_file(seen);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace kest_test
