#pragma once
// A real nginx serving one folder on a free 127.0.0.1 port, for tests where real HTTP semantics
// matter (ranges, keep-alive). It runs in the foreground with its own temporary configuration,
// prefix, pid file and logs, and is stopped and cleaned up when the object goes away.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace kest_test {

class Nginx {
 public:
  // Starts nginx serving `root` (an existing folder); the error names what went wrong.
  static std::expected<std::unique_ptr<Nginx>, std::string> start(
      const std::filesystem::path& root);

  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  ~Nginx();

  std::uint16_t port() const { return port_; }
  std::string base_url() const;                 // "http://127.0.0.1:PORT"
  std::string url(std::string_view name) const;  // base_url() + "/" + name
  // The server's error log, for failure messages.
  std::string error_log() const;
  // The access log: one line per answered request, in nginx's combined format
  // (`"GET /name HTTP/1.1" status body_bytes ...`).
  std::string access_log() const;

 private:
  Nginx(std::filesystem::path work, pid_t pid, std::uint16_t port)
      : work_(std::move(work)), pid_(pid), port_(port) {}
  std::filesystem::path work_;
  pid_t pid_;
  std::uint16_t port_;
};

}  // namespace kest_test
