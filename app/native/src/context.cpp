#include "kest_launcher_lib/context.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "embedded_page.hpp"

namespace kest_launcher_lib::context {

namespace {

// The version of the executable, from the build (the project's version).
constexpr std::string_view VERSION_TEXT = KEST_LAUNCHER_VERSION;

namespace cmd = kest_shell::command;

// The shell commands the page may call from window "main", named in the shell's scheme (by the
// shell's own constants where it implements them; a granted name that the shell does not
// implement is answered as not supported). The page itself uses only the event subscriptions
// and the five window actions; the rest is the shell's core set of read-only facilities.
// Not granted: hiding or showing, moving or resizing by value, retitling, destroying, changing
// decorations or any other window setting, opening a window.
constexpr auto GRANTED = std::to_array<std::string_view>({
    // the event bus
    cmd::event_listen,
    cmd::event_unlisten,
    cmd::event_emit,
    "shell:event|emit_to",
    // application information and application event listeners
    cmd::app_name,
    cmd::app_version,
    cmd::app_identifier,
    cmd::app_shell_version,
    cmd::app_bundle_type,
    cmd::app_supports_multiple_windows,
    "shell:app|register_listener",
    "shell:app|remove_listener",
    // path helpers
    "shell:path|basename",
    "shell:path|dirname",
    "shell:path|extname",
    "shell:path|join",
    "shell:path|normalize",
    "shell:path|resolve",
    "shell:path|resolve_directory",
    "shell:path|is_absolute",
    // image helpers
    "shell:image|new",
    "shell:image|from_bytes",
    "shell:image|from_path",
    "shell:image|rgba",
    "shell:image|size",
    // menus
    "shell:menu|new",
    "shell:menu|append",
    "shell:menu|prepend",
    "shell:menu|insert",
    "shell:menu|remove",
    "shell:menu|remove_at",
    "shell:menu|items",
    "shell:menu|get",
    "shell:menu|popup",
    "shell:menu|create_default",
    "shell:menu|set_as_app_menu",
    "shell:menu|set_as_window_menu",
    "shell:menu|text",
    "shell:menu|set_text",
    "shell:menu|is_enabled",
    "shell:menu|set_enabled",
    "shell:menu|set_accelerator",
    "shell:menu|is_checked",
    "shell:menu|set_checked",
    "shell:menu|set_icon",
    // tray icons
    "shell:tray|new",
    "shell:tray|get_by_id",
    "shell:tray|remove_by_id",
    "shell:tray|set_icon",
    "shell:tray|set_menu",
    "shell:tray|set_tooltip",
    "shell:tray|set_title",
    "shell:tray|set_visible",
    "shell:tray|set_temp_dir_path",
    "shell:tray|set_icon_as_template",
    "shell:tray|set_show_menu_on_left_click",
    // releasing shell resources
    "shell:resources|close",
    // web-view queries
    "shell:webview|get_all_webviews",
    "shell:webview|webview_position",
    "shell:webview|webview_size",
    "shell:webview|internal_toggle_devtools",
    // read-only window queries
    "shell:window|get_all_windows",
    cmd::window_scale_factor,
    "shell:window|inner_position",
    cmd::window_outer_position,
    cmd::window_inner_size,
    cmd::window_outer_size,
    "shell:window|current_monitor",
    "shell:window|primary_monitor",
    "shell:window|monitor_from_point",
    "shell:window|available_monitors",
    "shell:window|cursor_position",
    cmd::window_title,
    "shell:window|theme",
    "shell:window|is_fullscreen",
    cmd::window_is_maximized,
    cmd::window_is_minimized,
    cmd::window_is_focused,
    cmd::window_is_decorated,
    cmd::window_is_visible,
    cmd::window_is_resizable,
    "shell:window|is_maximizable",
    "shell:window|is_minimizable",
    "shell:window|is_closable",
    "shell:window|is_enabled",
    "shell:window|is_always_on_top",
    // the maximise toggle that the drag region's double click uses
    cmd::window_internal_toggle_maximize,
    // the five window actions
    cmd::window_close,
    cmd::window_minimize,
    cmd::window_start_dragging,
    cmd::window_start_resize_dragging,
    cmd::window_toggle_maximize,
});

kest_shell::WindowSettings main_window() {
  kest_shell::WindowSettings w;
  w.label = std::string(MAIN_WINDOW);
  w.page = "index.html";
  w.title = "Orvo";
  w.width = 760;
  w.height = 560;
  w.min_width = 640;
  w.min_height = 480;
  w.max_width.reset();
  w.max_height.reset();
  w.centered = false;
  w.decorations = false;
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.visible = true;
  w.focused = true;
  w.focusable = true;
  w.shadow = true;
  w.transparent = false;
  w.maximized = false;
  w.fullscreen = false;
  w.always_on_top = false;
  w.always_on_bottom = false;
  w.visible_on_all_workspaces = false;
  w.content_protected = false;
  w.skip_taskbar = false;
  w.drag_drop = true;
  // The application icon's images (the PNG files of "icons/"), for systems whose windows take
  // their icon from the window's settings.
  w.icon = kest_shell::PageTable(window_icon_files());
  return w;
}

}  // namespace

std::expected<kest_shell::Context, std::string> build(kest_shell::PageTable pages) {
  auto version = kest_shell::SemVer::parse(VERSION_TEXT);
  if (!version) return std::unexpected(fmt::format("invalid version {:?}", VERSION_TEXT));
  auto pattern = kest_shell::WindowPattern::parse(MAIN_WINDOW);
  if (!pattern) return std::unexpected(fmt::format("invalid window pattern {:?}", MAIN_WINDOW));

  std::vector<kest_shell::Grant> grants;
  grants.reserve(GRANTED.size());
  for (std::string_view command : GRANTED) grants.push_back({std::string(command), *pattern});

  kest_shell::Context context;
  context.info = {
      .name = "orvo-launcher",
      .version = *version,
      .authors = "",
      .description = "Orvo launcher",
      .package_name = "kest-launcher",
  };
  context.identifier = std::string(IDENTIFIER);
  context.windows.push_back(main_window());
  context.grants = kest_shell::Grants(std::move(grants));
  context.pages = pages;
  return context;
}

}  // namespace kest_launcher_lib::context
