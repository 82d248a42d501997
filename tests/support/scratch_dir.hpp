#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kest_test {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "kest") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

}  // namespace kest_test
