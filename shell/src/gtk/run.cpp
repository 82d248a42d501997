// The window backend on WebKitGTK 4.1 and GTK 3: one GtkWindow with one web view per window of
// the context, the page served from the page table on the shell's own URI scheme, the bridge
// for calls and events, and the window operations.
//
// Threads: GTK and WebKit live on the thread that calls run() (the process's main thread).
// Answers and events may come from any thread; they go through one queue that the main loop
// drains in the order they were posted.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app.hpp"
#include "bridge.hpp"
#include "bridge_script.hpp"
#include "kest_shell/shell.hpp"
#include "ref.hpp"
#include "window_icon.hpp"

namespace kest_shell {

namespace {

using gtk::ObjectRef;
using gtk::Ref;

constexpr const char* SCHEME = "kest";
constexpr const char* HOST = "app";
constexpr const char* UNDELIVERABLE =
    "the shell could not deliver the answer: it is not UTF-8 text";

// Work for the main thread, run in posting order. After close() nothing more runs.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    tasks_.push_back(std::move(task));
    if (source_ == 0) {
      source_ =
          g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain,
                          new std::shared_ptr<MainQueue>(shared_from_this()), &MainQueue::release);
    }
  }

  // On the main thread, once the loop has ended: drops what is left.
  void close() {
    std::deque<std::function<void()>> dropped;
    guint source = 0;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(tasks_);
      source = std::exchange(source_, 0);
    }
    if (source != 0) g_source_remove(source);
  }

 private:
  static gboolean drain(gpointer data) {
    auto& queue = **static_cast<std::shared_ptr<MainQueue>*>(data);
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(queue.mutex_);
        if (queue.tasks_.empty()) {
          queue.source_ = 0;
          return G_SOURCE_REMOVE;
        }
        task = std::move(queue.tasks_.front());
        queue.tasks_.pop_front();
      }
      task();
    }
  }
  static void release(gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); }

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  guint source_ = 0;
  bool closed_ = false;
};

std::thread::id g_main_thread;

// One page call's way back: the boxed reply and the script context its value is made in.
// Released on the main thread; one left over after the loop ended is let go unreleased.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : context_(gtk::share(context)), reply_(webkit_script_message_reply_ref(reply)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (std::this_thread::get_id() != g_main_thread) {
      reply_.release();
      context_.release();
    }
  }

  void send(const Reply& reply) {
    // The reply travels as a script string, which must be UTF-8 without NUL; one that is not
    // would reach the page as no answer at all, so the call is rejected with a fixed text.
    const bool deliverable =
        g_utf8_validate(reply.payload.data(), static_cast<gssize>(reply.payload.size()), nullptr);
    std::string envelope =
        deliverable ? (reply.ok ? "1" : "0") + reply.payload : std::string("0") + UNDELIVERABLE;
    Ref<GBytes, &g_bytes_unref> bytes(g_bytes_new(envelope.data(), envelope.size()));
    ObjectRef<JSCValue> value(jsc_value_new_string_from_bytes(context_.get(), bytes.get()));
    webkit_script_message_reply_return_value(reply_.get(), value.get());
  }

 private:
  // In this order, so that the reply goes first.
  ObjectRef<JSCContext> context_;
  Ref<WebKitScriptMessageReply, &webkit_script_message_reply_unref> reply_;
};

struct Press {
  guint button = 0;
  double x_root = 0;
  double y_root = 0;
  guint32 time = 0;
  bool held = false;
};

class GtkBackend;

struct Window {
  GtkBackend* backend = nullptr;
  WindowSettings settings;
  // Not held: GTK keeps the window until it is destroyed, the window its view; both are cleared
  // when the window is destroyed.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  Press press;
  // The handlers that get this window as their data.
  gtk::Signals signals;
};

