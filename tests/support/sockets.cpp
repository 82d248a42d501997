/*
 * Small TCP helpers for tests on 127.0.0.1. tcp_socket makes a socket that child processes do not
 * inherit. bind_loopback binds a socket and reads back its port. free_port does both and closes
 * the socket again, and accepts_connections tries one connect. Each function gets its socket from
 * tcp_socket or from its caller.
 */
#include "support/sockets.hpp"

namespace kest_test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

socket_handle tcp_socket() {
#ifdef _WIN32
  // A function-local static runs WSAStartup once, on the first call; if it fails, every later call
  // gives NO_SOCKET.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return NO_SOCKET;
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

void close_socket(socket_handle s) {
  if (s == NO_SOCKET) return;
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
}

std::uint16_t bind_loopback(socket_handle s, std::uint16_t port) {
  sockaddr_in address = loopback(port);
  socklen_t length = sizeof address;
  // With port 0 the system picks the port, and getsockname reads back which one, so the result is
  // the bound port either way.
  if (s == NO_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

std::uint16_t free_port() {
  const socket_handle s = tcp_socket();
  const std::uint16_t port = bind_loopback(s, 0);
  close_socket(s);
  return port;
}

bool accepts_connections(std::uint16_t port) {
  const socket_handle s = tcp_socket();
  if (s == NO_SOCKET) return false;
  const sockaddr_in address = loopback(port);
  const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close_socket(s);
  return ok;
}

}  // namespace kest_test
