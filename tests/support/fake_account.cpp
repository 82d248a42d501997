#include "support/fake_account.hpp"

#include <httplib.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "kest_platform/ascii.hpp"
#include "support/http_server.hpp"

namespace kest_test {
namespace {

// Pseudo headers that httplib adds to every request it receives.
bool is_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

std::optional<std::string> AccountRequest::header(std::string_view name) const {
  // A linear scan in received order, so of two headers with the same name the first one wins.
  for (const auto& [key, value] : headers) {
    if (kest_platform::ascii::iequals(key, name)) return value;
  }
  return std::nullopt;
}

struct FakeAccount::State {
  httplib::Server server;
  int port = 0;

  mutable std::mutex mutex;
  std::map<std::string, AccountReply> replies;
  std::vector<AccountRequest> seen;
  // Last, so that it stops the server, and every handler with it, before the rest goes.
  ServingThread serving;

  void handle(const httplib::Request& req, httplib::Response& res) {
    AccountReply reply{404, "no such path", "text/plain", std::nullopt};
    {
      // The lock covers both recording and lookup; the reply is copied out so the response is
      // built unlocked and unaffected by a later reply() call.
      const std::lock_guard lock(mutex);
      AccountRequest record{req.method, req.path, req.body, {}};
      for (const auto& [key, value] : req.headers) {
        if (!is_pseudo_header(key)) record.headers.emplace_back(key, value);
      }
      seen.push_back(std::move(record));
      if (const auto found = replies.find(req.path); found != replies.end()) {
        reply = found->second;
      }
    }
    res.status = reply.status;
    if (!reply.cut_after) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    const std::size_t length = reply.body.size();
    // A cut beyond the body is clamped. For example, with a 10-byte body and cut_after 4 the head
    // announces 10 bytes and bytes 0 to 3 are written. The next call, at offset 4, returns false.
    const std::size_t cut = std::min(*reply.cut_after, length);
    res.set_content_provider(length, reply.content_type,
                             [body = std::move(reply.body), cut](std::size_t offset, std::size_t,
                                                                 httplib::DataSink& sink) {
                               if (offset >= cut) return false;  // closes the connection mid-body
                               return sink.write(body.data() + offset, cut - offset);
                             });
  }
};

FakeAccount::FakeAccount() : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.server.set_tcp_nodelay(true);
  route_all(state.server, [&state](const httplib::Request& req, httplib::Response& res) {
    state.handle(req, res);
  });
  // Binding comes before serving starts, so port() is valid for the object's whole life.
  state.port = bind_loopback(state.server, "fake account server");
  state.serving.start(state.server, "fake account server");
}

FakeAccount::~FakeAccount() = default;

std::uint16_t FakeAccount::port() const {
  return static_cast<std::uint16_t>(state_->port);
}

std::string FakeAccount::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

void FakeAccount::reply(const std::string& path, AccountReply reply) {
  const std::lock_guard lock(state_->mutex);
  // Replaces any earlier reply for the same path.
  state_->replies[path] = std::move(reply);
}

void FakeAccount::reply(const std::string& path, int status, std::string body,
                        std::string content_type) {
  reply(path, AccountReply{status, std::move(body), std::move(content_type), std::nullopt});
}

std::vector<AccountRequest> FakeAccount::requests() const {
  const std::lock_guard lock(state_->mutex);
  // Returns a copy, so the caller reads it without holding the lock.
  return state_->seen;
}

void FakeAccount::clear_requests() {
  const std::lock_guard lock(state_->mutex);
  state_->seen.clear();
}

}  // namespace kest_test
