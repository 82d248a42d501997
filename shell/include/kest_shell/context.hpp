#pragma once
// The static configuration of an application of the shell (its context): package information,
// the windows and their settings, the shell commands each window may call, and the page files
// the windows show. Every value is fixed before the shell runs; nothing here depends on a window
// system or on JSON.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kest_shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // "MAJOR.MINOR.PATCH" with decimal numbers and no leading zeros; none otherwise.
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct AppInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// One embedded page file: its path from the page root with a leading "/" and its bytes,
// Brotli-compressed. Tables are generated at build time and live in static storage.
struct PageFile {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
};

// What serving a page path gives.
struct PageResponse {
  std::string mime_type;           // "text/html", "text/javascript", "text/css", "font/woff2", …
  std::vector<std::uint8_t> body;  // decompressed
};

class PageTable {
 public:
  PageTable() = default;
  explicit PageTable(std::span<const PageFile> files) : files_(files) {}
  // Exact lookup of `path` (with its leading "/"); none for a path the table does not hold.
  // A file whose bytes do not decompress is a fatal programming error (the table is ours).
  std::optional<PageResponse> serve(std::string_view path) const;
  std::span<const PageFile> files() const noexcept { return files_; }

 private:
  std::span<const PageFile> files_;
};

// One window of the application. Sizes are logical pixels.
struct WindowSettings {
  std::string label;
  std::string page;  // path inside the page table, without the leading "/" ("index.html")
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool centered = false;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool shadow = true;
  bool transparent = false;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop = true;
  // The window's icon: PNG images of several sizes, from which the window system picks; empty for
  // the system's default. Where a system takes a program's icon from its resources (Windows),
  // the backend leaves the window's icon to the system.
  PageTable icon;
};

// A window-label pattern: "*" matches any run of characters, everything else itself.
class WindowPattern {
 public:
  // None for an empty pattern or one with characters outside [A-Za-z0-9_-*].
  static std::optional<WindowPattern> parse(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const noexcept { return text_; }

 private:
  explicit WindowPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// One shell command ("shell:window|minimize") that the windows matching `windows` may call.
struct Grant {
  std::string command;
  WindowPattern windows;
};

class Grants {
 public:
  Grants() = default;
  explicit Grants(std::vector<Grant> grants) : grants_(std::move(grants)) {}
  bool allows(std::string_view command, std::string_view window_label) const;
  std::span<const Grant> entries() const noexcept { return grants_; }

 private:
  std::vector<Grant> grants_;
};

// The shell commands this shell implements, with their arguments and results. The core answers
// the event and application ones, the window backend the window ones (for the calling window).
// A "shell:" name that the grants list but nobody implements is rejected as not supported.
namespace command {
// {event: text} -> the listener id (unsigned integer)
inline constexpr std::string_view event_listen = "shell:event|listen";
// {event: text, id: unsigned integer} -> null (an unknown id is no error)
inline constexpr std::string_view event_unlisten = "shell:event|unlisten";
// {event: text, payload: any JSON (null when absent)} -> null; sent to every window
inline constexpr std::string_view event_emit = "shell:event|emit";
// {} -> text, text ("MAJOR.MINOR.PATCH"), text, text, null (no installer bundle), boolean
inline constexpr std::string_view app_name = "shell:app|name";
inline constexpr std::string_view app_version = "shell:app|version";
inline constexpr std::string_view app_identifier = "shell:app|identifier";
inline constexpr std::string_view app_shell_version = "shell:app|shell_version";
inline constexpr std::string_view app_bundle_type = "shell:app|bundle_type";
inline constexpr std::string_view app_supports_multiple_windows =
    "shell:app|supports_multiple_windows";
// Window actions on the calling window: {} -> null
inline constexpr std::string_view window_minimize = "shell:window|minimize";
inline constexpr std::string_view window_toggle_maximize = "shell:window|toggle_maximize";
// The drag region's double click.
inline constexpr std::string_view window_internal_toggle_maximize =
    "shell:window|internal_toggle_maximize";
inline constexpr std::string_view window_close = "shell:window|close";
inline constexpr std::string_view window_hide = "shell:window|hide";
inline constexpr std::string_view window_show = "shell:window|show";
// Needs the primary button still held from its last press on the page; refused otherwise.
inline constexpr std::string_view window_start_dragging = "shell:window|start_dragging";
// {direction: "North", "South", "East", "West", "NorthEast", "NorthWest", "SouthEast",
// "SouthWest"} -> null; the same button rule.
inline constexpr std::string_view window_start_resize_dragging =
    "shell:window|start_resize_dragging";
// Read-only queries of the calling window: {} -> boolean
inline constexpr std::string_view window_is_maximized = "shell:window|is_maximized";
inline constexpr std::string_view window_is_minimized = "shell:window|is_minimized";
inline constexpr std::string_view window_is_visible = "shell:window|is_visible";
inline constexpr std::string_view window_is_decorated = "shell:window|is_decorated";
inline constexpr std::string_view window_is_resizable = "shell:window|is_resizable";
inline constexpr std::string_view window_is_focused = "shell:window|is_focused";
// {} -> text
inline constexpr std::string_view window_title = "shell:window|title";
// {} -> {width, height} in logical pixels; {x, y}; a number
inline constexpr std::string_view window_inner_size = "shell:window|inner_size";
inline constexpr std::string_view window_outer_size = "shell:window|outer_size";
inline constexpr std::string_view window_outer_position = "shell:window|outer_position";
inline constexpr std::string_view window_scale_factor = "shell:window|scale_factor";
}  // namespace command

// The version of this shell ("shell:app|shell_version").
inline constexpr std::string_view shell_version = "0.1.0";

struct Context {
  AppInfo info;
  std::string identifier;
  std::vector<WindowSettings> windows;
  Grants grants;
  PageTable pages;
};

}  // namespace kest_shell
