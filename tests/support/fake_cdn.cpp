#include "support/fake_cdn.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>

#include "kest_launcher_core/task.hpp"
#include "support/http_server.hpp"
#include "support/sockets.hpp"

namespace kest_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pseudo headers that httplib adds to every request it receives.
bool is_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct RangeAnswer {
  enum class Kind { Whole, Part, Unsatisfiable } kind = Kind::Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// One byte range ("bytes=a-b", "bytes=a-", "bytes=-n"). Anything else is ignored, which HTTP
// allows: the whole object is served.
RangeAnswer answer_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return {};
  const std::string_view spec = header.substr(prefix.size());
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return {};
  const std::string_view first_text = spec.substr(0, dash);
  const std::string_view last_text = spec.substr(dash + 1);
  if (first_text.empty()) {
    const auto suffix = parse_number(last_text);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {RangeAnswer::Kind::Unsatisfiable};
    return {RangeAnswer::Kind::Part, size - std::min(*suffix, size), size - 1};
  }
  const auto first = parse_number(first_text);
  if (!first) return {};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto given = parse_number(last_text);
    if (!given || *given < *first) return {};
    last = std::min(last, *given);
  }
  if (*first >= size) return {RangeAnswer::Kind::Unsatisfiable};
  return {RangeAnswer::Kind::Part, *first, last};
}

// httplib listens with a backlog of five: a burst of parallel connects would see some SYNs
// dropped and retried a second later. Listening again on the bound socket widens the queue.
class Server final : public httplib::Server {
 public:
  void widen_backlog() { ::listen(svr_sock_, 1024); }
};

}  // namespace

struct FakeCdn::State {
  Server server;
  int port = 0;

  mutable std::mutex mutex;
  // Notified when a request arrives or ends, and when the server stops.
  mutable std::condition_variable wake;
  bool stopping = false;
  // Ends the delays when the server stops.
  std::stop_source stop;

  std::map<std::string, std::shared_ptr<const Bytes>> objects;
  std::map<std::string, CdnFault> standing;
  std::map<std::string, std::deque<CdnFault>> scripted;
  std::map<std::string, std::size_t> counts;
  std::map<std::string, std::vector<std::string>> range_headers;
  std::vector<SeenRequest> seen;
  std::set<int> remote_ports;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;
  // Last, so that it stops the server, and every handler with it, before the rest goes.
  ServingThread serving;

  // Waits until `requests` requests for the object have arrived (since the counters were last
  // reset), unless the server stops first; false when it stops. Held requests are in flight, so
  // that many were in flight at once.
  bool hold_until(const std::string& name, std::size_t requests) {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return stopping || counts[name] >= requests; });
    return !stopping;
  }

  // Sleeps for the duration unless the server stops first; false when it stops.
  bool pause(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) return true;
    return kest_launcher_core::task::sleep_for(stop.get_token(), duration);
  }

  void finished() {
    {
      const std::lock_guard lock(mutex);
      --in_flight;
    }
    wake.notify_all();
  }

  bool wait_until(const std::function<bool()>& done) const {
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, std::chrono::minutes(1), done);
  }

  void handle(const httplib::Request& req, httplib::Response& res);
};

