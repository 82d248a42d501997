/*
 * Wires httplib servers for the fake servers: route_all sends every path of four methods to one
 * handler, bind_loopback takes a loopback port, and ServingThread runs listen_after_bind on its
 * own thread, so bind_loopback must be called before start.
 */
#include "support/http_server.hpp"

#include <chrono>
#include <string>

#include "kest_platform/fatal.hpp"

namespace kest_test {

void route_all(httplib::Server& server, const httplib::Server::Handler& handler) {
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
}

int bind_loopback(httplib::Server& server, std::string_view name) {
  const int port = server.bind_to_any_port("127.0.0.1");
  KEST_CHECK(port > 0, std::string(name) + ": cannot bind a port on 127.0.0.1");
  return port;
}

ServingThread::~ServingThread() {
  // Stopping first makes listen_after_bind return, so the join below can finish.
  if (server_ != nullptr) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void ServingThread::start(httplib::Server& server, std::string_view name) {
  KEST_CHECK(server_ == nullptr, std::string(name) + ": the server is started twice");
  server_ = &server;
  thread_ = std::thread([&server] { server.listen_after_bind(); });
  // httplib tells that it runs by a flag alone, with nothing to wait on.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // 5000 sleeps of one millisecond give the limit of about five seconds.
  KEST_CHECK(server.is_running(), std::string(name) + ": the server has not started in 5 s");
}

}  // namespace kest_test