std::optional<GdkWindowEdge> edge_for(std::string_view direction) {
  struct Entry {
    std::string_view name;
    GdkWindowEdge edge;
  };
  static constexpr Entry EDGES[] = {
      {"North", GDK_WINDOW_EDGE_NORTH},
      {"South", GDK_WINDOW_EDGE_SOUTH},
      {"East", GDK_WINDOW_EDGE_EAST},
      {"West", GDK_WINDOW_EDGE_WEST},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
      {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
  };
  for (const auto& entry : EDGES) {
    if (entry.name == direction) return entry.edge;
  }
  return std::nullopt;
}

// Scheme and host of a URI; none when it does not parse.
std::optional<std::pair<std::string, std::string>> scheme_and_host(const char* uri) {
  Ref<GUri, &g_uri_unref> parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  if (!parsed) return std::nullopt;
  const char* host = g_uri_get_host(parsed.get());
  return std::pair<std::string, std::string>{g_uri_get_scheme(parsed.get()), host ? host : ""};
}

bool is_own_uri(const char* uri) {
  auto parts = scheme_and_host(uri);
  return parts && parts->first == SCHEME && parts->second == HOST;
}

template <class F>
GCallback callback(F function) {
  return reinterpret_cast<GCallback>(function);
}

void begin_drag(Window& window, Call call, std::optional<GdkWindowEdge> edge) {
  // Only while the button of the last press on the page is still down, checked against the
  // pointer itself too: a window manager that ran a drag may have taken the release.
  const Press& press = window.press;
  bool held = press.held && press.button >= 1 && press.button <= 5;
  if (held) {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window.window));
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk_window, gdk_seat_get_pointer(seat), nullptr, nullptr, &mask);
    held = (mask & (GDK_BUTTON1_MASK << (press.button - 1))) != 0;
  }
  if (!held) {
    call.reject("no mouse button is held down on the page");
    return;
  }
  // The window manager's move or resize starts from the press, not from where the pointer is
  // now: the pointer may have gone on while the page's call crossed the bridge, and the window
  // must keep the grabbed point under it all the same.
  int x = static_cast<int>(std::lround(press.x_root));
  int y = static_cast<int>(std::lround(press.y_root));
  int button = static_cast<int>(press.button);
  if (edge) {
    gtk_window_begin_resize_drag(window.window, *edge, button, x, y, press.time);
  } else {
    gtk_window_begin_move_drag(window.window, button, x, y, press.time);
  }
  window.press.held = false;  // the window manager has the pointer now
  call.resolve("null");
}

GtkWidget* widget_of(const Window& window) {
  return GTK_WIDGET(window.window);
}

GdkWindowState state_of(const Window& window) {
  GdkWindow* gdk_window = gtk_widget_get_window(widget_of(window));
  return gdk_window ? gdk_window_get_state(gdk_window) : GdkWindowState{};
}

GdkRectangle frame_of(const Window& window) {
  GdkRectangle frame{};
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget_of(window))) {
    gdk_window_get_frame_extents(gdk_window, &frame);
  }
  return frame;
}

void toggle_maximize(Window& window, Call call) {
  if (!window.settings.maximizable || !window.settings.resizable) {
    return call.reject("window " + window.settings.label + " cannot be maximized");
  }
  if (gtk_window_is_maximized(window.window)) {
    gtk_window_unmaximize(window.window);
  } else {
    gtk_window_maximize(window.window);
  }
  call.resolve("null");
}

void close_window(Window& window, Call call) {
  // Answered first: the page goes away with its window.
  call.resolve("null");
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        gtk_window_close(GTK_WINDOW(data));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(window.window), g_object_unref);
}

void start_resize_dragging(Window& window, Call call) {
  auto direction = call.arg<std::string>("direction");
  if (!direction) return call.reject(std::move(direction.error()));
  auto edge = edge_for(*direction);
  if (!edge) return call.reject("unknown resize direction " + *direction);
  begin_drag(window, std::move(call), edge);
}

// The window operations and queries of the shell, each on the calling window. An operation
// answers null once done; a query answers its value.
struct WindowCommand {
  std::string_view name;
  void (*run)(Window& window, Call call);
};

