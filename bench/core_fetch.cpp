// Whole-process comparisons of the core's two throughput paths:
//   1. a ranged download of one large object from nginx on loopback through
//      remote::fetch_range, 8 MiB ranges taken in order by six workers (as the update engine
//      does), against `curl -s -o FILE` of the same object and against six curls in parallel,
//      each taking a sixth of the object by range to /dev/null (what the server can deliver
//      to six clients, with no file written);
//   2. fileio::hash_file of the same object against `b3sum --no-mmap --num-threads 1`.
//
// Usage: core_bench [--dir DIR] [--size-mib N] [--runs N] [--only fetch|hash] [--url BASE]
// DIR (default /tmp/kest-core-bench) keeps the object between runs in DIR/root; the downloads
// are written beside it and removed at the end. The download is served by the test fixture's
// nginx (one worker) or, with --url, by a server already serving DIR/root at BASE
// (bench_nginx.sh starts one with a worker per core).

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kest_launcher_core/fileio.hpp"
#include "kest_launcher_core/http.hpp"
#include "kest_platform/file.hpp"
#include "remote.hpp"
#include "support/nginx.hpp"
#include "support/pack_builder.hpp"

namespace {

namespace core = kest_launcher_core;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t RANGE = 8 * MIB;
constexpr unsigned WORKERS = 6;
constexpr const char* OBJECT = "game.kesp";

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "core_bench: {}\n", what);
  std::exit(1);
}

double seconds_since(Clock::time_point began) {
  return std::chrono::duration<double>(Clock::now() - began).count();
}

double gb_per_s(std::uint64_t bytes, double secs) {
  return static_cast<double>(bytes) / secs / 1e9;
}

// The object, made once from a repeatable pattern and kept for later runs.
void ensure_object(const std::filesystem::path& path, std::uint64_t size) {
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == size && !ec) return;
  fmt::print("writing a {} MiB object to {}\n", size / MIB, path.string());
  auto file = kest_platform::File::create(path);
  if (!file) die("cannot create the object: " + file.error().message());
  std::vector<std::vector<std::uint8_t>> blocks;
  for (std::uint32_t seed = 1; seed <= 7; ++seed) {
    blocks.push_back(kest_test::pattern_bytes(RANGE, seed));
  }
  for (std::uint64_t at = 0, i = 0; at < size; at += RANGE, ++i) {
    const auto& block = blocks[i % blocks.size()];
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(RANGE, size - at));
    if (!core::fileio::write_all_at(*file, std::span(block).first(n), at)) die("write failed");
  }
}

kest_platform::Digest hash_of(const std::filesystem::path& path) {
  auto file = kest_platform::File::open_read(path);
  if (!file) die("cannot open " + path.string());
  auto digest = core::fileio::hash_file(*file);
  if (!digest) die("hash failed: " + digest.error().display());
  return *digest;
}

double run_command(const std::string& command) {
  const auto began = Clock::now();
  if (std::system(command.c_str()) != 0) die("command failed: " + command);
  return seconds_since(began);
}

