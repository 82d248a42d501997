#pragma once
// The script injected at document start into every page the shell loads: it defines
// window.__KEST__ (the page's only door to the native side) and the drag region.

namespace kest_shell::gtk {

// The script handler the page posts its calls to.
inline constexpr const char* MESSAGE_HANDLER = "kest";
// The function the shell calls with (event, payload JSON text) to deliver an event.
inline constexpr const char* DELIVER_BODY =
    "window.__KEST_DELIVER__ && window.__KEST_DELIVER__(event, payload);";

extern const char* const BRIDGE_SCRIPT;

}  // namespace kest_shell::gtk