constexpr WindowCommand WINDOW_COMMANDS[] = {
    {command::window_minimize,
     [](Window& window, Call call) {
       gtk_window_iconify(window.window);
       call.resolve("null");
     }},
    {command::window_toggle_maximize, toggle_maximize},
    {command::window_internal_toggle_maximize, toggle_maximize},
    {command::window_close, close_window},
    {command::window_hide,
     [](Window& window, Call call) {
       gtk_widget_hide(widget_of(window));
       call.resolve("null");
     }},
    {command::window_show,
     [](Window& window, Call call) {
       gtk_widget_show(widget_of(window));
       call.resolve("null");
     }},
    {command::window_start_dragging,
     [](Window& window, Call call) { begin_drag(window, std::move(call), std::nullopt); }},
    {command::window_start_resize_dragging, start_resize_dragging},
    {command::window_is_maximized,
     [](Window& window, Call call) {
       call.resolve_json(gtk_window_is_maximized(window.window) != 0);
     }},
    {command::window_is_minimized,
     [](Window& window, Call call) {
       call.resolve_json((state_of(window) & GDK_WINDOW_STATE_ICONIFIED) != 0);
     }},
    {command::window_is_visible,
     [](Window& window, Call call) {
       call.resolve_json(gtk_widget_get_visible(widget_of(window)) != 0);
     }},
    {command::window_is_decorated,
     [](Window& window, Call call) {
       call.resolve_json(gtk_window_get_decorated(window.window) != 0);
     }},
    {command::window_is_resizable,
     [](Window& window, Call call) {
       call.resolve_json(gtk_window_get_resizable(window.window) != 0);
     }},
    {command::window_is_focused,
     [](Window& window, Call call) {
       call.resolve_json(gtk_window_is_active(window.window) != 0);
     }},
    {command::window_title,
     [](Window& window, Call call) {
       call.resolve_json(std::string(gtk_window_get_title(window.window)));
     }},
    {command::window_scale_factor,
     [](Window& window, Call call) {
       call.resolve_json(static_cast<double>(gtk_widget_get_scale_factor(widget_of(window))));
     }},
    {command::window_inner_size,
     [](Window& window, Call call) {
       int width = 0, height = 0;
       gtk_window_get_size(window.window, &width, &height);
       call.resolve_json(nlohmann::json{{"width", width}, {"height", height}});
     }},
    {command::window_outer_size,
     [](Window& window, Call call) {
       GdkRectangle frame = frame_of(window);
       call.resolve_json(nlohmann::json{{"width", frame.width}, {"height", frame.height}});
     }},
    {command::window_outer_position,
     [](Window& window, Call call) {
       GdkRectangle frame = frame_of(window);
       call.resolve_json(nlohmann::json{{"x", frame.x}, {"y", frame.y}});
     }},
};

void window_command(Window& window, Call call) {
  for (const auto& entry : WINDOW_COMMANDS) {
    if (entry.name == call.command()) return entry.run(window, std::move(call));
  }
  call.reject("shell command " + call.command() + " is not supported");
}

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(std::shared_ptr<App> app)
      : app_(std::move(app)), queue_(std::make_shared<MainQueue>()) {}

  std::expected<void, std::string> run();

  bool emit_to_all(std::string_view event, const std::string& payload_json) override {
    if (open_windows_.load() == 0) return false;
    queue_->post([this, event = std::string(event), payload = payload_json] {
      for (const auto& window : windows_) {
        if (window->view != nullptr) deliver(*window, event, payload);
      }
    });
    return true;
  }

  void shell_command(Call call) override;

 private:
  void create_window(const WindowSettings& settings);
  void deliver(Window& window, const std::string& event, const std::string& payload);

  static void on_page_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data);
  static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data);
  static void on_realize(GtkWidget* widget, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
#ifdef KEST_AUTOMATION
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data);
#endif

  std::shared_ptr<App> app_;
  std::shared_ptr<MainQueue> queue_;
  ObjectRef<WebKitWebContext> context_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::atomic<std::size_t> open_windows_{0};
  bool looping_ = false;
  // The handlers that get this backend as their data.
  gtk::Signals signals_;
};

std::expected<void, std::string> GtkBackend::run() {
  const Context& context = app_->context();
  if (context.windows.empty()) return std::unexpected(std::string("the context has no window"));
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("the display cannot be opened"));
  }
  g_main_thread = std::this_thread::get_id();
  // Glyphs on whole pixels: with lighter hinting the web view places them between pixels,
  // which smears a face drawn in whole pixels (the page's 11 px pixel font) into grey, bold
  // strokes. Antialiasing stays as the desktop has it, so smooth faces keep their edges.
  g_object_set(gtk_settings_get_default(), "gtk-xft-hinting", 1, "gtk-xft-hintstyle", "hintfull",
               nullptr);

  // An ephemeral context: the page keeps nothing of its own on disk.
  context_ = ObjectRef<WebKitWebContext>(webkit_web_context_new_ephemeral());
  // A scheme stays registered as long as its context: the context is dropped below, once the
  // loop (the only place its requests are served) has ended.
  webkit_web_context_register_uri_scheme(context_.get(), SCHEME, &GtkBackend::on_page_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  // Secure and CORS-enabled, never local: module scripts from a local scheme are refused.
  webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
#ifdef KEST_AUTOMATION
  webkit_web_context_set_automation_allowed(context_.get(), TRUE);
  signals_.connect(context_.get(), "automation-started", callback(&on_automation_started), this);
#endif

  app_->attach_backend(this);
  for (const auto& settings : context.windows) create_window(settings);
  looping_ = true;
  gtk_main();
  looping_ = false;
  app_->detach_backend();
  queue_->close();
  for (const auto& window : windows_) {
    if (window->window != nullptr) gtk_widget_destroy(GTK_WIDGET(window->window));
  }
  context_.reset();
  return {};
}

