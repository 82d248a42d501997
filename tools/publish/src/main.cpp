// kest-publish: makes a release of the game from a folder (see kest_publish/release.hpp).
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kest_platform/paths.hpp"
#include "kest_platform/process.hpp"
#include "kest_publish/release.hpp"
#include "kest_tools/options.hpp"

namespace {

// The help text given to kest_tools::Usage.
constexpr const char* USAGE =
    "usage: kest-publish --input DIR --output DIR --build NAME [--binary FILE] [--exec NAME]\n"
    "                    [--created-unix SECONDS]\n"
    "Packs every file under --input into builds/NAME/ of the bucket folder --output, with the\n"
    "game executable --binary (zstd-compressed, installed as --exec, default its file name), and\n"
    "points latest.json at it.\n";

}  // namespace

int main(int argc, char** argv) {
  // UTF-8 texts on every system; paths are made from them as such.
  const std::vector<std::string> args = kest_platform::program_arguments(argc, argv);
  const kest_tools::Usage usage{"kest-publish", USAGE};
  kest_publish::ReleaseOptions options;
  bool have_input = false;
  bool have_output = false;
  // Returns true when the flag is known and its value taken, false for an unknown flag, and an
  // error text when the value of --created-unix is not a whole number.
  const auto take = [&](std::string_view flag,
                        const std::string& value) -> std::expected<bool, std::string> {
    if (flag == "--input") {
      options.input = kest_platform::path_from_utf8(value);
      have_input = true;
    } else if (flag == "--output") {
      options.output = kest_platform::path_from_utf8(value);
      have_output = true;
    } else if (flag == "--build") {
      options.build = value;
    } else if (flag == "--binary") {
      options.binary = kest_platform::path_from_utf8(value);
    } else if (flag == "--exec") {
      options.exec = value;
    } else if (flag == "--created-unix") {
      const auto secs = kest_tools::whole_number<std::uint64_t>(value);
      if (!secs) return std::unexpected("--created-unix takes whole seconds, not " + value);
      options.created_unix = *secs;
    } else {
      return false;
    }
    return true;
  };
  // When a code comes back, main ends with it; when none comes back, main goes on to check the
  // options.
  if (const auto exit_code = kest_tools::read_options(usage, args, take)) return *exit_code;
  // Only emptiness of --build is checked here. publish checks its characters and refuses it before
  // anything is written.
  if (!have_input || !have_output || options.build.empty()) {
    return usage.refuse("--input, --output and --build are required");
  }
  // --exec only names the shipped executable, so it means nothing without --binary.
  if (!options.exec.empty() && !options.binary) return usage.refuse("--exec needs --binary");

  auto release = kest_publish::publish(options);
  if (!release) {
    std::fprintf(stderr, "kest-publish: %s\n", release.error().c_str());
    return 1;
  }
  const auto& m = release->manifest;
  // The summary reads "published build NAME: N entries, pack L bytes", then adds one clause for
  // each shipped binary.
  std::printf("published build %s: %zu entries, pack %llu bytes", m.build.c_str(), m.entries.size(),
              static_cast<unsigned long long>(m.pack.len));
  for (const auto& [platform, binary] : m.binaries) {
    std::printf(", %s binary %s (%llu bytes, %llu compressed)", platform.c_str(),
                binary.exec.c_str(), static_cast<unsigned long long>(binary.raw_len),
                static_cast<unsigned long long>(binary.stored_len));
  }
  // manifest_key is "builds/NAME/manifest.json", the object that latest.json now points at.
  std::printf("; latest.json names %s\n", release->manifest_key.c_str());
  return 0;
}
