// The update commands through the page's bridge: the "update://progress" events of real
// installs from nginx, the refusals of start_update, and what a failure leaves on disk (fake
// CDN).

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kest_launcher_core/testing.hpp"
#include "launcher_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/nginx.hpp"
#include "update_test_support.hpp"

using namespace app_test;
using update_test::Binary;
using update_test::make_binary;
using update_test::make_pack;

namespace {

constexpr std::string_view PROGRESS = "update://progress";

// The order in which an update's states may follow each other.
int rank(const std::string& state) {
  static const std::vector<std::string> order = {"idle",        "checking",  "up_to_date",
                                                 "downloading", "verifying", "fetching_binary",
                                                 "installing",  "ready"};
  if (state == "failed") return static_cast<int>(order.size()) - 1;
  const auto found = std::find(order.begin(), order.end(), state);
  return found == order.end() ? -1 : static_cast<int>(found - order.begin());
}

std::vector<Json> progress_events(Launcher& launcher) {
  std::vector<Json> out;
  for (const auto& e : launcher.app().events()) {
    if (e.name == PROGRESS) out.push_back(Json::parse(e.payload));
  }
  return out;
}

std::vector<std::string> states(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["state"].get<std::string>());
  return out;
}

// Waits until the update task has cleared `updating`.
bool wait_until_done(Launcher& launcher) {
  for (int i = 0; i < 1200; ++i) {
    if (!launcher.state().updating.load()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Runs one update to its end and checks the guarantees every run keeps: the events are in
// phase order, exactly one final value arrives and it is the last event, and it had been
// emitted by the time `updating` was cleared.
std::vector<Json> run_update(Launcher& launcher) {
  launcher.app().clear_events();
  const Reply started = launcher.call("start_update");
  EXPECT_EQ(reply_text(started), "ok null");
  EXPECT_TRUE(wait_until_done(launcher));
  const auto events = progress_events(launcher);  // no waiting: all must be there already
  const auto seen = states(events);
  EXPECT_FALSE(seen.empty());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_GE(rank(seen[i]), 0) << seen[i];
    if (i > 0) {
      EXPECT_LE(rank(seen[i - 1]), rank(seen[i])) << ::testing::PrintToString(seen);
    }
    const bool final = seen[i] == "ready" || seen[i] == "failed";
    EXPECT_EQ(final, i + 1 == seen.size()) << ::testing::PrintToString(seen);
  }
  EXPECT_EQ(launcher.call("status").payload.find("\"updating\":true"), std::string::npos);
  return events;
}

// A build published on a real nginx: pack object, manifest, "latest.json" and the binary.
struct Published {
  kest_test::ScratchDir root{"kest-app-cdn"};
  std::unique_ptr<kest_test::Nginx> nginx;
  kest_test::BuiltPack pack = make_pack("b1", {{"assets/a.txt", 70000, 1},
                                               {"assets/sub/b.bin", 300000, 2, 200000},
                                               {"cef/windows-x86_64/lib.dll", 5000, 3}});
  Binary binary = make_binary("bin/b1.exe.zst");  // folders "packs" and "bin"

  Published() {
    auto manifest = pack.manifest;
    manifest.binaries["windows-x86_64"] = binary.info;
    for (const auto& folder : {"packs", "bin"}) std::filesystem::create_directories(root / folder);
    update_test::write_bytes(root / manifest.pack.key, pack.bytes);
    update_test::write_bytes(root / binary.info.key, binary.stored);
    write_text(root / "manifests/b1.json", kespack::manifest::write_manifest_compact(manifest));
    write_text(root / "latest.json", R"({"build":"b1","manifest":"manifests/b1.json"})");
    auto started = kest_test::Nginx::start(root.path());
    if (!started) ADD_FAILURE() << started.error();
    nginx = std::move(*started);
  }
};

}  // namespace

TEST(Update, InstallFromNginxThenAlreadyCurrent) {
  Published cdn;
  Launcher launcher("http://127.0.0.1:9/api", cdn.nginx->base_url() + "/");

  const auto first = run_update(launcher);
  const auto seen = states(first);
  // The forwarder sends what the channel holds when it looks, so any value before the last may
  // be skipped (run_update checks their order); a first install is never up to date.
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "up_to_date"), seen.end())
      << ::testing::PrintToString(seen);
  EXPECT_EQ(first.back(), Json({{"state", "ready"}, {"build", "b1"}}));
  EXPECT_EQ(update_test::read_bytes(launcher.install_dir / "game.kesp"), cdn.pack.bytes);
  EXPECT_TRUE(std::filesystem::exists(launcher.install_dir / "kestrelune.exe"));
  EXPECT_TRUE(std::filesystem::exists(launcher.install_dir / "assets/sub/b.bin"));
  EXPECT_TRUE(std::filesystem::exists(launcher.install_dir / "lib.dll"));
  EXPECT_FALSE(std::filesystem::exists(launcher.install_dir / "partial.json"));
  EXPECT_EQ(result(launcher.call("status"))["installed_build"], "b1");

  // The same build again: nothing is fetched, `up_to_date` (unless skipped) and then `ready`.
  const auto second = states(run_update(launcher));
  EXPECT_EQ(second.back(), "ready");
  for (const auto& s : second) {
    EXPECT_TRUE(s == "idle" || s == "checking" || s == "up_to_date" || s == "ready") << s;
  }

  const Json check = result(launcher.call("check_update"));
  EXPECT_EQ(check, Json({{"installed", "b1"},
                         {"latest", "b1"},
                         {"fetch_entries", 0},
                         {"fetch_bytes", 0},
                         {"reuse_entries", 3},
                         {"reuse_bytes", 375000},
                         {"range_requests", 0}}));
}