// Six workers take the 8 MiB ranges in order, each with a file handle of its own.
double fetch_ranges(const core::Endpoint& cdn, const std::filesystem::path& dest,
                    std::uint64_t size) {
  {
    auto file = kest_platform::File::create(dest);
    if (!file || !file->set_length(size)) die("cannot create " + dest.string());
  }
  std::atomic<std::uint64_t> counter{0};
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  const std::uint64_t ranges = (size + RANGE - 1) / RANGE;
  const auto began = Clock::now();
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < WORKERS; ++w) {
    workers.emplace_back([&] {
      auto file = kest_platform::File::open_write(dest);
      if (!file) die("cannot open " + dest.string());
      for (std::uint64_t i = next++; i < ranges; i = next++) {
        const std::uint64_t start = i * RANGE;
        const std::uint64_t len = std::min(RANGE, size - start);
        auto result = core::remote::fetch_range(cdn, OBJECT, *file, counter, start, len);
        if (!result) {
          fmt::print(stderr, "range {}: {}\n", i, result.error().display());
          failed = true;
          return;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double secs = seconds_since(began);
  if (failed || counter != size) die("the ranged download failed");
  return secs;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

// Six curls at once, each a sixth of the object by range, to /dev/null; the command fails when
// any of them does.
std::string parallel_curls(const std::string& url, std::uint64_t size) {
  std::string script;
  std::string waits = "true";
  const std::uint64_t part = (size + WORKERS - 1) / WORKERS;
  for (unsigned w = 0; w < WORKERS; ++w) {
    const std::uint64_t first = w * part;
    const std::uint64_t last = std::min(size, first + part) - 1;
    script += fmt::format("curl -sf -r {}-{} -o /dev/null '{}' & p{}=$!; ", first, last, url, w);
    waits += fmt::format(" && wait $p{}", w);
  }
  return script + waits;
}

int main(int argc, char** argv) {
  std::filesystem::path dir = "/tmp/kest-core-bench";
  std::string base_url;
  std::uint64_t size = 2048 * MIB;
  int runs = 3;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--dir") {
      dir = argv[i + 1];
    } else if (flag == "--size-mib") {
      size = std::stoull(argv[i + 1]) * MIB;
    } else if (flag == "--runs") {
      runs = std::max(1, std::stoi(argv[i + 1]));
    } else if (flag == "--only") {
      only = argv[i + 1];
    } else if (flag == "--url") {
      base_url = argv[i + 1];
    } else {
      die("unknown flag " + std::string(flag));
    }
  }
  const std::filesystem::path root = dir / "root";
  std::filesystem::create_directories(root);
  const std::filesystem::path object = root / OBJECT;
  ensure_object(object, size);
  const std::uint64_t mib = size / MIB;

  if (only.empty() || only == "fetch") {
    std::unique_ptr<kest_test::Nginx> nginx;
    if (base_url.empty()) {
      auto started = kest_test::Nginx::start(root);
      if (!started) die("nginx: " + started.error());
      nginx = std::move(*started);
      base_url = nginx->base_url();
    }
    const core::Endpoint cdn(base_url, core::shared_http_client());
    const std::filesystem::path ours = dir / "fetched.bin";
    const std::filesystem::path theirs = dir / "curl.bin";
    const std::string url = base_url + "/" + OBJECT;
    const std::string curl = fmt::format("curl -s -o '{}' '{}'", theirs.string(), url);
    const std::string curls = parallel_curls(url, size);
    // Warm the object's pages and the server once before measuring.
    (void)run_command(fmt::format("cat '{}' > /dev/null", object.string()));
    std::vector<double> ours_s;
    std::vector<double> curl_s;
    std::vector<double> curls_s;
    std::vector<double> to_curl;
    std::vector<double> to_curls;
    for (int run = 0; run < runs; ++run) {
      // Each download's file is removed before the next one, so no writeback of an earlier
      // file competes with it.
      std::filesystem::remove(theirs);
      std::filesystem::remove(ours);
      (void)run_command("sync");
      curl_s.push_back(run_command(curl));
      std::filesystem::remove(theirs);
      (void)run_command("sync");
      curls_s.push_back(run_command(curls));
      ours_s.push_back(fetch_ranges(cdn, ours, size));
      to_curl.push_back(curl_s.back() / ours_s.back());
      to_curls.push_back(curls_s.back() / ours_s.back());
      fmt::print(
          "run {}: fetch_range x{} {:.2f} GB/s, curl -o {:.2f} GB/s, {} curls to /dev/null "
          "{:.2f} GB/s; ratio to curl -o {:.2f}, to the {} curls {:.2f}\n",
          run + 1, WORKERS, gb_per_s(size, ours_s.back()), gb_per_s(size, curl_s.back()), WORKERS,
          gb_per_s(size, curls_s.back()), to_curl.back(), WORKERS, to_curls.back());
    }
    if (hash_of(ours) != hash_of(object)) die("the ranged download differs from the object");
    const auto spread = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return fmt::format("{:.2f} / {:.2f} / {:.2f}", v.front(), v[v.size() / 2], v.back());
    };
    fmt::print(
        "download {} MiB, median of {}: fetch_range (8 MiB ranges, {} workers) {:.2f} GB/s "
        "({:.3f} s); curl -s -o {:.2f} GB/s ({:.3f} s); {} curls to /dev/null {:.2f} GB/s "
        "({:.3f} s)\n",
        mib, runs, WORKERS, gb_per_s(size, median(ours_s)), median(ours_s),
        gb_per_s(size, median(curl_s)), median(curl_s), WORKERS, gb_per_s(size, median(curls_s)),
        median(curls_s));
    fmt::print("ratio to curl -o, min / median / max: {}\n", spread(to_curl));
    fmt::print("ratio to the {} curls, min / median / max: {}\n", WORKERS, spread(to_curls));
    std::filesystem::remove(ours);
    std::filesystem::remove(theirs);
  }

  if (only.empty() || only == "hash") {
    const std::string b3sum =
        fmt::format("b3sum --no-mmap --num-threads 1 '{}' > /dev/null", object.string());
    (void)hash_of(object);  // warm the page cache
    std::vector<double> ours_s;
    std::vector<double> b3_s;
    for (int run = 0; run < runs; ++run) {
      b3_s.push_back(run_command(b3sum));
      const auto began = Clock::now();
      (void)hash_of(object);
      ours_s.push_back(seconds_since(began));
      fmt::print("run {}: hash_file {:.2f} GB/s, b3sum {:.2f} GB/s\n", run + 1,
                 gb_per_s(size, ours_s.back()), gb_per_s(size, b3_s.back()));
    }
    const double a = gb_per_s(size, median(ours_s));
    const double b = gb_per_s(size, median(b3_s));
    fmt::print(
        "hash {} MiB, median of {}: fileio::hash_file {:.2f} GB/s ({:.3f} s); b3sum "
        "--no-mmap --num-threads 1 {:.2f} GB/s ({:.3f} s); ratio {:.2f}\n",
        mib, runs, a, median(ours_s), b, median(b3_s), a / b);
  }
  return 0;
}
