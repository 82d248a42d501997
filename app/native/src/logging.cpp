/*
 * Sets up the process-wide spdlog logger. A filter, parsed from an environment variable or a
 * default, decides per target and level what is written. One RecordSink formats each passing
 * record and writes it to the launcher's log file or to standard error. A filter item covers its
 * target and every `::`-separated descendant, and the longest covering item sets the threshold.
 */
#include "kest_launcher_lib/logging.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kest_launcher_core/launch.hpp"
#include "kest_launcher_core/logs_folder.hpp"
#include "kest_platform/ascii.hpp"
#include "kest_platform/bytes.hpp"
#include "kest_platform/console.hpp"
#include "kest_platform/file.hpp"

namespace kest_launcher_lib::logging {

namespace ascii = kest_platform::ascii;

namespace {

using spdlog::level::level_enum;

// A level name in any case of its ASCII letters.
std::optional<level_enum> parse_level(std::string_view text) {
  // Only ASCII letters are folded, so "WARN" and "Warn" both give warn. No name gives critical.
  const std::string lower = ascii::to_lower(text);
  if (lower == "trace") return level_enum::trace;
  if (lower == "debug") return level_enum::debug;
  if (lower == "info") return level_enum::info;
  if (lower == "warn") return level_enum::warn;
  if (lower == "error") return level_enum::err;
  if (lower == "off") return level_enum::off;
  return std::nullopt;
}

// Matches whole path segments. Target "kest" covers "kest" and "kest::net" but not "kestrel",
// whose remainder "rel" is neither empty nor starts with "::".
bool covers(std::string_view target, std::string_view record_target) {
  if (!record_target.starts_with(target)) return false;
  const auto rest = record_target.substr(target.size());
  return rest.empty() || rest.starts_with("::");
}

std::string_view level_name(level_enum level) {
  switch (level) {
    case level_enum::trace:
      return "TRACE";
    case level_enum::debug:
      return "DEBUG";
    case level_enum::info:
      return "INFO";
    case level_enum::warn:
      return "WARN";
    case level_enum::err:
      return "ERROR";
    case level_enum::critical:
      return "CRITICAL";
    default:
      return "OFF";
  }
}

std::string_view level_colour(level_enum level) {
  switch (level) {
    case level_enum::trace:
      return "\x1b[36m";
    case level_enum::debug:
      return "\x1b[34m";
    case level_enum::info:
      return "\x1b[32m";
    case level_enum::warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

// Formats, filters and writes every record; to the launcher's log file when one is open, else to
// standard error. Each record is one write, so nothing is buffered in the process.
class RecordSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RecordSink(Filter filter, std::optional<kest_platform::File> file, bool colour)
      : filter_(std::move(filter)), file_(std::move(file)), colour_(colour) {}

 protected:
  // The logger's name serves as the target, both for the filter and for the target field of the
  // written line.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (!filter_.enabled(target, msg.level)) return;
    const std::string line =
        format_record(msg.time, msg.level, target,
                      std::string_view(msg.payload.data(), msg.payload.size()), colour_);
    if (file_) {
      // A record that cannot be written is lost; there is nowhere to report it.
      (void)file_->write_all(kest_platform::as_bytes(line));
    } else {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  }
  void flush_() override {}

 private:
  Filter filter_;
  std::optional<kest_platform::File> file_;
  bool colour_;
};

}  // namespace

// Items are comma-separated and trimmed, and empty ones are skipped. A bare level name sets the
// fallback, the last one winning. A bare non-level word enables that target at trace.
// "target=level" is added only when both sides are valid. Example: "info, kest::net=debug, ui"
// gives fallback info, kest::net at debug and ui at trace.
Filter Filter::parse(std::string_view items) {
  Filter filter;
  std::optional<level_enum> fallback;
  while (true) {
    const auto comma = items.find(',');
    const auto item = ascii::trim(items.substr(0, comma));
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(item)) {
          fallback = *level;
        } else {
          filter.targets_.emplace_back(std::string(item), level_enum::trace);
        }
      } else {
        const auto target = ascii::trim(item.substr(0, eq));
        const auto level = parse_level(ascii::trim(item.substr(eq + 1)));
        if (!target.empty() && level) filter.targets_.emplace_back(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    items.remove_prefix(comma + 1);
  }
  if (fallback) filter.fallback_ = *fallback;
  return filter;
}

bool Filter::enabled(std::string_view target, level_enum level) const {
  level_enum threshold = fallback_;
  std::size_t best = 0;
  bool matched = false;
  // With "kest"=warn and "kest::net"=debug, a record from "kest::net::tls" at info passes. Both
  // items cover it, the longer one gives debug, and info >= debug.
  for (const auto& [name, item_level] : targets_) {
    // Later items win over earlier ones naming the same target.
    if (covers(name, target) && (!matched || name.size() >= best)) {
      threshold = item_level;
      best = name.size();
      matched = true;
    }
  }
  // off passes nothing, whether it is the record's level or the threshold.
  return level != level_enum::off && threshold != level_enum::off && level >= threshold;
}

// The lowest level that any item or the fallback allows. It becomes spdlog's global level, so no
// target's records are dropped before the sink filters them.
level_enum Filter::most_detailed() const {
  level_enum most = fallback_;
  for (const auto& [name, level] : targets_) most = std::min(most, level);
  return most;
}

// Anything other than exactly "never" or "always", an unset variable included, gives Auto. The
// comparison is case-sensitive.
Style style_from(std::optional<std::string_view> value) {
  if (value == "never") return Style::Never;
  if (value == "always") return Style::Always;
  return Style::Auto;
}

// Gives "[time level target] message" with the time floored to whole seconds and marked Z. Each
// line after a newline in the message is indented by four spaces, so a record's extent stays
// visible.
std::string format_record(std::chrono::system_clock::time_point when, level_enum level,
                          std::string_view target, std::string_view message, bool colour) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  std::string out = fmt::format("[{:%Y-%m-%dT%H:%M:%S}Z ", seconds);
  if (colour) {
    out += level_colour(level);
    out += level_name(level);
    out += "\x1b[0m";
  } else {
    out += level_name(level);
  }
  out += ' ';
  out += target;
  out += "] ";
  for (const char c : message) {
    out += c;
    if (c == '\n') out += "    ";
  }
  out += '\n';
  return out;
}

void init_logging(const std::filesystem::path& install_dir) {
  // Start-up's messages, records and fatal reports reach standard error as written: "\n" ends
  // each line on every system.
  kest_platform::write_stderr_as_given();
  const char* filter_var = std::getenv(kest_launcher_core::LOG_FILTER_VAR);
  const char* style_var = std::getenv(LOG_STYLE_VAR);
  Filter filter = Filter::parse(filter_var != nullptr ? filter_var : DEFAULT_FILTER);
  const Style style =
      style_from(style_var != nullptr ? std::optional<std::string_view>(style_var) : std::nullopt);

  std::optional<kest_platform::File> file;
  // A log file that cannot be opened is not fatal: records then go to standard error. The reason
  // is written there directly because the logger does not exist yet.
  auto opened =
      kest_launcher_core::logs::open_launcher_log(kest_launcher_core::logs::logs_dir(install_dir));
  if (opened) {
    file = std::move(*opened);
  } else {
    const std::string line =
        fmt::format("could not open the launcher log: {}\n", opened.error().display());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // Under Auto, colour follows whether the actual destination is a terminal. A log file therefore
  // gets escape sequences only under Always, unless the file itself is a terminal.
  const bool terminal =
      file ? kest_platform::is_terminal(*file) : kest_platform::stderr_is_terminal();
  const bool colour = style == Style::Always || (style == Style::Auto && terminal);

  const auto most_detailed = filter.most_detailed();
  auto sink = std::make_shared<RecordSink>(std::move(filter), std::move(file), colour);
  // Its own level is trace, so only the global level and the sink's filter decide what is written.
  auto logger = std::make_shared<spdlog::logger>("", std::move(sink));
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
  // Every target's logger passes what some target may write; the sink decides per target.
  spdlog::set_level(most_detailed);
}

}  // namespace kest_launcher_lib::logging