TEST(Update, OnlyOneUpdateAtATime) {
  Published cdn;
  Launcher launcher("http://127.0.0.1:9/api", cdn.nginx->base_url());
  auto a = launcher.app().invoke("start_update");
  auto b = launcher.app().invoke("start_update");
  std::vector<std::string> answers = {reply_text(a.get()), reply_text(b.get())};
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"error an update is already running", "ok null"}));
  ASSERT_TRUE(wait_until_done(launcher));
  EXPECT_EQ(states(progress_events(launcher)).back(), "ready");
  // Exactly one update ran.
  const auto events = states(progress_events(launcher));
  EXPECT_EQ(std::count(events.begin(), events.end(), "ready"), 1);
}

TEST(Update, RefusedWhileTheGameRuns) {
  Launcher launcher;
  launcher.state().game_running = true;
  EXPECT_EQ(reply_text(launcher.call("start_update")), "error close the game before updating");
  EXPECT_FALSE(launcher.state().updating.load());
  // Both at once: the game's text wins and the running update's flag stays.
  launcher.state().updating = true;
  EXPECT_EQ(reply_text(launcher.call("start_update")), "error close the game before updating");
  EXPECT_TRUE(launcher.state().updating.load());
  launcher.state().game_running = false;
  EXPECT_EQ(reply_text(launcher.call("start_update")), "error an update is already running");
  EXPECT_TRUE(launcher.app().events().empty());
}

TEST(Update, VerificationFailureDiscardsThePartialDownload) {
  update_test::Server server;
  auto pack = make_pack("b2", {{"assets/a.bin", 50000, 4}, {"assets/b.bin", 50000, 5}});
  auto served = pack.bytes;
  served[64 + 10] ^= 0xFF;  // the CDN's bytes are not the manifest's
  server.publish(served, pack.manifest);
  Launcher launcher("http://127.0.0.1:9/api", server.cdn.base_url());
  kest_test::LogCapture logs;

  ASSERT_EQ(reply_text(launcher.call("start_update")), "ok null");
  const auto failed =
      launcher.app().wait_for_event(PROGRESS, [](const Json& p) { return p["state"] == "failed"; });
  ASSERT_TRUE(failed);
  // Gone by the time the page hears of the failure.
  EXPECT_FALSE(std::filesystem::exists(launcher.install_dir / "game.kesp.partial"));
  EXPECT_FALSE(std::filesystem::exists(launcher.install_dir / "partial.json"));
  const std::string error = Json::parse(failed->payload)["error"];
  EXPECT_TRUE(error.starts_with("verification failed: ")) << error;
  ASSERT_TRUE(wait_until_done(launcher));
  EXPECT_EQ(logs.messages(spdlog::level::err, "kest_launcher_lib"),
            std::vector<std::string>{"update failed: " + error});
}

TEST(Update, NetworkFailureKeepsThePartialDownload) {
  update_test::Server server;
  auto pack = make_pack("b3", {{"assets/a.bin", 50000, 6}});
  server.publish(pack);
  server.cdn.set_fault(pack.manifest.pack.key, kest_test::CdnFault{}.answer(500));
  Launcher launcher("http://127.0.0.1:9/api", server.cdn.base_url());

  ASSERT_EQ(reply_text(launcher.call("start_update")), "ok null");
  const auto failed =
      launcher.app().wait_for_event(PROGRESS, [](const Json& p) { return p["state"] == "failed"; });
  ASSERT_TRUE(failed);
  const std::string error = Json::parse(failed->payload)["error"];
  EXPECT_TRUE(error.starts_with("network: ")) << error;
  EXPECT_TRUE(std::filesystem::exists(launcher.install_dir / "game.kesp.partial"));
  EXPECT_TRUE(std::filesystem::exists(launcher.install_dir / "partial.json"));
  ASSERT_TRUE(wait_until_done(launcher));
  EXPECT_TRUE(std::filesystem::exists(launcher.install_dir / "partial.json"));
}

TEST(Update, CheckDuringAnUpdateLeavesItsEventsAlone) {
  update_test::Server server;
  auto pack = make_pack("b4", {{"assets/a.bin", 400000, 7}});
  server.publish_with_binary(pack, make_binary("bin/b4.exe.zst"));
  // The pack download stops half-way for a second of the test clock, which moves on only once the
  // check has been made: the update runs all the while.
  server.cdn.set_fault(pack.manifest.pack.key,
                       kest_test::CdnFault{}.in_chunks(200 * 1000).stall(1s));
  Launcher launcher("http://127.0.0.1:9/api", server.cdn.base_url());
  kest_launcher_core::testing::ManualClock clock;
  const auto t0 = clock.now();

  ASSERT_EQ(reply_text(launcher.call("start_update")), "ok null");
  ASSERT_TRUE(launcher.app().wait_for_event(
      PROGRESS, [](const Json& p) { return p["state"] == "downloading"; }));
  const Json check = result(launcher.call("check_update"));
  EXPECT_EQ(check["installed"], Json());
  EXPECT_EQ(check["latest"], "b4");
  EXPECT_EQ(check["fetch_entries"], 1);
  EXPECT_EQ(check["range_requests"], 1);
  EXPECT_TRUE(launcher.state().updating.load());

  EXPECT_TRUE(clock.wait_for_waiter(t0 + 1s)) << "the pack's pause";
  clock.advance(1s);
  ASSERT_TRUE(wait_until_done(launcher));
  const auto seen = states(progress_events(launcher));
  // The check's own `checking` never reached the page: no step back after the download began.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LE(rank(seen[i - 1]), rank(seen[i])) << ::testing::PrintToString(seen);
  }
  EXPECT_EQ(seen.back(), "ready");
}
