// The launcher's application context, and its grants as the shell's routing applies them.

#include "kest_launcher_lib/context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embedded_page.hpp"
#include "kest_shell/testing.hpp"

namespace {

namespace cmd = kest_shell::command;
using kest_shell::testing::HeadlessApp;

// Builds the context from the embedded page. A failed build is recorded as a test failure with its
// text, and an empty Context is returned so the test runs on and fails at its own checks instead
// of crashing.
kest_shell::Context built() {
  auto context = kest_launcher_lib::context::build(kest_launcher_lib::embedded_page());
  if (!context) ADD_FAILURE() << context.error();
  return context ? std::move(*context) : kest_shell::Context{};
}

// The package fields and the identifier are checked as exact strings. The version also feeds the
// app_version reply checked later by the Grants tests.
TEST(Context, PackageInformationAndIdentifier) {
  const kest_shell::Context context = built();
  EXPECT_EQ(context.info.name, "orvo-launcher");
  EXPECT_EQ(context.info.version, (kest_shell::SemVer{0, 1, 0}));
  EXPECT_EQ(context.info.authors, "");
  EXPECT_EQ(context.info.description, "Orvo launcher");
  EXPECT_EQ(context.info.package_name, "kest-launcher");
  EXPECT_EQ(context.identifier, "com.brenvo.orvo.launcher");
}

// The single window has no decorations, is not centred and has no maximum size. Its 640 by 480
// minimum lies below the initial 760 by 560.
TEST(Context, OneFramelessWindowMainOfAtLeast640By480) {
  const kest_shell::Context context = built();
  ASSERT_EQ(context.windows.size(), 1u);
  const kest_shell::WindowSettings& w = context.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Orvo");
  EXPECT_EQ(w.width, 760.0);
  EXPECT_EQ(w.height, 560.0);
  EXPECT_EQ(w.min_width, 640.0);
  EXPECT_EQ(w.min_height, 480.0);
  EXPECT_FALSE(w.max_width);
  EXPECT_FALSE(w.max_height);
  EXPECT_FALSE(w.centered);
  EXPECT_FALSE(w.decorations);
  // (value, expected) for every switch of the window
  const std::pair<bool, bool> switches[] = {
      {w.resizable, true},
      {w.maximizable, true},
      {w.minimizable, true},
      {w.closable, true},
      {w.visible, true},
      {w.focused, true},
      {w.focusable, true},
      {w.shadow, true},
      {w.drag_drop, true},
      {w.transparent, false},
      {w.maximized, false},
      {w.fullscreen, false},
      {w.always_on_top, false},
      {w.always_on_bottom, false},
      {w.visible_on_all_workspaces, false},
      {w.content_protected, false},
      {w.skip_taskbar, false},
  };
  // The pairs carry no names, so the index is printed; counting from zero, switch 9 is
  // transparent.
  for (std::size_t i = 0; i < std::size(switches); ++i) {
    EXPECT_EQ(switches[i].first, switches[i].second) << "switch " << i;
  }
}

// The icon files are listed in table order, which the expected vector fixes. Each must be served
// as image/png.
TEST(Context, TheWindowCarriesTheApplicationIconsPngImages) {
  const kest_shell::Context context = built();
  ASSERT_EQ(context.windows.size(), 1u);
  const kest_shell::PageTable& icon = context.windows[0].icon;
  std::vector<std::string> paths;
  for (const kest_shell::PageFile& file : icon.files()) paths.emplace_back(file.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/128x128.png", "/128x128@2x.png", "/32x32.png"}));
  for (const std::string& path : paths) {
    auto image = icon.serve(path);
    ASSERT_TRUE(image) << path;
    EXPECT_EQ(image->mime_type, "image/png") << path;
    // Bytes 1 to 3 of a PNG signature spell PNG. The size check keeps those reads in range and
    // requires more than the eight-byte signature.
    EXPECT_TRUE(image->body.size() > 8 && image->body[1] == 'P' && image->body[2] == 'N' &&
                image->body[3] == 'G')
        << path;
  }
}

// Pages are served by a path with a leading slash, and an unknown path gives a falsy result.
TEST(Context, CarriesTheEmbeddedPageWithItsEntry) {
  const kest_shell::Context context = built();
  auto index = context.pages.serve("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_FALSE(index->body.empty());
  EXPECT_FALSE(context.pages.serve("/missing.html"));
}

// Every grant names only window main, carries the shell: prefix and appears once, so a duplicate
// or widened grant fails here.
TEST(Context, EveryGrantIsForWindowMainAndNamedOnce) {
  const kest_shell::Context context = built();
  std::vector<std::string> seen;
  for (const kest_shell::Grant& grant : context.grants.entries()) {
    EXPECT_EQ(grant.windows.text(), "main") << grant.command;
    EXPECT_TRUE(grant.command.starts_with("shell:")) << grant.command;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), grant.command), 0) << grant.command;
    seen.push_back(grant.command);
  }
}

