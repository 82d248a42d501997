#pragma once
// A loopback port that refuses connections for as long as this object lives: a socket is bound
// to it but never listens. Unlike the port of a server that has just stopped, no server of a
// test running in parallel can be given this port meanwhile.

#include <string>

#include "kest_platform/fatal.hpp"
#include "support/sockets.hpp"

namespace kest_test {

class ClosedPort {
 public:
  ClosedPort() : socket_(tcp_socket()), port_(bind_loopback(socket_, 0)) {
    KEST_CHECK(port_ != 0, "closed port: cannot bind a port on 127.0.0.1");
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  ~ClosedPort() { close_socket(socket_); }

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:{port}"
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  socket_handle socket_;
  int port_;
};

}  // namespace kest_test
