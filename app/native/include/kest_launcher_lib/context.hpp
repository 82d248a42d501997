#pragma once
// The launcher's application context: package information, identifier, the one window "main"
// and its settings, the shell commands its page may call, and the embedded page files. Every
// value is fixed when the executable is built.

#include <expected>
#include <string>
#include <string_view>

#include "kest_shell/context.hpp"

namespace kest_launcher_lib::context {

inline constexpr std::string_view IDENTIFIER = "com.brenvo.orvo.launcher";
// The one window's label; every grant is limited to it.
inline constexpr std::string_view MAIN_WINDOW = "main";

// The context around the given page table. Fails, naming the value, when one of the fixed
// values (the version, a window pattern) does not parse: a programming error that start-up
// treats as fatal.
std::expected<kest_shell::Context, std::string> build(kest_shell::PageTable pages);

}  // namespace kest_launcher_lib::context