void GtkBackend::create_window(const WindowSettings& settings) {
  auto owned = std::make_unique<Window>();
  Window& window = *owned;
  window.backend = this;
  window.settings = settings;
  windows_.push_back(std::move(owned));

  ObjectRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
  Ref<WebKitUserScript, &webkit_user_script_unref> script(
      webkit_user_script_new(gtk::BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), script.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content.get(), gtk::MESSAGE_HANDLER, nullptr);
  window.signals.connect(
      content.get(),
      (std::string("script-message-with-reply-received::") + gtk::MESSAGE_HANDLER).c_str(),
      callback(&on_message), &window);

#ifdef KEST_AUTOMATION
  constexpr gboolean automated = TRUE;
#else
  constexpr gboolean automated = FALSE;
#endif
  window.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                             "user-content-manager", content.get(),
                                             "is-controlled-by-automation", automated, nullptr));
  WebKitSettings* web_settings = webkit_web_view_get_settings(window.view);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
#ifdef KEST_AUTOMATION
  webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, TRUE);
#endif

  window.signals.connect(window.view, "decide-policy", callback(&on_decide_policy), &window);
  window.signals.connect(window.view, "create", callback(&on_create), &window);
  window.signals.connect(window.view, "load-changed", callback(&on_load_changed), &window);
  window.signals.connect(window.view, "button-press-event", callback(&on_button_press), &window);
  window.signals.connect(window.view, "button-release-event", callback(&on_button_release),
                         &window);
  if (!settings.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(window.view));

  window.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* gtk_window = window.window;
  gtk_window_set_title(gtk_window, settings.title.c_str());
  gtk_window_set_default_size(gtk_window, static_cast<int>(std::lround(settings.width)),
                              static_cast<int>(std::lround(settings.height)));
  GdkGeometry geometry{};
  int hints = 0;
  if (settings.min_width || settings.min_height) {
    geometry.min_width = static_cast<int>(std::lround(settings.min_width.value_or(0)));
    geometry.min_height = static_cast<int>(std::lround(settings.min_height.value_or(0)));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (settings.max_width || settings.max_height) {
    geometry.max_width = static_cast<int>(std::lround(settings.max_width.value_or(G_MAXINT16)));
    geometry.max_height = static_cast<int>(std::lround(settings.max_height.value_or(G_MAXINT16)));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) {
    gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry,
                                  static_cast<GdkWindowHints>(hints));
  }
  if (settings.centered) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(gtk_window, settings.decorations);
  gtk_window_set_resizable(gtk_window, settings.resizable);
  gtk_window_set_deletable(gtk_window, settings.closable);
  gtk_window_set_focus_on_map(gtk_window, settings.focused);
  gtk_window_set_accept_focus(gtk_window, settings.focusable);
  gtk_window_set_keep_above(gtk_window, settings.always_on_top);
  gtk_window_set_keep_below(gtk_window, settings.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(gtk_window, settings.skip_taskbar);
  if (settings.visible_on_all_workspaces) gtk_window_stick(gtk_window);
  if (settings.maximized) gtk_window_maximize(gtk_window);
  if (settings.fullscreen) gtk_window_fullscreen(gtk_window);
  if (!settings.icon.files().empty()) gtk::set_window_icon(gtk_window, settings.icon);
  if (settings.transparent) {
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(gtk_window)));
    if (visual != nullptr) gtk_widget_set_visual(GTK_WIDGET(gtk_window), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(gtk_window), TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(window.view, &clear);
  }
  window.signals.connect(gtk_window, "realize", callback(&on_realize), &window);
  window.signals.connect(gtk_window, "destroy", callback(&on_destroy), &window);

  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(window.view));
  ++open_windows_;
  std::string uri = std::string(SCHEME) + "://" + HOST + "/" + settings.page;
  webkit_web_view_load_uri(window.view, uri.c_str());
  gtk_widget_show(GTK_WIDGET(window.view));
  if (settings.visible) {
    gtk_widget_show(GTK_WIDGET(gtk_window));
    if (settings.focused) gtk_window_present(gtk_window);
  }
}

