#include "kest_launcher_core/logger.hpp"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <string>

namespace kest_launcher_core {
namespace {

// Hands every record to the current default logger's sinks, each applying its own level and
// format.
class DefaultSinks final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    // A default logger made from one of these loggers would hand records back here forever.
    thread_local bool forwarding = false;
    if (forwarding) return;
    const auto fallback = spdlog::default_logger();
    if (!fallback) return;
    struct Guard {
      bool& flag;
      ~Guard() { flag = false; }
    } guard{forwarding};
    forwarding = true;
    for (const auto& target : fallback->sinks()) {
      if (target->should_log(msg.level)) target->log(msg);
    }
  }
  void flush() override {
    const auto fallback = spdlog::default_logger();
    if (!fallback) return;
    for (const auto& target : fallback->sinks()) target->flush();
  }
  // The default sinks keep their own formats.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

std::mutex& creation_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  const std::string name(target);
  if (auto found = spdlog::get(name)) return found;
  const std::lock_guard lock(creation_mutex());
  if (auto found = spdlog::get(name)) return found;
  auto created = std::make_shared<spdlog::logger>(name, std::make_shared<DefaultSinks>());
  try {
    spdlog::initialize_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // Registered meanwhile by code that does not use this helper.
    if (auto found = spdlog::get(name)) return found;
  }
  // Every record reaches the log file as it is written, so that what the Logs panel reads is
  // current (the registry's flush level would otherwise leave records in a file sink's buffer).
  created->flush_on(spdlog::level::trace);
  return created;
}

}  // namespace kest_launcher_core
