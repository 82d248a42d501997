#pragma once
// A real nginx serving one folder on a free 127.0.0.1 port, for tests where real HTTP semantics
// matter (ranges, keep-alive). It runs in the foreground with its own temporary configuration,
// prefix, pid file and logs, and is stopped and cleaned up when the object goes away.
//
// On Windows (under wine) nginx cannot be started from the test: the test runner starts one
// outside, serving the C: drive, and passes KEST_NGINX_PORT, KEST_NGINX_ROOT (the served folder
// as the tests see it) and KEST_NGINX_ERROR_LOG; the folder is then reached through its path.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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
  // "http://127.0.0.1:PORT", followed on Windows by the served folder's path on the server
  const std::string& base_url() const { return base_url_; }
  std::string url(std::string_view name) const { return base_url_ + "/" + std::string(name); }
  // The path of url(name), as a request names it (and the access log shows it).
  std::string request_path(std::string_view name) const {
    const std::string full = url(name);
    return full.substr(full.find('/', std::string_view("http://").size()));
  }
  // The server's error log, for failure messages.
  std::string error_log() const;
  // The access log: one line per answered request, in nginx's combined format
  // (`"GET /name HTTP/1.1" status body_bytes ...`).
  std::string access_log() const;

 private:
  Nginx(std::filesystem::path work, std::int64_t pid, std::uint16_t port, std::string base_url)
      : work_(std::move(work)), pid_(pid), port_(port), base_url_(std::move(base_url)) {}
  std::filesystem::path work_;
  std::int64_t pid_;
  std::uint16_t port_;
  std::string base_url_;
};

}  // namespace kest_test
