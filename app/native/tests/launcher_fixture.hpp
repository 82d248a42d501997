#pragma once
// A launcher for the command tests: its own roaming folder (settings, token), install folder,
// application state and dispatcher behind the shell's headless backend, called exactly as the
// page calls it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kest_launcher_core/http.hpp"
#include "kest_launcher_lib/config.hpp"
#include "kest_launcher_lib/dispatch.hpp"
#include "kest_launcher_lib/state.hpp"
#include "kest_platform/file.hpp"
#include "kest_shell/testing.hpp"
#include "support/keyring_session.hpp"
#include "support/roaming.hpp"
#include "support/scratch_dir.hpp"
#include "support/system.hpp"

namespace app_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using kest_launcher_lib::Config;
using kest_launcher_lib::LauncherState;
using kest_shell::Reply;

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(kest_platform::write_file(
      path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

inline std::string read_text(const std::filesystem::path& path) {
  auto bytes = kest_platform::read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

inline std::string reply_text(const Reply& reply) {
  return std::string(reply.ok ? "ok " : "error ") + reply.payload;
}

// The JSON result of a successful reply (a failed one fails the test and gives null).
inline Json result(const Reply& reply) {
  EXPECT_TRUE(reply.ok) << reply.payload;
  return reply.ok ? Json::parse(reply.payload) : Json();
}

inline std::shared_ptr<kest_launcher_core::HttpClient> test_http() {
  // Short time-outs: a test server that misbehaves fails fast.
  auto client = kest_launcher_core::HttpClient::create({2s, 10s, 8});
  if (!client) ADD_FAILURE() << client.error().display();
  return client ? *client : nullptr;
}

class Launcher {
 public:
  explicit Launcher(std::string api_url = "http://127.0.0.1:9/api",
                    std::string cdn_base = "http://127.0.0.1:9/cdn")
      : state_(std::make_shared<LauncherState>(
            token_path, test_http(),
            Config{std::move(api_url), std::move(cdn_base), install_dir})) {
    kest_shell::Builder builder;
    builder.manage(state_);
    builder.invoke_handler(&kest_launcher_lib::invoke_handler);
    app_ = std::make_unique<kest_shell::testing::HeadlessApp>(std::move(builder));
  }

  Reply call(std::string command, Json args = Json::object()) {
    return app_->call(std::move(command), std::move(args));
  }
  kest_shell::testing::HeadlessApp& app() { return *app_; }
  LauncherState& state() { return *state_; }

  void store_token(std::string_view token) { write_text(token_path, token); }

  kest_test::ScratchDir root{"kest-app"};
  // Settings are saved under the roaming folder of this launcher alone.
  kest_test::ScopedRoaming roaming{root / "roaming"};
  std::filesystem::path token_path = root / "roaming" / "kestrelune-launcher" / "refresh.token";
  std::filesystem::path install_dir = root / "install";
  std::filesystem::path logs_dir = install_dir / "logs";

 private:
  std::shared_ptr<LauncherState> state_;
  std::unique_ptr<kest_shell::testing::HeadlessApp> app_;
};

}  // namespace app_test
