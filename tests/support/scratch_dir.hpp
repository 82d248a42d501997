#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away.

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "kest_platform/fatal.hpp"

namespace kest_test {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "kest") {
#ifdef _WIN32
    // A random name, created exclusively (create_directory reports an existing folder).
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const auto candidate = std::filesystem::temp_directory_path() /
                             (prefix + "-" + std::to_string(random()) + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
    }
    KEST_CHECK(!path_.empty(), "scratch folder: none could be created in the temporary folder");
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    KEST_CHECK(::mkdtemp(tmpl.data()) != nullptr,
               "scratch folder: none could be created in the temporary folder");
    path_ = tmpl;
#endif
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const noexcept {
    return path_;
  }
  std::filesystem::path operator/(const std::filesystem::path& p) const {
    return path_ / p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kest_test
