#pragma once
// An in-process CDN on 127.0.0.1 (a free port): serves named objects from memory with single
// byte-range support, and misbehaves on request so that clients' fault handling can be tested.
// Every object answers GET (and, for tests of the client itself, any other method, which also
// records the request body). Thread-safe; serves many connections at once. Its delays are
// sleeps of the core's task runtime: with a test clock (kest_launcher_core/testing.hpp) they
// end when the test moves that clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kest_test {

// How the server treats one request for an object. The default serves it correctly.
struct CdnFault {
  // Answer this status (with a short text body) instead of the object; 0 serves the object.
  int status = 0;
  // Close the connection after this many body bytes (the head announces the full length; with
  // `status`, an error page that announces more than it sends).
  std::optional<std::uint64_t> cut_after;
  // Answer a Range request with 200 and the whole object.
  bool ignore_range = false;
  // Send this many bytes more than the response should hold (the head announces them too):
  // the object's following bytes where there are any, then 0xEE.
  std::uint64_t extra_bytes = 0;
  // Answer a Range request with 206 and the bytes this far after the ones asked for, with a
  // Content-Range that says so (a cache serving the wrong part of an object).
  std::uint64_t range_shift = 0;
  // Leave the Content-Range header out of a 206 answer.
  bool no_content_range = false;
  // Hold the response head until this many requests for the object have arrived since the
  // counters were last reset: that many are then in flight at once, whatever the load.
  std::size_t hold_until_requests = 0;
  // Wait this long before the response head.
  std::chrono::milliseconds head_delay{0};
  // Wait this long after the head before the first body chunk.
  std::chrono::milliseconds body_delay{0};
  // Wait this long before each body chunk after the first.
  std::chrono::milliseconds chunk_stall{0};
  // Body bytes per write.
  std::size_t chunk_size = 64 * 1024;

  // Copies with one setting changed, to be chained: CdnFault{}.delay_head(1s).in_chunks(1024).
  CdnFault answer(int code) const {
    return with([&](CdnFault& f) { f.status = code; });
  }
  CdnFault cut(std::uint64_t bytes) const {
    return with([&](CdnFault& f) { f.cut_after = bytes; });
  }
  CdnFault ignoring_range() const {
    return with([](CdnFault& f) { f.ignore_range = true; });
  }
  CdnFault overrun(std::uint64_t bytes) const {
    return with([&](CdnFault& f) { f.extra_bytes = bytes; });
  }
  CdnFault shifting_range(std::uint64_t bytes) const {
    return with([&](CdnFault& f) { f.range_shift = bytes; });
  }
  CdnFault without_content_range() const {
    return with([](CdnFault& f) { f.no_content_range = true; });
  }
  CdnFault held_until(std::size_t requests) const {
    return with([&](CdnFault& f) { f.hold_until_requests = requests; });
  }
  CdnFault delay_head(std::chrono::milliseconds delay) const {
    return with([&](CdnFault& f) { f.head_delay = delay; });
  }
  CdnFault delay_body(std::chrono::milliseconds delay) const {
    return with([&](CdnFault& f) { f.body_delay = delay; });
  }
  CdnFault stall(std::chrono::milliseconds delay) const {
    return with([&](CdnFault& f) { f.chunk_stall = delay; });
  }
  CdnFault in_chunks(std::size_t bytes) const {
    return with([&](CdnFault& f) { f.chunk_size = bytes; });
  }

 private:
  template <class Change>
  CdnFault with(Change change) const {
    CdnFault copy = *this;
    change(copy);
    return copy;
  }
};

struct SeenRequest {
  std::string method;
  std::string name;                                          // the path without its leading "/"
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  int remote_port = 0;
};

class FakeCdn {
 public:
  FakeCdn();  // listening once constructed
  FakeCdn(const FakeCdn&) = delete;
  FakeCdn& operator=(const FakeCdn&) = delete;
  ~FakeCdn();  // interrupts delays and stalls, then stops

  std::uint16_t port() const;
  std::string base_url() const;                  // "http://127.0.0.1:PORT"
  std::string url(std::string_view name) const;  // base_url() + "/" + name

  void put(std::string name, std::vector<std::uint8_t> bytes);
  void put(std::string name, std::string_view text);
  void remove(const std::string& name);

  // The fault applied to every request for the object (after any scripted ones).
  void set_fault(const std::string& name, CdnFault fault);
  // Faults for the next requests for the object, one per request, in order.
  void script(const std::string& name, std::vector<CdnFault> faults);
  // Answer `status` to the next `times` requests for the object, then serve it.
  void fail_first(const std::string& name, int status, std::size_t times);
  void clear_faults();

  // Requests seen for the object (known or not), faulted ones included.
  std::size_t requests(const std::string& name) const;
  // The Range header of every request for the object that had one, in arrival order.
  std::vector<std::string> ranges(const std::string& name) const;
  std::vector<SeenRequest> seen() const;
  // Distinct TCP connections that carried at least one request.
  std::size_t connections() const;
  // Requests being answered now, and the most there ever were at once.
  std::size_t in_flight() const;
  std::size_t max_in_flight() const;
  // Block until that many requests for the object have arrived since the counters were last
  // reset, or until no request is being answered; false after a minute without (a hang guard).
  bool wait_for_requests(const std::string& name, std::size_t count) const;
  bool wait_until_idle() const;
  // Forgets counts, ranges, seen requests and connections (objects and faults stay).
  void reset_counters();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kest_test
