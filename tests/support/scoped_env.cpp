#include "support/scoped_env.hpp"

#include <cstdlib>
#include <filesystem>

namespace kest_test {

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void put_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // Updates the C library's copy and the process environment; an empty value removes it. The
  // wide form keeps UTF-8 values whole.
  const auto wide = [](const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end())).native();
  };
  (void)::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(get_env(name_)) {
  put_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
  put_env(name_, old_);
}

}  // namespace kest_test