// Calls made as the page makes them, through the shell's routing with the launcher's grants.
class Grants : public ::testing::Test {
 protected:
  // Each test gets a headless app built from a default Builder and the launcher's context, so
  // calls pass through the real grant check.
  HeadlessApp app{kest_shell::Builder{}, built()};
};

TEST_F(Grants, ThePageMayListenQueryAndUseTheFiveWindowActions) {
  struct Case {
    std::string_view command;
    nlohmann::json args;
  };
  // Listening, unlistening, emitting, emit_to, the app and window queries and the window actions
  // are all granted. emit_to has no named constant and is spelled out.
  const Case allowed[] = {
      {cmd::event_listen, {{"event", "update://progress"}}},
      {cmd::event_unlisten, {{"event", "update://progress"}, {"id", 1}}},
      {cmd::event_emit, {{"event", "page://ping"}}},
      {"shell:event|emit_to", {{"event", "page://ping"}}},
      {cmd::app_version, nlohmann::json::object()},
      {cmd::app_identifier, nlohmann::json::object()},
      {cmd::window_is_maximized, nlohmann::json::object()},
      {cmd::window_inner_size, nlohmann::json::object()},
      {cmd::window_title, nlohmann::json::object()},
      {cmd::window_internal_toggle_maximize, nlohmann::json::object()},
      {cmd::window_minimize, nlohmann::json::object()},
      {cmd::window_toggle_maximize, nlohmann::json::object()},
      {cmd::window_close, nlohmann::json::object()},
      {cmd::window_start_dragging, nlohmann::json::object()},
      {cmd::window_start_resize_dragging, {{"direction", "SouthEast"}}},
  };
  for (const Case& c : allowed) {
    const kest_shell::Reply reply = app.call(std::string(c.command), c.args);
    // Granted calls pass the check; the headless shell may still not implement one.
    EXPECT_EQ(reply.payload.find("is not allowed"), std::string::npos)
        << c.command << ": " << reply.payload;
  }
  // These answers come from the context's package information: the version as a JSON string, the
  // package name and the identifier.
  EXPECT_EQ(app.call(std::string(cmd::app_version)).payload, "\"0.1.0\"");
  EXPECT_EQ(app.call(std::string(cmd::app_name)).payload, "\"orvo-launcher\"");
  EXPECT_EQ(app.call(std::string(cmd::app_identifier)).payload, "\"com.brenvo.orvo.launcher\"");
  // Minimize must also succeed outright in the headless shell, not only pass the grant check.
  EXPECT_TRUE(app.call(std::string(cmd::window_minimize)).ok);
}

// A refusal is an exact message naming the command and the window. set_title and maximize are
// refused while the title query and toggle_maximize are allowed, so grants are given per command,
// not per family.
TEST_F(Grants, HidingMovingResizingRetitlingDestroyingAndOpeningWindowsAreRefused) {
  const std::string_view refused[] = {
      cmd::window_hide,
      cmd::window_show,
      "shell:window|set_size",
      "shell:window|set_position",
      "shell:window|set_min_size",
      "shell:window|set_title",
      "shell:window|set_decorations",
      "shell:window|set_always_on_top",
      "shell:window|set_fullscreen",
      "shell:window|maximize",
      "shell:window|destroy",
      "shell:window|create",
      "shell:webview|create_webview_window",
      "shell:webview|set_webview_size",
  };
  for (std::string_view command : refused) {
    const kest_shell::Reply reply = app.call(std::string(command));
    EXPECT_FALSE(reply.ok) << command;
    EXPECT_EQ(reply.payload,
              "shell command " + std::string(command) + " is not allowed in window main");
  }
}

// The same commands granted to main are refused for a window labelled other, and the message names
// that window.
TEST_F(Grants, AnotherWindowMayCallNothing) {
  for (std::string_view command : {cmd::window_minimize, cmd::event_listen, cmd::app_version}) {
    // The third argument of call sets the label of the calling window.
    const kest_shell::Reply reply = app.call(std::string(command), {{"event", "x"}}, "other");
    EXPECT_FALSE(reply.ok) << command;
    EXPECT_EQ(reply.payload,
              "shell command " + std::string(command) + " is not allowed in window other");
  }
}

}  // namespace
