#pragma once
// The system's socket headers and the few calls the test support makes on loopback sockets, the
// same on every system (Windows sockets are started on first use).

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace kest_test {

#ifdef _WIN32
using socket_handle = SOCKET;
inline constexpr socket_handle NO_SOCKET = INVALID_SOCKET;
#else
using socket_handle = int;
inline constexpr socket_handle NO_SOCKET = -1;
#endif

// A TCP socket (not inherited by child processes), or NO_SOCKET.
socket_handle tcp_socket();
void close_socket(socket_handle s);
// Binds to 127.0.0.1 at the port (0: one the system picks); gives the bound port, 0 on failure.
std::uint16_t bind_loopback(socket_handle s, std::uint16_t port);
// A port that was free a moment ago (the system's choice for an ephemeral bind); 0 on failure.
std::uint16_t free_port();
// Whether something accepts connections on 127.0.0.1 at the port.
bool accepts_connections(std::uint16_t port);

}  // namespace kest_test
