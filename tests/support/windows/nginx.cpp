// Windows side of the nginx fixture: the nginx that the test runner started outside wine. The
// served folder must lie inside KEST_NGINX_ROOT; its URL is the path below that root, each name
// percent-encoded as UTF-8.
#include "support/nginx.hpp"

#include <cstdlib>
#include <system_error>

#include "kest_platform/file.hpp"
#include "support/sockets.hpp"

namespace kest_test {
namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string percent_encoded(std::u8string_view name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char8_t c : name) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 15];
    }
  }
  return out;
}

}  // namespace

std::expected<std::unique_ptr<Nginx>, std::string> Nginx::start(const std::filesystem::path& root) {
  const std::string port_text = env_text("KEST_NGINX_PORT");
  const std::string served = env_text("KEST_NGINX_ROOT");
  if (port_text.empty() || served.empty()) {
    return std::unexpected("no nginx: KEST_NGINX_PORT and KEST_NGINX_ROOT are not set");
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(port_text.c_str()));
  std::error_code ec;
  const auto folder = std::filesystem::weakly_canonical(root, ec);
  if (ec || !std::filesystem::is_directory(folder)) {
    return std::unexpected("not a folder: " + root.string());
  }
  const auto below = folder.lexically_relative(std::filesystem::path(served));
  if (below.empty() || *below.begin() == "..") {
    return std::unexpected(root.string() + " is not inside the served folder " + served);
  }
  std::string base = "http://127.0.0.1:" + port_text;
  for (const auto& part : below) {
    if (part != ".") base += "/" + percent_encoded(part.u8string());
  }
  if (!accepts_connections(port)) return std::unexpected("nginx does not answer on " + port_text);
  return std::unique_ptr<Nginx>(new Nginx({}, 0, port, base));
}

Nginx::~Nginx() = default;

std::string Nginx::error_log() const {
  auto bytes = kest_platform::read_file(std::filesystem::path(env_text("KEST_NGINX_ERROR_LOG")));
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

// The shared server's access log: every suite's requests, not only this test's.
std::string Nginx::access_log() const {
  auto bytes = kest_platform::read_file(std::filesystem::path(env_text("KEST_NGINX_ACCESS_LOG")));
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace kest_test
