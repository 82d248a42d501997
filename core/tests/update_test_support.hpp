#pragma once
// Shared pieces of the update engine's tests: a fake CDN that publishes builds, packs made of
// pseudo-random entries, a zstd-compressed game binary, and a recorder of progress values.

#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kespack/manifest.hpp"
#include "kest_launcher_core/http.hpp"
#include "kest_launcher_core/install.hpp"
#include "kest_launcher_core/progress.hpp"
#include "kest_launcher_core/update.hpp"
#include "kest_platform/file.hpp"
#include "support/fake_cdn.hpp"
#include "support/pack_builder.hpp"
#include "support/scratch_dir.hpp"

namespace update_test {

using namespace std::chrono_literals;
namespace core = kest_launcher_core;
namespace update = kest_launcher_core::update;
namespace install = kest_launcher_core::install;
using Bytes = std::vector<std::uint8_t>;
using kespack::manifest::Manifest;
using kest_test::BuiltPack;

inline Bytes read_bytes(const std::filesystem::path& path) {
  auto bytes = kest_platform::read_file(path);
  return bytes ? std::move(*bytes) : Bytes{};
}

inline void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  ASSERT_TRUE(kest_platform::write_file(path, bytes));
}

inline Bytes zstd_compress(std::span<const std::uint8_t> raw) {
  Bytes out(ZSTD_compressBound(raw.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  if (ZSTD_isError(n) != 0) ADD_FAILURE() << ZSTD_getErrorName(n);
  out.resize(n);
  return out;
}

// One entry of a test pack: `size` pseudo-random bytes chosen by `seed`, after `gap_before`
// zero bytes (gaps wider than the coalescing gap are never downloaded, so they stay zero in the
// rebuilt pack just as a publisher's zero padding would).
struct Spec {
  std::string path;
  std::size_t size = 0;
  std::uint32_t seed = 0;
  std::uint64_t gap_before = 0;
};

inline BuiltPack make_pack(const std::string& build, const std::vector<Spec>& specs) {
  kest_test::PackBuilder builder;
  builder.build_name(build).pack_key("packs/" + build + ".kesp");
  for (const Spec& spec : specs) {
    if (spec.gap_before > 0) builder.gap(spec.gap_before, 0);
    builder.add(spec.path, kest_test::pattern_bytes(spec.size, spec.seed));
  }
  return builder.build();
}

// A game binary: raw executable bytes and their zstd form.
struct Binary {
  Bytes raw;
  Bytes stored;
  kespack::manifest::BinaryInfo info;
};

inline Binary make_binary(const std::string& key, std::size_t size = 300 * 1024,
                          std::uint32_t seed = 99) {
  Binary b;
  b.raw = kest_test::pattern_bytes(size, seed);
  // Some repetition so that zstd has something to do.
  for (std::size_t i = 0; i < b.raw.size(); i += 4096) b.raw[i] = 0;
  b.stored = zstd_compress(b.raw);
  b.info = kest_test::binary_info(key, b.stored, b.raw, "kestrelune.exe");
  return b;
}

// A fake CDN with an HTTP client of its own (short time-outs so failures stay quick).
struct Server {
  kest_test::FakeCdn cdn;
  core::SharedHttp http = [] {
    auto client = core::HttpClient::create({2s, 10s, 8});
    if (!client) ADD_FAILURE() << client.error().display();
    return client ? *client : nullptr;
  }();

  core::Endpoint endpoint() const { return core::Endpoint(cdn.base_url(), http); }

  // Puts the pack object, the manifest as "manifests/{build}.json" and "latest.json" naming it
  // (with `latest_build`, the manifest's build when empty).
  void publish(std::span<const std::uint8_t> pack_bytes, const Manifest& manifest,
               std::string latest_build = {}) {
    cdn.put(manifest.pack.key, Bytes(pack_bytes.begin(), pack_bytes.end()));
    const std::string name = "manifests/" + manifest.build + ".json";
    cdn.put(name, kespack::manifest::write_manifest_compact(manifest));
    if (latest_build.empty()) latest_build = manifest.build;
    cdn.put("latest.json", R"({"build":")" + latest_build + R"(","manifest":")" + name + R"("})");
  }
  void publish(const BuiltPack& pack, std::string latest_build = {}) {
    publish(pack.bytes, pack.manifest, std::move(latest_build));
  }
  void publish_with_binary(const BuiltPack& pack, const Binary& binary,
                           std::string latest_build = {}) {
    Manifest m = pack.manifest;
    m.binaries[std::string(update::PLATFORM_KEY)] = binary.info;
    cdn.put(binary.info.key, binary.stored);
    publish(pack.bytes, m, std::move(latest_build));
  }
};

// Collects every progress value it sees, in order, until stopped.
class Recorder {
 public:
  explicit Recorder(update::ProgressReceiver receiver) : receiver_(std::move(receiver)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (receiver_.changed(stop)) {
        {
          const std::lock_guard lock(mutex_);
          values_.push_back(receiver_.borrow());
        }
        seen_.notify_all();
      }
    });
  }
  // Blocks until `done(values)` holds for the values recorded so far; false after a minute.
  template <class Done>
  bool wait_until(Done done) {
    std::unique_lock lock(mutex_);
    return seen_.wait_for(lock, std::chrono::minutes(1), [&] { return done(values_); });
  }
  // Stops recording and gives the values, the channel's last one included.
  std::vector<core::Progress> finish() {
    thread_.request_stop();
    thread_.join();
    if (receiver_.has_changed()) values_.push_back(receiver_.borrow_and_update());
    return values_;
  }
  // The states in order with repeats collapsed.
  static std::vector<std::string> states(const std::vector<core::Progress>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) {
      const std::string state(core::progress_state(v));
      if (out.empty() || out.back() != state) out.push_back(state);
    }
    return out;
  }

 private:
  update::ProgressReceiver receiver_;
  std::mutex mutex_;
  std::condition_variable seen_;
  std::vector<core::Progress> values_;
  std::jthread thread_;
};

// An install folder and a context on the server.
struct Install {
  kest_test::ScratchDir root{"kest-update"};
  std::filesystem::path dir = root / "install dir";

  std::pair<update::UpdateContext, update::ProgressReceiver> context(const Server& server) const {
    return update::UpdateContext::create(server.endpoint(), dir);
  }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return dir / p; }
};

// Publishes `pack` and installs it with a full update run: the build a test updates from. Use
// under ASSERT_NO_FATAL_FAILURE.
inline void install_build(Server& server, const Install& inst, const BuiltPack& pack) {
  server.publish(pack);
  auto [ctx, rx] = inst.context(server);
  auto result = update::run(ctx);
  ASSERT_TRUE(result) << "installing build " << pack.manifest.build << ": "
                      << result.error().display();
}

// "bytes=first-last" of a range.
inline std::string range_header(std::uint64_t start, std::uint64_t len) {
  return "bytes=" + std::to_string(start) + "-" + std::to_string(start + len - 1);
}

// Whether `seen` lists some of `order`'s items, each at most once, in that order (a watch channel
// may skip values but never reorders them).
inline bool in_order(const std::vector<std::string>& seen, const std::vector<std::string>& order) {
  std::size_t at = 0;
  for (const auto& s : seen) {
    while (at < order.size() && order[at] != s) ++at;
    if (at == order.size()) return false;
    ++at;
  }
  return true;
}

// Looks at `done()` until it holds, for what gives no signal of its own (a file another
// process writes, a counter); false after the hang guard.
template <class Done>
bool poll_until(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace update_test
