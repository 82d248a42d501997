/*
 * Runs a real nginx for tests. start writes a config that keeps every nginx file in a fresh
 * temporary work folder, spawns nginx in the foreground on a port from free_port, and waits for
 * its pid file, retrying with new ports. The returned Nginx owns the process and the work folder,
 * stopping one and deleting the other when destroyed; the log readers give empty text for an
 * unreadable file.
 */
#include "support/nginx.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "kest_platform/bytes.hpp"
#include "kest_platform/file.hpp"
#include "support/sockets.hpp"

extern char** environ;

namespace kest_test {
namespace {

constexpr const char* NGINX = "/usr/sbin/nginx";

std::string read_text(const std::filesystem::path& path) {
  auto bytes = kest_platform::read_file(path);
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

bool write_text(const std::filesystem::path& path, const std::string& text) {
  return kest_platform::write_file(path, kest_platform::as_bytes(text)).has_value();
}

// Every file nginx writes (pid, logs, temporary bodies) goes under the work folder; daemon off
// keeps the spawned pid as the process that start waits on and the destructor signals.
std::string config(const std::filesystem::path& work, const std::filesystem::path& root,
                   std::uint16_t port) {
  const std::string w = work.string();
  std::string text;
  // As root, nginx would hand the workers to "nobody", who may not read the test's files.
  if (::geteuid() == 0) text += "user root root;\n";
  text += "daemon off;\nworker_processes 1;\n";
  text += "pid \"" + w + "/nginx.pid\";\n";
  text += "error_log \"" + w + "/error.log\" warn;\n";
  text += "events { worker_connections 1024; }\n";
  text += "http {\n";
  text += "  access_log \"" + w + "/access.log\";\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    text += "  " + std::string(kind) + "_temp_path \"" + w + "/" + kind + "\";\n";
  }
  text += "  default_type application/octet-stream;\n";
  text += "  sendfile on;\n  keepalive_requests 100000;\n";
  text += "  server {\n";
  text += "    listen 127.0.0.1:" + std::to_string(port) + ";\n";
  text += "    root \"" + root.string() + "\";\n";
  text += "    location / { }\n";
  text += "  }\n}\n";
  return text;
}

// Starts nginx on the port; its standard streams go to a file in the work folder.
std::expected<pid_t, std::string> spawn(const std::filesystem::path& work) {
  const std::string prefix = work.string() + "/";
  const std::string conf = (work / "nginx.conf").string();
  const std::string errors = (work / "error.log").string();
  const std::string output = (work / "output.log").string();
  // -e sets the error log before the config is read, so startup errors also reach the work folder.
  std::vector<std::string> args = {NGINX, "-p", prefix, "-c", conf, "-e", errors};
  std::vector<char*> argv;
  // argv points into the strings of args, which stay alive until posix_spawn has returned.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Keep the test's own sockets (fake servers' listeners, pooled connections) out of nginx.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, NGINX, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string("cannot start nginx: ") + std::strerror(rc));
  return pid;
}

}  // namespace

std::expected<std::unique_ptr<Nginx>, std::string> Nginx::start(const std::filesystem::path& root) {
  std::error_code ec;
  // An absolute root keeps nginx from resolving it against the work-folder prefix.
  const std::filesystem::path absolute_root = std::filesystem::absolute(root, ec);
  if (ec || !std::filesystem::is_directory(absolute_root)) {
    return std::unexpected("not a folder: " + root.string());
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "kest-nginx-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern becomes the created folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(std::string("cannot create a work folder: ") + std::strerror(errno));
  }
  const std::filesystem::path work = pattern;

  std::string last_error = "no attempt made";
  // Another process may take the chosen port before nginx binds it: try a few ports.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = free_port();
    // A port of 0 or a failed write uses up one of the five attempts.
    if (port == 0 || !write_text(work / "nginx.conf", config(work, absolute_root, port))) {
      last_error = "cannot prepare the configuration";
      continue;
    }
    // A pid file left by an earlier attempt is removed, so it cannot be taken for this process's
    // file.
    std::filesystem::remove(work / "nginx.pid", ec);
    auto pid = spawn(work);
    if (!pid) {
      last_error = pid.error();
      // A spawn failure ends the retries, since another port would not change it.
      break;
    }
    // A hang guard: a loaded machine may take seconds to start it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG checks without blocking; an nginx that exited, for example because the port was
      // taken, is reaped here and the next port is tried.
      if (::waitpid(*pid, &status, WNOHANG) == *pid) {
        exited = true;
        break;
      }
      // nginx writes its pid file once it listens on the port (and not when the port was
      // taken); a connection could reach another program that holds it.
      if (read_text(work / "nginx.pid") == std::to_string(*pid) + "\n") {
        return std::unique_ptr<Nginx>(
            new Nginx(work, *pid, port, "http://127.0.0.1:" + std::to_string(port)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On timeout the process is killed and reaped, so it neither keeps the port nor remains a
    // zombie.
    if (!exited) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, nullptr, 0);
    }
    last_error =
        "nginx did not start: " + read_text(work / "error.log") + read_text(work / "output.log");
  }
  // The work folder is removed only after every attempt failed; on success the Nginx object owns
  // it.
  std::filesystem::remove_all(work, ec);
  return std::unexpected(last_error);
}

// SIGTERM asks nginx to shut down, and waiting reaps it before its work folder is removed.
Nginx::~Nginx() {
  ::kill(static_cast<pid_t>(pid_), SIGTERM);
  ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(work_, ec);
}

std::string Nginx::error_log() const {
  return read_text(work_ / "error.log");
}

std::string Nginx::access_log() const {
  return read_text(work_ / "access.log");
}

}  // namespace kest_test