void GtkBackend::on_realize(GtkWidget* widget, gpointer data) {
  // The window manager's functions follow the settings; the move function always stays.
  const WindowSettings& settings = static_cast<Window*>(data)->settings;
  int functions = GDK_FUNC_MOVE;
  if (settings.resizable) functions |= GDK_FUNC_RESIZE;
  if (settings.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (settings.maximizable && settings.resizable) functions |= GDK_FUNC_MAXIMIZE;
  if (settings.closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

void GtkBackend::on_destroy(GtkWidget*, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  window.window = nullptr;
  window.view = nullptr;
  window.backend->app_->forget_listeners(window.settings.label);
  if (--window.backend->open_windows_ == 0 && window.backend->looping_) gtk_main_quit();
}

void GtkBackend::on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& backend = *static_cast<GtkBackend*>(data);
  std::optional<PageResponse> page;
  if (is_own_uri(webkit_uri_scheme_request_get_uri(request))) {
    char* path = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
    if (path != nullptr) page = backend.app_->context().pages.serve(path);
    g_free(path);
  }
  std::string_view mime = page ? std::string_view(page->mime_type) : "text/plain";
  Ref<GBytes, &g_bytes_unref> bytes(page ? g_bytes_new(page->body.data(), page->body.size())
                                         : g_bytes_new_static("not found", 9));
  ObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  ObjectRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), page ? 200 : 404,
                                        page ? "OK" : "Not Found");
  std::string type(mime);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean GtkBackend::on_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  GtkBackend& backend = *window.backend;
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  std::expected<BridgeMessage, std::string> message =
      std::unexpected(std::string("the shell got a malformed call"));
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = parse_bridge_message(text);
    g_free(text);
  }
  if (!message) {
    pending->send(Reply{false, std::move(message.error())});
    return TRUE;
  }
  // Navigation never leaves the app's pages; this keeps it so for calls even if it did.
  const char* page_uri = webkit_web_view_get_uri(window.view);
  if (page_uri == nullptr || !is_own_uri(page_uri)) {
    pending->send(Reply{false, "calls are taken only from the app's own pages"});
    return TRUE;
  }
  std::shared_ptr<MainQueue> queue = backend.queue_;
  backend.app_->dispatch(
      Call(backend.app_, std::move(message->command), std::move(message->args),
           window.settings.label, [queue, pending](Reply answer) {
             queue->post([pending, answer = std::move(answer)] { pending->send(answer); });
           }));
  return TRUE;
}

gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_own_uri(uri)) return FALSE;  // WebKit's own handling: use
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

void GtkBackend::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A committed load has replaced the document: its listeners went with it.
  auto& window = *static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    window.backend->app_->forget_listeners(window.settings.label);
  }
}

gboolean GtkBackend::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& press = static_cast<Window*>(data)->press;
  press = Press{event->button, event->x_root, event->y_root, event->time, true};
  return FALSE;
}

gboolean GtkBackend::on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& press = static_cast<Window*>(data)->press;
  if (event->button == press.button) press.held = false;
  return FALSE;
}

void GtkBackend::deliver(Window& window, const std::string& event, const std::string& payload) {
  // Both travel as strings, which must be UTF-8 without NUL; an event that is not is dropped.
  if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) ||
      !g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr)) {
    return;
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  webkit_web_view_call_async_javascript_function(window.view, gtk::DELIVER_BODY, -1,
                                                 g_variant_builder_end(&builder), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

void GtkBackend::shell_command(Call call) {
  for (const auto& window : windows_) {
    if (window->window != nullptr && window->settings.label == call.window_label()) {
      return window_command(*window, std::move(call));
    }
  }
  call.reject("window " + call.window_label() + " does not exist");
}

#ifdef KEST_AUTOMATION
void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                       gpointer data) {
  auto& backend = *static_cast<GtkBackend*>(data);
  const AppInfo& info = backend.app_->context().info;
  Ref<WebKitApplicationInfo, &webkit_application_info_unref> application(
      webkit_application_info_new());
  webkit_application_info_set_name(application.get(), info.name.c_str());
  webkit_application_info_set_version(application.get(), static_cast<guint64>(info.version.major),
                                      static_cast<guint64>(info.version.minor),
                                      static_cast<guint64>(info.version.patch));
  webkit_automation_session_set_application_info(session, application.get());
  backend.signals_.connect(session, "create-web-view", callback(&on_automation_create_view), data);
}

WebKitWebView* GtkBackend::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  // The session drives the first window's view; the shell opens no other.
  auto& backend = *static_cast<GtkBackend*>(data);
  for (const auto& window : backend.windows_) {
    if (window->view != nullptr) return window->view;
  }
  return nullptr;
}
#endif

}  // namespace

std::expected<void, std::string> run(Builder builder, Context context) {
  GtkBackend backend(App::create(std::move(builder), std::move(context)));
  return backend.run();
}

}  // namespace kest_shell