void FakeCdn::State::handle(const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.path.empty() ? std::string() : req.path.substr(1);
  const std::optional<std::string> range =
      req.has_header("Range") ? std::optional(req.get_header_value("Range")) : std::nullopt;
  // httplib would cut the body to the requested range by itself; this server answers ranges on
  // its own terms so that it can also answer them wrongly. The request object is httplib's own
  // mutable one, handed to handlers as const.
  const_cast<httplib::Request&>(req).ranges.clear();

  CdnFault fault;
  std::shared_ptr<const Bytes> object;
  {
    const std::lock_guard lock(mutex);
    ++in_flight;
    max_in_flight = std::max(max_in_flight, in_flight);
    ++counts[name];
    if (range) range_headers[name].push_back(*range);
    SeenRequest record{req.method, name, {}, req.body, req.remote_port};
    for (const auto& [key, value] : req.headers) {
      if (!is_pseudo_header(key)) record.headers.emplace_back(key, value);
    }
    seen.push_back(std::move(record));
    remote_ports.insert(req.remote_port);
    if (auto script = scripted.find(name); script != scripted.end() && !script->second.empty()) {
      fault = script->second.front();
      script->second.pop_front();
    } else if (auto found = standing.find(name); found != standing.end()) {
      fault = found->second;
    }
    if (auto found = objects.find(name); found != objects.end()) object = found->second;
  }
  wake.notify_all();  // for requests held until enough are in flight
  // Counted as in flight until the body has been written (or abandoned).
  bool provider_owns_count = false;
  struct Done {
    State* state;
    const bool* handed_over;
    ~Done() {
      if (!*handed_over) state->finished();
    }
  } done{this, &provider_owns_count};

  if (!hold_until(name, fault.hold_until_requests)) return;
  if (!pause(fault.head_delay)) return;
  if (fault.status != 0) {
    res.status = fault.status;
    if (!fault.cut_after) {
      res.set_content("fault " + std::to_string(fault.status) + "\n", "text/plain");
      return;
    }
    // An error page whose body breaks off: the head announces more than is ever sent.
    const std::uint64_t cut = *fault.cut_after;
    provider_owns_count = true;
    res.set_content_provider(
        static_cast<std::size_t>(cut + 1024), "text/plain",
        [cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset >= cut) return false;
          const std::string piece(static_cast<std::size_t>(cut - offset), 'x');
          return sink.write(piece.data(), piece.size());
        },
        [this](bool) { finished(); });
    return;
  }
  if (!object) {
    res.status = 404;
    res.set_content("no such object\n", "text/plain");
    return;
  }

  const std::uint64_t size = object->size();
  RangeAnswer answer;
  if (range && !fault.ignore_range) answer = answer_range(*range, size);
  res.set_header("Accept-Ranges", "bytes");
  if (answer.kind == RangeAnswer::Kind::Unsatisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  std::uint64_t start = 0;
  std::uint64_t length = size;
  res.status = 200;
  if (answer.kind == RangeAnswer::Kind::Part) {
    res.status = 206;
    if (fault.range_shift > 0) {
      answer.last = std::min(answer.last + fault.range_shift, size - 1);
      answer.first = std::min(answer.first + fault.range_shift, answer.last);
    }
    start = answer.first;
    length = answer.last - answer.first + 1;
    if (!fault.no_content_range) {
      res.set_header("Content-Range", "bytes " + std::to_string(answer.first) + "-" +
                                          std::to_string(answer.last) + "/" + std::to_string(size));
    }
  }
  const std::uint64_t body_length = length + fault.extra_bytes;
  if (body_length == 0) return;
  const std::uint64_t cut = fault.cut_after.value_or(body_length);
  const std::size_t chunk_size = std::max<std::size_t>(fault.chunk_size, 1);
  provider_owns_count = true;
  res.set_content_provider(
      static_cast<std::size_t>(body_length), "application/octet-stream",
      [this, object, start, cut, chunk_size, body_delay = fault.body_delay,
       stall = fault.chunk_stall](std::size_t offset, std::size_t left, httplib::DataSink& sink) {
        if (offset >= cut) return false;  // closes the connection mid-body
        if (!pause(offset == 0 ? body_delay : stall)) return false;
        const std::size_t count =
            std::min({chunk_size, left, static_cast<std::size_t>(cut - offset)});
        const std::uint64_t at = start + offset;
        if (at + count <= object->size()) {
          return sink.write(reinterpret_cast<const char*>(object->data() + at), count);
        }
        std::string piece(count, static_cast<char>(0xEE));
        for (std::size_t i = 0; i < count && at + i < object->size(); ++i) {
          piece[i] = static_cast<char>((*object)[at + i]);
        }
        return sink.write(piece.data(), piece.size());
      },
      [this](bool) { finished(); });
}

