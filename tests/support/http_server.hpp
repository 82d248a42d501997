#pragma once
// Starting the fake servers' httplib servers: every path to one handler, a free port of
// 127.0.0.1, and a thread of their own that stops them when it goes.

#include <httplib.h>

#include <string_view>
#include <thread>

namespace kest_test {

// Sends the GET, POST, PUT and DELETE requests of every path to `handler`.
void route_all(httplib::Server& server, const httplib::Server::Handler& handler);

// Binds `server` to a free port of 127.0.0.1 and gives the port. Fatal, with `name` in the
// report, when none can be bound.
int bind_loopback(httplib::Server& server, std::string_view name);

// Serves a bound server on a thread of its own. Its owner declares it after everything the
// server's handlers use, so that it goes first.
class ServingThread {
 public:
  ServingThread() = default;
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;
  // Stops the server and waits for its thread, and with it for every request handler.
  ~ServingThread();

  // Serves `server` and returns once it runs (a server stopped before it runs would never
  // stop). Fatal, with `name` in the report, when it has not started within about five seconds.
  void start(httplib::Server& server, std::string_view name);

 private:
  httplib::Server* server_ = nullptr;
  std::thread thread_;
};

}  // namespace kest_test
