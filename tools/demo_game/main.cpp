// The demo build's game: shows what the launcher handed it (that a session token arrived, never
// the token; the pack path), opens the pack and lists a few entries, runs a few seconds and exits
// with code 0. Its output is the game log the launcher keeps.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "kespack/reader.hpp"
#include "kest_tools/options.hpp"

namespace {

constexpr int DEFAULT_SECONDS = 5;
constexpr std::size_t LISTED_ENTRIES = 5;

int usage() {
  std::fprintf(stderr, "usage: kest-demo-game --pack PATH [--seconds N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The output goes to a log file: line buffering keeps it current while the game runs.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string pack;
  int seconds = DEFAULT_SECONDS;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string_view value = argv[++i];
    if (arg == "--pack") {
      pack = value;
    } else if (arg == "--seconds") {
      const auto number = kest_tools::whole_number<int>(value);
      if (!number || *number < 0) return usage();
      seconds = *number;
    } else {
      return usage();
    }
  }
  if (pack.empty()) return usage();

  std::printf("kestrelune demo game\n");
  const char* session = std::getenv("KEST_SESSION");
  if (session != nullptr && *session != '\0') {
    std::printf("received KEST_SESSION (%zu characters; the token itself is not shown)\n",
                std::strlen(session));
  } else {
    std::printf("no KEST_SESSION in the environment\n");
  }
  std::printf("--pack %s\n", pack.c_str());

  auto reader = kespack::reader::PackReader::open(pack);
  if (!reader) {
    std::printf("cannot open the pack: %s\n", reader.error().display().c_str());
    return 1;
  }
  const auto& entries = reader->entries();
  std::printf("the pack holds %zu entries; the first ones:\n", entries.size());
  for (std::size_t i = 0; i < entries.size() && i < LISTED_ENTRIES; ++i) {
    std::printf("  %s (%llu bytes)\n", entries[i].path.c_str(),
                static_cast<unsigned long long>(entries[i].raw_len));
  }
  if (auto readme = reader->read("assets/readme.txt"); readme && *readme) {
    const std::string text((*readme)->begin(), (*readme)->end());
    std::printf("assets/readme.txt: %s\n", text.substr(0, text.find('\n')).c_str());
  }

  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("playing... %d/%d s\n", s, seconds);
  }
  std::printf("demo game ends with exit code 0\n");
  return 0;
}