FakeCdn::FakeCdn() : state_(std::make_unique<State>()) {
  State& state = *state_;
  // Keep-alive connections each hold a worker thread; leave plenty for parallel clients.
  state.server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  state.server.set_keep_alive_max_count(1'000'000);
  state.server.set_keep_alive_timeout(30);
  // Head and body go out in separate writes; without this each small response waits for a
  // delayed acknowledgement.
  state.server.set_tcp_nodelay(true);
  const auto handler = [&state](const httplib::Request& req, httplib::Response& res) {
    state.handle(req, res);
  };
  route_all(state.server, handler);
  state.server.Patch(".*", handler);
  state.server.Options(".*", handler);
  state.port = bind_loopback(state.server, "fake CDN");
  state.server.widen_backlog();
  state.serving.start(state.server, "fake CDN");
}

FakeCdn::~FakeCdn() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->stop.request_stop();
  // Then the state goes, its serving thread first: the server stops and its handlers end.
}

std::uint16_t FakeCdn::port() const {
  return static_cast<std::uint16_t>(state_->port);
}

std::string FakeCdn::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::string FakeCdn::url(std::string_view name) const {
  return base_url() + "/" + std::string(name);
}

void FakeCdn::put(std::string name, std::vector<std::uint8_t> bytes) {
  auto shared = std::make_shared<const Bytes>(std::move(bytes));
  const std::lock_guard lock(state_->mutex);
  state_->objects[std::move(name)] = std::move(shared);
}

void FakeCdn::put(std::string name, std::string_view text) {
  put(std::move(name), Bytes(text.begin(), text.end()));
}

void FakeCdn::remove(const std::string& name) {
  const std::lock_guard lock(state_->mutex);
  state_->objects.erase(name);
}

void FakeCdn::set_fault(const std::string& name, CdnFault fault) {
  const std::lock_guard lock(state_->mutex);
  state_->standing[name] = fault;
}

void FakeCdn::script(const std::string& name, std::vector<CdnFault> faults) {
  const std::lock_guard lock(state_->mutex);
  auto& queue = state_->scripted[name];
  queue.insert(queue.end(), faults.begin(), faults.end());
}

void FakeCdn::fail_first(const std::string& name, int status, std::size_t times) {
  CdnFault fault;
  fault.status = status;
  script(name, std::vector<CdnFault>(times, fault));
}

void FakeCdn::clear_faults() {
  const std::lock_guard lock(state_->mutex);
  state_->standing.clear();
  state_->scripted.clear();
}

std::size_t FakeCdn::requests(const std::string& name) const {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->counts.find(name);
  return found == state_->counts.end() ? 0 : found->second;
}

std::vector<std::string> FakeCdn::ranges(const std::string& name) const {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->range_headers.find(name);
  return found == state_->range_headers.end() ? std::vector<std::string>{} : found->second;
}

std::vector<SeenRequest> FakeCdn::seen() const {
  const std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::size_t FakeCdn::connections() const {
  const std::lock_guard lock(state_->mutex);
  return state_->remote_ports.size();
}

std::size_t FakeCdn::in_flight() const {
  const std::lock_guard lock(state_->mutex);
  return state_->in_flight;
}

std::size_t FakeCdn::max_in_flight() const {
  const std::lock_guard lock(state_->mutex);
  return state_->max_in_flight;
}

bool FakeCdn::wait_for_requests(const std::string& name, std::size_t count) const {
  return state_->wait_until([&] {
    const auto found = state_->counts.find(name);
    return found != state_->counts.end() && found->second >= count;
  });
}

bool FakeCdn::wait_until_idle() const {
  return state_->wait_until([&] { return state_->in_flight == 0; });
}

void FakeCdn::reset_counters() {
  const std::lock_guard lock(state_->mutex);
  state_->counts.clear();
  state_->range_headers.clear();
  state_->seen.clear();
  state_->remote_ports.clear();
  state_->max_in_flight = state_->in_flight;
}

}  // namespace kest_test
