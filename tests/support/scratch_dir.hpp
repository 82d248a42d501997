#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away (what is still open on Windows stays).

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "kest_platform/fatal.hpp"

namespace kest_test {

// Removes a folder and everything in it, listing each folder once; what cannot go is left with
// the folders above it. On Windows a file that is still open stays listed after its removal until
// it is closed, and the standard library's remove_all would list it again and again, forever.
inline void remove_tree(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (const auto& entry : entries) {
    if (std::filesystem::is_directory(std::filesystem::symlink_status(entry, ec))) {
      remove_tree(entry);
    } else {
      std::filesystem::remove(entry, ec);
    }
  }
  std::filesystem::remove(dir, ec);
}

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
    remove_tree(path_);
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
