#pragma once
// Captures every log record while alive by installing a recording sink as spdlog's default
// logger (every target's logger forwards to the default logger's sinks).

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kest_test {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::trace);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const {
    const std::lock_guard lock(sink_->records_mutex);
    return sink_->records;
  }
  // Messages of the given level (and target, when not empty), in order.
  std::vector<std::string> messages(spdlog::level::level_enum level,
                                    const std::string& target = {}) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.level == level && (target.empty() || r.target == target)) out.push_back(r.message);
    }
    return out;
  }
  void clear() {
    const std::lock_guard lock(sink_->records_mutex);
    sink_->records.clear();
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex records_mutex;
    std::vector<LogRecord> records;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const std::lock_guard lock(records_mutex);
      records.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                         std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace kest_test
