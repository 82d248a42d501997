#pragma once
// An in-process account server on 127.0.0.1 (a free port). It answers each path with the reply
// scripted for it (404 "no such path" otherwise) and records every request it received.
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kest_test {

struct AccountReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Close the connection after this many body bytes (the head announces the whole body).
  std::optional<std::size_t> cut_after;
};

struct AccountRequest {
  std::string method;
  std::string path;
  std::string body;                                          // the bytes as received
  std::vector<std::pair<std::string, std::string>> headers;  // names as received, in order

  // The value of the first header of that name (ASCII case ignored); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeAccount {
 public:
  FakeAccount();  // listening once constructed
  FakeAccount(const FakeAccount&) = delete;
  FakeAccount& operator=(const FakeAccount&) = delete;
  ~FakeAccount();

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT"

  // The reply to every later request for the path (e.g. "/v1/login").
  void reply(const std::string& path, AccountReply reply);
  void reply(const std::string& path, int status, std::string body,
             std::string content_type = "application/json");

  std::vector<AccountRequest> requests() const;
  // Forgets the recorded requests (the replies stay).
  void clear_requests();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kest_test
