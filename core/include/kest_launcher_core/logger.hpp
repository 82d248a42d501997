#pragma once
// Loggers by target name ("kest_launcher_core", "kest_launcher_core::remote", …).

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace kest_launcher_core {

// The logger registered under the target's name, or a new registered one whose records go to the
// sinks of spdlog's default logger as they are at the time of each record (so installing or
// replacing the default logger redirects every target's output). A new logger takes the level
// and pattern the registry holds for its name, and flushes the sinks after every record.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace kest_launcher_core
