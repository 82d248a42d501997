// kest-demo-assets: writes the files of one demo build into an empty folder, a few megabytes
// under "assets/" and "cef/windows-x86_64/". Build N differs from build N-1 in a few entries
// only (the readme, one texture, one new level), so that an update between them fetches those
// and reuses the rest.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kest_platform/file.hpp"
#include "kest_tools/options.hpp"
#include "kest_tools/sample_data.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t TEXTURES = 12;
constexpr std::size_t TEXTURE_LEN = 256 * 1024;

using kest_tools::bytes_of;
using kest_tools::pattern_bytes;

bool write(const fs::path& root, const std::string& name, const Bytes& bytes) {
  const fs::path path = root / name;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (auto done = kest_platform::write_file(path, bytes); !done) {
    std::fprintf(stderr, "kest-demo-assets: writing %s: %s\n", path.c_str(),
                 done.error().message().c_str());
    return false;
  }
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: kest-demo-assets --output EMPTY_DIR --build N (N >= 1)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path out;
  std::uint32_t build = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string_view value = argv[i + 1];
    if (flag == "--output") {
      out = value;
    } else if (flag == "--build") {
      const auto number = kest_tools::whole_number<std::uint32_t>(value);
      if (!number) return usage();
      build = *number;
    } else {
      return usage();
    }
  }
  if (argc % 2 == 0 || out.empty() || build == 0) return usage();
  std::error_code ec;
  if (fs::exists(out, ec) && !fs::is_empty(out, ec)) {
    std::fprintf(stderr, "kest-demo-assets: %s is not empty\n", out.c_str());
    return 1;
  }

  std::vector<std::pair<std::string, Bytes>> files;
  files.emplace_back(
      "assets/readme.txt",
      bytes_of("Kestrelune demo build " + std::to_string(build) +
               "\nGenerated assets for trying the launcher against a local deployment.\n"));
  for (std::uint32_t t = 0; t < TEXTURES; ++t) {
    // Texture t is redrawn in every build b > 1 with (b - 2) % TEXTURES == t; its newest drawing
    // is the last such build, or the original one.
    std::uint32_t drawn = 1;
    for (std::uint32_t b = 2; b <= build; ++b) {
      if ((b - 2) % TEXTURES == t) drawn = b;
    }
    char name[64];
    std::snprintf(name, sizeof name, "assets/textures/tex-%02u.bin", t);
    files.emplace_back(name, pattern_bytes(TEXTURE_LEN, t * 1000 + drawn));
  }
  for (std::uint32_t level = 1; level <= build; ++level) {
    files.emplace_back("assets/levels/level-" + std::to_string(level) + ".json",
                       bytes_of("{\"level\":" + std::to_string(level) + ",\"name\":\"Ridge " +
                                std::to_string(level) + "\"}\n"));
  }
  files.emplace_back("assets/audio/theme.bin", pattern_bytes(512 * 1024, 7));
  files.emplace_back("cef/windows-x86_64/libcef.so", pattern_bytes(1024 * 1024, 8));
  files.emplace_back("cef/windows-x86_64/resources.pak", pattern_bytes(200 * 1024, 9));
  files.emplace_back("cef/windows-x86_64/locales/en-US.pak", pattern_bytes(64 * 1024, 10));

  std::uint64_t total = 0;
  for (const auto& [name, bytes] : files) {
    if (!write(out, name, bytes)) return 1;
    total += bytes.size();
  }
  std::printf("demo build %u: %zu files, %llu bytes in %s\n", build, files.size(),
              static_cast<unsigned long long>(total), out.c_str());
  return 0;
}
