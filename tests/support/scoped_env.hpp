#pragma once
// Sets (or with none unsets) one environment variable of the test process for a scope, for the
// C library's view (getenv) and the system's (children started by the platform layer) alike.

#include <optional>
#include <string>

namespace kest_test {

std::optional<std::string> get_env(const std::string& name);
void put_env(const std::string& name, const std::optional<std::string>& value);

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kest_test
