// The window test's program: one frameless window on the shell's GTK backend with the test
// page, two commands of its own, and grants for the window actions (not for hiding).
//
//   echo {...}                       -> {"args": {...}, "window": label}, answered from a worker
//   emit_from_worker {event, count}  -> null at once; then `count` events from a worker thread,
//                                       payloads {"n": 0}, {"n": 1}, ...
//   answer {ok, hex}                 -> the bytes given in hexadecimal, from a worker: as the
//                                       result's JSON text when `ok`, else as the error text

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kest_shell/shell.hpp"

namespace kest_shell_test {
std::span<const kest_shell::PageFile> window_test_page();
}

namespace {

using namespace kest_shell;

// Worker threads of the commands, joined before the program ends.
struct Workers {
  std::mutex mutex;
  std::vector<std::thread> threads;
  template <class F>
  void start(F work) {
    std::lock_guard lock(mutex);
    threads.emplace_back(std::move(work));
  }
  void join() {
    std::lock_guard lock(mutex);
    for (auto& thread : threads) thread.join();
    threads.clear();
  }
};

Context test_context() {
  Context context;
  context.info.name = "shell-window-test";
  context.info.version = *SemVer::parse("0.1.0");
  context.identifier = "com.example.shell.window-test";
  WindowSettings window;
  window.label = "main";
  window.page = "index.html";
  window.title = "Shell Window Test";
  window.width = 760;
  window.height = 560;
  window.min_width = 640;
  window.min_height = 480;
  window.decorations = false;
  context.windows.push_back(window);
  std::vector<Grant> grants;
  for (std::string_view name :
       {command::event_listen, command::event_unlisten, command::window_minimize,
        command::window_toggle_maximize, command::window_internal_toggle_maximize,
        command::window_close, command::window_start_dragging,
        command::window_start_resize_dragging, command::window_is_maximized,
        command::window_inner_size}) {
    grants.push_back(Grant{std::string(name), *WindowPattern::parse("main")});
  }
  context.grants = Grants(std::move(grants));
  context.pages = PageTable(kest_shell_test::window_test_page());
  return context;
}

}  // namespace

int main() {
  auto workers = std::make_shared<Workers>();
  Builder builder;
  builder.manage(workers);
  builder.invoke_handler([](Call& call) {
    auto pool = call.app().state<Workers>();
    if (call.command() == "echo") {
      pool->start([taken = std::move(call)]() mutable {
        taken.resolve_json(
            nlohmann::json{{"args", taken.args()}, {"window", taken.window_label()}});
      });
      return true;
    }
    if (call.command() == "answer") {
      auto ok = call.arg<bool>("ok");
      auto hex = call.arg<std::string>("hex");
      if (!ok || !hex) {
        call.reject(!ok ? ok.error() : hex.error());
        return true;
      }
      std::string bytes;
      for (std::size_t i = 0; i + 1 < hex->size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex->substr(i, 2), nullptr, 16));
      }
      pool->start([taken = std::move(call), ok = *ok, bytes]() mutable {
        if (ok) {
          taken.resolve(bytes);
        } else {
          taken.reject(bytes);
        }
      });
      return true;
    }
    if (call.command() == "emit_from_worker") {
      auto event = call.arg<std::string>("event");
      auto count = call.arg<std::uint64_t>("count");
      if (!event || !count) {
        call.reject(!event ? event.error() : count.error());
        return true;
      }
      AppHandle app = call.app();
      pool->start([app, name = *event, n = *count] {
        for (std::uint64_t i = 0; i < n; ++i) app.emit(name, nlohmann::json{{"n", i}}.dump());
      });
      call.resolve("null");
      return true;
    }
    return false;
  });
  auto result = run(std::move(builder), test_context());
  workers->join();
  if (!result) {
    std::fprintf(stderr, "shell_window_app: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
