/*
 * Shows the shell's windows with GTK and their pages with WebKit, and carries traffic between
 * pages and program. A page's call arrives as a script message, is checked and goes to
 * AppHandle::dispatch; replies and events return through the main-thread queue, which an idle
 * source drains on the GLib loop. One shared State owns contexts, windows and child views. C
 * callbacks get raw pointers into it, so teardown disconnects signals before freeing their data,
 * while replies, events and probes hold weak pointers. Child views have a separate web context and
 * no call bridge.
 */
#include "shell/gtk/gtk_backend.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/assets.h"
#include "config/context.h"
#include "core/json.h"
#include "shell/app.h"
#include "shell/gtk/x11_origin.h"

namespace shell {

using core::Json;
using core::OrderedJson;

namespace {

constexpr const char* kHandlerName = "tolvekos";
constexpr const char* kScheme = "tolvekos";
// Counted per view and not reset by a successful load: the first three endings are answered with a
// reload, the fourth is not.
constexpr int kMaxRestarts = 3;  // web process crashes answered with a reload

// Runs `fn`, reporting instead of letting an exception reach GLib.
template <class F>
void guarded(const char* where, F&& fn) {
  // GLib calls back through C frames, which an exception must not cross. The caller goes on with
  // the values it had before, so what a failure means is decided by defaults such as `allow =
  // false` in on_child_policy.
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gtk: %s failed: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "gtk: %s failed\n", where);
  }
}

// Text handed out by GLib and JavaScriptCore is released with g_free, not delete.
struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<gchar, GFree>;

// One pending reply to the page. Freed on the GLib loop (WebKit objects are not thread-safe).
struct PendingReply {
  // Both are references taken in on_call, since the answer may come long after the signal handler
  // has returned.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Runs as an idle callback, so the references are dropped on the loop's thread whichever thread
// let go of the reply last. G_SOURCE_REMOVE keeps it from running again on freed data.
gboolean free_pending_reply(gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  delete p;
  return G_SOURCE_REMOVE;
}

}  // namespace

// One window with its own web view, and the data pointer of their signals. State::views holds it
// by unique_ptr, so its address stays the same while the map changes.
struct ViewCtx {
  GtkBackend::State* state;
  std::string label;
  std::shared_ptr<Window> window;
  std::shared_ptr<WebView> webview;
  // The window keeps the overlay, and the overlay the web view, so these three are plain pointers.
  // `content` below is different: it is a counted reference, released in destroy_views.
  GtkWindow* gtk_window = nullptr;
  GtkOverlay* overlay = nullptr;  // the window's content: the web view, child views over it
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  int restarts = 0;
};

struct ChildCtx;

// A message handler of a child view, the data of its signal.
struct HandlerCtx {
  ChildCtx* child;
  MessageHandler handler;
  // Disconnects just this handler when the view is detached or destroyed.
  gulong signal = 0;
};

// One child view laid over a window, and the data pointer of its signals. It keeps a copy of the
// caller's handlers for as long as the view exists.
struct ChildCtx {
  GtkBackend::State* state;
  std::string label;
  std::shared_ptr<WebView> webview;
  ChildViewHandlers handlers;
  // Read whenever the overlay lays out its children, so it has to stay current after creation.
  ViewBounds bounds;
  // Belongs to the parent window, so a child must be destroyed before that window is.
  GtkOverlay* overlay = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Held by pointer because each address is also signal data and must not move when the vector
  // grows.
  std::vector<std::unique_ptr<HandlerCtx>> message_handlers;
  int restarts = 0;
};

// Kept in a shared_ptr apart from GtkBackend, so that replies, wakeups and probes can hold weak
// pointers and notice when it is gone.
struct GtkBackend::State : std::enable_shared_from_this<GtkBackend::State> {
  Options options;
  // Main thread only below, except the atomics.
  std::atomic<bool> quitting{false};
  // True from the moment a drain is scheduled until it starts, so a burst of posts adds a single
  // idle source.
  std::atomic<bool> drain_scheduled{false};
  std::atomic<core::MainQueue*> queue{nullptr};
  GMainLoop* loop = nullptr;
  WebKitWebContext* context = nullptr;
  // Set by the first create_window or run and reset when run ends; the callbacks that need it test
  // it first.
  std::optional<AppHandle> app;
  std::map<std::string, std::unique_ptr<ViewCtx>> views;
  WebKitWebContext* child_context = nullptr;  // without the program's own scheme
  std::map<std::string, std::unique_ptr<ChildCtx>> children;
  // Sessions of the children's own stores, by data folder; kept for the backend's life, so a
  // store cleared without a view is the very one its next view uses.
  std::map<std::string, WebKitNetworkSession*> sessions;
  // Says whether the default session has its proxy and certificate, which both contexts ask for.
  bool network_set = false;

  ~State() {
    // Sessions are released here and not with a view, because several views and clear_store may
    // use the same one.
    for (auto& [folder, session] : sessions) g_object_unref(session);
    if (child_context) g_object_unref(child_context);
    if (context) g_object_unref(context);
    if (loop) g_main_loop_unref(loop);
  }

  // Any thread: runs `fn` on the GLib loop through the main-thread queue.
  void on_main(std::function<void()> fn) {
    // Before the first window or run there is no queue, and the work is dropped.
    if (core::MainQueue* q = queue.load()) q->post(std::move(fn));
  }

  // Null when no window has the label. Queued work carries the label and looks it up when it runs,
  // so no ViewCtx pointer travels through the queue.
  ViewCtx* view_of(const std::string& label) {
    auto it = views.find(label);
    return it == views.end() ? nullptr : it->second.get();
  }

  void update_state(ViewCtx& v) {
    // Starts from the recorded state, so a field for which GTK has no value now keeps its earlier
    // one.
    WindowState s = v.window->state();
    GtkWindow* w = v.gtk_window;
    s.visible = gtk_widget_get_visible(GTK_WIDGET(w));
    s.focused = gtk_window_is_active(w);
    s.fullscreen = gtk_window_is_fullscreen(w);
    s.maximized = gtk_window_is_maximized(w);
    // A window has no surface until it is realized; `minimized` then stays as recorded.
    if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w)); surface && GDK_IS_TOPLEVEL(surface))
      s.minimized = (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
    int width = 0, height = 0;
    // GTK keeps the default size in step with the user's resizing. A value that is not positive
    // means unset and leaves the recorded size.
    gtk_window_get_default_size(w, &width, &height);
    if (width > 0) s.width = width;
    if (height > 0) s.height = height;
    if (const char* title = gtk_window_get_title(w)) s.title = title;
    s.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    v.window->set_state(std::move(s));
  }

  WebKitWebContext* web_context();
  WebKitWebContext* children_context();
  void apply_network_options();
  void configure_session(WebKitNetworkSession* session);
  WebKitNetworkSession* session_for(const WebStore& store);
  ChildCtx* child_of(const std::string& label) {
    auto it = children.find(label);
    return it == children.end() ? nullptr : it->second.get();
  }
  // Takes down the native parts; erasing the entry from `children` is left to the caller.
  void destroy_child(ChildCtx& c);
  void destroy_views();
};

namespace {

// --- the program's own pages ---------------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<GtkBackend::State*>(data);
  guarded("serving a page file", [&] {
    if (!state->app) {
      // Finishing with an error still answers the request; a bare return would leave the page's
      // load pending.
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not ready");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Only our own origin is ever granted cross-origin reads of these files.
    config::AssetResponse response = config::answer_asset_request(
        state->app->context().assets, uri ? uri : "", kLocalOrigin, kLocalOrigin);
    // Copies the body, so WebKit can go on reading the stream after `response` has gone out of
    // scope.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, answer);
    // The request keeps what it needs by references of its own; these drop ours.
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  });
}

// --- calls from pages ------------------------------------------------------------------------

// The reply travels as its JSON text, which the page parses: a JavaScript object handed over
// whole reaches the page with its members reordered.
void return_json(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& json) {
  // The value must be made in the context the message came from, which is why PendingReply keeps
  // one. Runs on the loop's thread: directly when on_call refuses a request, through on_main for
  // later answers.
  JSCValue* value = jsc_value_new_string(context, json.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Gives {"ok":true,"value":...} or {"ok":false,"error":...}, with "ok" first because the object is
// ordered.
std::string reply_json(bool ok, OrderedJson value) {
  OrderedJson body;
  body["ok"] = ok;
  body[ok ? "value" : "error"] = std::move(value);
  return core::dump_compact(body);
}

// Checks a request step by step, refusing at once with a reason, and hands a good one to dispatch
// with a Reply that may be called later and from another thread.
gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                 gpointer data) {
  auto* v = static_cast<ViewCtx*>(data);
  guarded("a call from the page", [&] {
    JSCContext* context = jsc_value_get_context(message);
    auto refuse = [&](std::string_view why) {
      return_json(reply, context, reply_json(false, fmt::format("invalid request: {}", why)));
    };
    if (!v->state->app) return refuse("the application is not running");
    // The message is turned into text so that the strict parser judges it. The text is null when
    // the value has no JSON form.
    GString_ text(jsc_value_to_json(message, 0));
    if (!text) return refuse("a request is one JSON object");
    auto parsed = core::parse_strict(text.get());
    if (!parsed) return refuse(parsed.error());
    const Json& request = *parsed;
    if (!request.is_object()) return refuse("a request is one JSON object");
    // A member outside these three is refused, not ignored. "id" is allowed but not read here, as
    // the reply object already ties the answer to its request.
    if (auto s = core::only_keys(request, {"id", "cmd", "args"}); !s) return refuse(s.error());
    if (!request.contains("cmd") || !request["cmd"].is_string())
      return refuse("\"cmd\" must be a string");

    // The page shown now decides the origin, not what the page claims.
    const char* uri = webkit_web_view_get_uri(v->view);
    Origin origin = origin_of(uri ? uri : "");

    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(context))};
    // Shared because the answer and the work it queues each hold a copy. The deleter leaves the
    // WebKit objects alone and just schedules their release.
    std::shared_ptr<PendingReply> hold(pending, [](PendingReply* p) {
      // The last copy may go on any thread.
      g_idle_add(free_pending_reply, p);
    });
    // A command that holds its reply for long neither keeps the backend alive nor reaches into one
    // that has ended; its late answer is dropped.
    std::weak_ptr<GtkBackend::State> weak = v->state->weak_from_this();
    Reply answer([weak, hold](bool ok, OrderedJson value) {
      auto state = weak.lock();
      if (!state) return;
      // The text is built on the answering thread; the JavaScript context is touched later, on the
      // loop.
      std::string json = reply_json(ok, std::move(value));
      state->on_main([hold, json = std::move(json)] { return_json(hold->reply, hold->context, json); });
    });
    // A call without "args" is dispatched with an empty object.
    Invoke invoke{request["cmd"].get<std::string>(),
                  request.contains("args") ? request["args"] : Json::object(),
                  false,
                  v->webview,
                  std::move(origin),
                  std::move(answer)};
    v->state->app->dispatch(std::move(invoke));
  });
  // TRUE tells WebKit that the reply is dealt with here, whether it has been given already or
  // comes later.
  return TRUE;
}

// --- page life -----------------------------------------------------------------------------

void report_page_script(GObject* object, GAsyncResult* result, gpointer data) {
  // Takes over the copy of the address that on_load_changed made, and frees it on return.
  GString_ uri(static_cast<gchar*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
  std::string line;
  // No value means the script failed. Its message is printed as {"error": ...}, so failure and
  // result both come out as one line of JSON.
  if (!value) {
    line = core::dump_compact(OrderedJson{{"error", error ? error->message : "unknown"}});
    if (error) g_error_free(error);
  } else {
    GString_ json(jsc_value_to_json(value, 0));
    // A result without a JSON form, such as a function, is printed as null.
    line = json ? json.get() : "null";
    g_object_unref(value);
  }
  std::fprintf(stderr, "[page-script] %s %s\n", uri ? uri.get() : "", line.c_str());
  std::fflush(stderr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* v = static_cast<ViewCtx*>(data);
  guarded("a page load", [&] {
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_COMMITTED) {
      // A new page starts without listeners and with its own origin.
      v->webview->set_url(uri ? uri : "");
    } else if (event == WEBKIT_LOAD_FINISHED) {
      std::fprintf(stderr, "[window] %s: page loaded %s\n", v->label.c_str(), uri ? uri : "");
      std::fflush(stderr);
      // Reached after each finished load of the main view, so a reload reports again; WebKit
      // finishes failed loads too.
      if (v->label == "main" && v->state->app) v->state->app->main_page_loaded();
      // The result comes later, in report_page_script. The address is copied for it because the
      // view may show another page by then.
      const std::string& script = v->state->options.page_script;
      if (!script.empty() && v->label == "main")
        webkit_web_view_call_async_javascript_function(view, script.c_str(), -1, nullptr, nullptr,
                                                       nullptr, nullptr, report_page_script,
                                                       g_strdup(uri ? uri : ""));
    }
  });
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* v = static_cast<ViewCtx*>(data);
  std::fprintf(stderr, "[window] %s: web process ended (%s)\n", v->label.c_str(),
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  if (v->restarts++ < kMaxRestarts) webkit_web_view_reload(view);
}

// One handler serves all the watched properties: whichever changed, the whole state is read again.
void on_window_notify(GObject*, GParamSpec*, gpointer data) {
  auto* v = static_cast<ViewCtx*>(data);
  guarded("a window change", [&] { v->state->update_state(*v); });
}

gboolean on_close_request(GtkWindow*, gpointer data) {
  auto* v = static_cast<ViewCtx*>(data);
  // Closing the main window ends the program; other windows just close.
  guarded("closing a window", [&] {
    if (v->label == "main" && v->state->app) v->state->app->exit(0);
  });
  // TRUE keeps GTK from destroying the main window at this point; destroy_views does that after
  // the loop has ended.
  return v->label == "main" ? TRUE : FALSE;
}

// The idle half of quit(). It runs inside the loop, so it also ends a loop that had not started
// when quit() was called. The source's destroy function drops the loop reference.
gboolean quit_loop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

gboolean drain_queue(gpointer data) {
  auto* state = static_cast<GtkBackend::State*>(data);
  // Cleared before draining: work posted while run_pending runs then schedules a new drain.
  // Cleared afterwards, it could hide such a post, which would sit in the queue until the next
  // one.
  state->drain_scheduled = false;
  if (core::MainQueue* q = state->queue.load()) q->run_pending();
  return G_SOURCE_REMOVE;
}

// --- child web views -------------------------------------------------------------------------

// Places a child view at its bounds; the window's own web view fills the overlay.
gboolean place_overlay_child(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  // The overlay asks for one widget at a time, and the child is found by comparing widgets.
  auto* state = static_cast<GtkBackend::State*>(data);
  for (const auto& [label, c] : state->children) {
    if (GTK_WIDGET(c->view) != widget) continue;
    // Each value is rounded by itself to whole pixels: x 10.5 becomes 11 and a width of 99.5
    // becomes 100.
    allocation->x = static_cast<int>(std::lround(c->bounds.x));
    allocation->y = static_cast<int>(std::lround(c->bounds.y));
    // A width of 0.4 rounds to 0 and is raised to 1, so the view is not given an empty or negative
    // size.
    allocation->width = std::max(1, static_cast<int>(std::lround(c->bounds.width)));
    allocation->height = std::max(1, static_cast<int>(std::lround(c->bounds.height)));
    // TRUE means the rectangle is filled in; the FALSE below leaves other widgets to GTK's own
    // placement.
    return TRUE;
  }
  return FALSE;
}

NavigationRequest navigation_of(WebKitNavigationAction* action) {
  NavigationRequest n;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  // An action without a request or an address gives an empty url, so handlers still get a complete
  // NavigationRequest.
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  n.url = uri ? uri : "";
  n.user_gesture = webkit_navigation_action_is_user_gesture(action);
  n.redirect = webkit_navigation_action_is_redirect(action);
  const WebKitNavigationType type = webkit_navigation_action_get_navigation_type(action);
  n.history = type == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD || type == WEBKIT_NAVIGATION_TYPE_RELOAD;
  return n;
}

gboolean on_child_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer data) {
  // Decisions about responses are not put to the handlers; FALSE leaves them to WebKit.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* c = static_cast<ChildCtx*>(data);
  // Refusal is the starting point, so a handler that throws stops the navigation.
  bool allow = false;
  guarded("a child view's navigation", [&] {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const NavigationRequest n = navigation_of(action);
    // Returns with `allow` still false, so the request is ignored below after the handler has
    // heard of it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      if (c->handlers.new_window) c->handlers.new_window(n);
      return;  // never a native window
    }
    allow = !c->handlers.navigation || c->handlers.navigation(n);
  });
  if (allow)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  // The decision was settled above by use or ignore, and TRUE keeps WebKit from applying its
  // default as well.
  return TRUE;
}

// window.open: the handler hears of it, and no view is made.
GtkWidget* on_child_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* c = static_cast<ChildCtx*>(data);
  guarded("a child view's new window", [&] {
    if (c->handlers.new_window) c->handlers.new_window(navigation_of(action));
  });
  return nullptr;
}

void on_child_title(GObject*, GParamSpec*, gpointer data) {
  auto* c = static_cast<ChildCtx*>(data);
  guarded("a child view's title", [&] {
    const char* title = webkit_web_view_get_title(c->view);
    if (c->handlers.title) c->handlers.title(title ? title : "");
  });
}

void on_child_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* c = static_cast<ChildCtx*>(data);
  guarded("a child view's load", [&] {
    const char* uri = webkit_web_view_get_uri(view);
    // Copied because the text belongs to the view, and a handler may start another navigation.
    const std::string url = uri ? uri : "";
    // Stays empty for an event without a counterpart in LoadEvent, such as a server redirect, and
    // the handler does not hear of it.
    std::optional<LoadEvent> told;
    if (event == WEBKIT_LOAD_STARTED) told = LoadEvent::started;
    if (event == WEBKIT_LOAD_COMMITTED) {
      // Recorded before the handler is told, so a handler that looks at the web view finds the new
      // address.
      c->webview->set_url(url);
      told = LoadEvent::committed;
    }
    if (event == WEBKIT_LOAD_FINISHED) told = LoadEvent::finished;
    if (told && c->handlers.load) c->handlers.load(*told, url);
  });
}

void add_script(WebKitUserContentManager* content, const UserScript& script) {
  // The top frame alone gets the script, not the frames inside the page, and it runs before the
  // page's own scripts do.
  const auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  const auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* user_script =
      script.world.empty()
          ? webkit_user_script_new(script.source.c_str(), frames, when, nullptr, nullptr)
          : webkit_user_script_new_for_world(script.source.c_str(), frames, when, script.world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  // The content manager keeps its own reference, so ours can go at once.
  webkit_user_script_unref(user_script);
}

// A string's length in UTF-16 code units, asked of the engine so the string is not copied.
// None when the engine cannot tell.
std::optional<std::size_t> string_units(JSCValue* value) {
  // The count differs from the UTF-8 size: "é" is one unit and two bytes, and most emoji are two
  // units and four bytes.
  std::optional<std::size_t> out;
  // Yields a function that takes the string as its argument, so the string is not part of the
  // evaluated source.
  JSCValue* length = jsc_context_evaluate(jsc_value_get_context(value), "(function (s) { return s.length; })", -1);
  if (!length) return out;
  if (jsc_value_is_function(length)) {
    if (JSCValue* units = jsc_value_function_call(length, JSC_TYPE_VALUE, value, G_TYPE_NONE)) {
      // An answer that is not a finite number of zero or more leaves the result empty, and
      // on_script_message then offers no text.
      const double n = jsc_value_is_number(units) ? jsc_value_to_double(units) : -1;
      if (n >= 0 && std::isfinite(n)) out = static_cast<std::size_t>(n);
      g_object_unref(units);
    }
  }
  g_object_unref(length);
  return out;
}

// WebKit names neither the frame nor the world of a message: a handler registered in one world
// hears that world only, the scripts of a child run in its top frame only, and the origin is
// that of the page the view shows when the message arrives.
void on_script_message(WebKitUserContentManager*, JSCValue* value, gpointer data) {
  auto* h = static_cast<HandlerCtx*>(data);
  guarded("a script message", [&] {
    if (!h->handler.receive) return;
    ScriptMessage message;
    // A shared pointer, so the receiver can still use the view object if it closes the view during
    // the call.
    message.view = h->child->webview;
    message.handler = h->handler.name;
    message.world = h->handler.world;
    message.main_frame = true;
    // With no address yet, the origin's texts stay empty and its port 0.
    if (const char* uri = webkit_web_view_get_uri(h->child->view)) {
      WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
      if (const char* protocol = webkit_security_origin_get_protocol(origin)) message.origin.protocol = protocol;
      if (const char* host = webkit_security_origin_get_host(origin)) message.origin.host = host;
      message.origin.port = webkit_security_origin_get_port(origin);
      webkit_security_origin_unref(origin);
    }
    // The assignment inside the condition ties the two fields together: `text` is set only when
    // the length is known.
    if (jsc_value_is_string(value) && (message.text_units = string_units(value))) {
      // Captures the value without taking a reference, so it may be called while this handler runs
      // and not after.
      message.text = [value] {
        GString_ text(jsc_value_to_string(value));
        return std::string(text ? text.get() : "");
      };
    }
    // A copy: the receiver may detach the view, which drops the handler.
    auto receive = h->handler.receive;
    receive(message);
  });
}

// Carries `done` through WebKit's untyped data pointer: evaluate_in_child allocates it and
// `evaluated` takes it over and frees it.
struct Pending {
  std::function<void(bool)> done;
};

void evaluated(GObject* object, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
  // A script that throws gives a null value. The value itself is dropped; `done` hears just
  // whether there was one.
  const bool ran = value != nullptr;
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  guarded("an evaluation's answer", [&] { pending->done(ran); });
}

// The same handover as Pending, from clear_store to `cleared`.
struct PendingClear {
  std::function<void(core::Status)> done;
};

void cleared(GObject* object, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingClear> pending(static_cast<PendingClear*>(data));
  GError* error = nullptr;
  // Starts as success and is replaced when the finish call reports a failure.
  core::Status outcome;
  if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(object), result, &error))
    outcome = core::fail(fmt::format("the store was not cleared: {}", error ? error->message : "no reason"));
  if (error) g_error_free(error);
  guarded("a store clearing's answer", [&] { pending->done(std::move(outcome)); });
}

void on_child_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* c = static_cast<ChildCtx*>(data);
  std::fprintf(stderr, "[window] %s: web process ended\n", c->label.c_str());
  if (c->restarts++ < kMaxRestarts) webkit_web_view_reload(view);
}

}  // namespace

// Made for the first window and then reused by later ones.
WebKitWebContext* GtkBackend::State::web_context() {
  if (context) return context;
  // Comes first, so the default session has its proxy and certificate before a view of this
  // context can load anything.
  apply_network_options();
  context = webkit_web_context_new();
  // Before the first load: the scheme must be known when the page is requested.
  webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, this, nullptr);
  // Content from the program's scheme then does not count as insecure content mixed into a page.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kScheme);
  return context;
}

WebKitWebContext* GtkBackend::State::children_context() {
  if (child_context) return child_context;
  apply_network_options();
  child_context = webkit_web_context_new();
  return child_context;
}

void GtkBackend::State::apply_network_options() {
  if (network_set) return;
  // Set before configuring, so an unreadable certificate is reported once for the default session
  // and not again by each later call.
  network_set = true;
  configure_session(webkit_network_session_get_default());
}

// The options' proxy and trusted certificate hold for every session, the stores' own too.
void GtkBackend::State::configure_session(WebKitNetworkSession* session) {
  // With an empty option the session keeps its own proxy behaviour.
  if (!options.proxy.empty()) {
    // The null list names no hosts to exempt, so the proxy applies to all of them.
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(options.proxy.c_str(), nullptr);
    webkit_network_session_set_proxy_settings(session, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  if (!options.trusted_certificate.empty()) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(options.trusted_certificate.c_str(), &error);
    // The problem is reported and the session goes on with the usual certificate checks; a proxy
    // set above stays in force.
    if (!certificate) {
      std::fprintf(stderr, "gtk: the trusted certificate cannot be read: %s\n", error ? error->message : "");
      if (error) g_error_free(error);
      return;
    }
    // The certificate is allowed host by host: one that names a.test and b.test adds two entries,
    // and one without DNS names adds none.
    if (GPtrArray* names = g_tls_certificate_get_dns_names(certificate)) {
      for (guint i = 0; i < names->len; ++i) {
        auto* name = static_cast<GBytes*>(g_ptr_array_index(names, i));
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(name, &size));
        // The bytes carry no terminating NUL, so the name is built from its size before it is used
        // as a C string.
        const std::string host(bytes, size);
        webkit_network_session_allow_tls_certificate_for_host(session, certificate, host.c_str());
      }
      g_ptr_array_unref(names);
    }
    g_object_unref(certificate);
  }
}

WebKitNetworkSession* GtkBackend::State::session_for(const WebStore& store) {
  // Views that name the same data folder get the same session, instead of two sessions working on
  // the same files.
  const std::string key = store.data.string();
  if (auto it = sessions.find(key); it != sessions.end()) return it->second;
  apply_network_options();
  WebKitNetworkSession* session = webkit_network_session_new(key.c_str(), store.cache.c_str());
  // Without a file of their own, cookies would last only as long as the process.
  const std::string cookies = (store.data / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(session), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // Done before the session is handed out, so no view loads through it without the options.
  configure_session(session);
  // The map keeps the reference; callers borrow the pointer and must not release it.
  sessions.emplace(key, session);
  return session;
}

void GtkBackend::State::destroy_child(ChildCtx& c) {
  // Signals go first, so that none fires while the view is being taken down. These carry a
  // HandlerCtx as data, so the disconnect by `c` further down would miss them.
  for (auto& h : c.message_handlers) g_signal_handler_disconnect(c.content, h->signal);
  c.message_handlers.clear();
  g_signal_handlers_disconnect_by_data(c.view, &c);
  // Drops the overlay's reference to the view, so the view must not be used after this.
  if (c.overlay) gtk_overlay_remove_overlay(c.overlay, GTK_WIDGET(c.view));
  // Our reference from create_child; the web view had one of its own.
  g_object_unref(c.content);
}

void GtkBackend::State::destroy_views() {
  // Children go before the windows because each still points at its parent's overlay.
  for (auto& [label, c] : children) destroy_child(*c);
  children.clear();
  for (auto& [label, v] : views) {
    // The overlay's signal carries the State as data, the other three objects the ViewCtx. All are
    // disconnected before the window is destroyed, as its closing would otherwise notify handlers.
    g_signal_handlers_disconnect_by_data(v->overlay, this);
    g_signal_handlers_disconnect_by_data(v->content, v.get());
    g_signal_handlers_disconnect_by_data(v->view, v.get());
    g_signal_handlers_disconnect_by_data(v->gtk_window, v.get());
    gtk_window_destroy(v->gtk_window);
    g_object_unref(v->content);
  }
  // Leaves both maps empty, so a second call does nothing; run() and the destructor each make one.
  views.clear();
}

bool GtkBackend::init_display() {
  // The program name is the X11 WM_CLASS instance, by which computer use knows a second copy
  // of this program and never drives it.
  g_set_prgname("com.velmarix.tolvekos");
  // Returns false when no display can be opened, where gtk_init would end the process.
  return gtk_init_check();
}

GtkBackend::GtkBackend() : GtkBackend(Options{}) {}

GtkBackend::GtkBackend(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // Made here and not in run(), since quit() may be called earlier and needs a loop to act on.
  state_->loop = g_main_loop_new(nullptr, FALSE);
}

GtkBackend::~GtkBackend() {
  // Later posts must not try to schedule a drain. The queue is used here, so it has to outlive the
  // backend.
  if (state_->queue.load()) state_->queue.load()->set_wakeup({});
  state_->destroy_views();
  state_->app.reset();
}

core::Status GtkBackend::create_window(AppHandle& app, Window& window, WebView& webview) {
  State& s = *state_;
  // Labels are the keys of `views`, so a second window with the same one is refused before
  // anything native is made.
  if (s.views.contains(window.label())) return core::fail("the window exists already");
  // Set before any page loads: serve_asset and on_call refuse to work without the app, and replies
  // need the queue.
  if (!s.app) s.app = app;
  s.queue = &app.main_queue();
  // Exchanges the references for the app's shared pointers, since the context outlives this call
  // and needs a share of both objects.
  auto shared_window = app.get_window(window.label());
  auto shared_view = app.get_webview(webview.label());
  if (!shared_window || !shared_view) return core::fail("the window is not registered");

  auto v = std::make_unique<ViewCtx>();
  v->state = &s;
  v->label = window.label();
  v->window = shared_window;
  v->webview = shared_view;

  v->content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(v->content, kHandlerName, nullptr)) {
    // The manager is the one native object made so far, so releasing it leaves nothing behind.
    g_object_unref(v->content);
    return core::fail("the call bridge could not be registered");
  }
  // The detail after "::" must equal kHandlerName, or calls from pages would not reach on_call.
  g_signal_connect(v->content, "script-message-with-reply-received::tolvekos", G_CALLBACK(on_call), v.get());

  // Context and content manager can be given only while the view is constructed, hence the general
  // object constructor.
  v->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context(),
                                         "user-content-manager", v->content, nullptr));
  g_signal_connect(v->view, "load-changed", G_CALLBACK(on_load_changed), v.get());
  g_signal_connect(v->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), v.get());

  WindowState initial = window.state();
  v->gtk_window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(v->gtk_window, initial.title.c_str());
  gtk_window_set_default_size(v->gtk_window, static_cast<int>(initial.width), static_cast<int>(initial.height));
  gtk_window_set_resizable(v->gtk_window, TRUE);
  v->overlay = GTK_OVERLAY(gtk_overlay_new());
  gtk_overlay_set_child(v->overlay, GTK_WIDGET(v->view));
  g_signal_connect(v->overlay, "get-child-position", G_CALLBACK(place_overlay_child), &s);
  gtk_window_set_child(v->gtk_window, GTK_WIDGET(v->overlay));
  // Connected before the window is presented, so its first changes are recorded as well.
  for (const char* property : {"notify::is-active", "notify::fullscreened", "notify::maximized",
                               "notify::visible", "notify::default-width", "notify::default-height"})
    g_signal_connect(v->gtk_window, property, G_CALLBACK(on_window_notify), v.get());
  g_signal_connect(v->gtk_window, "close-request", G_CALLBACK(on_close_request), v.get());

  // Asked for before presenting, so the window need not appear at its normal size first.
  if (initial.fullscreen) gtk_window_fullscreen(v->gtk_window);
  if (initial.visible) gtk_window_present(v->gtk_window);
  // Comes after the bridge and the load signals are connected, so nothing of the first page is
  // missed.
  webkit_web_view_load_uri(v->view, webview.url().c_str());

  // Asked from command tasks: the widgets live on the GLib loop, so the probe hops there.
  std::weak_ptr<State> weak = state_;
  // Returns no point when the backend is gone, the view is not found, the position is unknown or
  // the loop does not answer within two seconds. Holding the label and a weak pointer, it keeps
  // neither window nor backend alive.
  shared_window->set_origin_probe([weak, label = v->label]() -> std::optional<DesktopPoint> {
    auto state = weak.lock();
    core::MainQueue* queue = state ? state->queue.load() : nullptr;
    if (!queue) return std::nullopt;
    // Shared with the queued work, which may still run after the wait has timed out and this call
    // has returned.
    auto found = std::make_shared<std::optional<DesktopPoint>>();
    auto status = queue->post_and_wait(
        [weak, label, found] {
          auto state = weak.lock();
          if (ViewCtx* view = state ? state->view_of(label) : nullptr)
            *found = x11_content_origin(view->gtk_window, GTK_WIDGET(view->view));
        },
        std::chrono::seconds(2));
    if (status != core::MainQueue::WaitStatus::done) return std::nullopt;
    return *found;
  });

  // Taken before the move, which empties `v`; the object itself stays where it is.
  ViewCtx* raw = v.get();
  s.views.emplace(v->label, std::move(v));
  // Records the state once now, without waiting for a first notification.
  s.update_state(*raw);
  return {};
}

void GtkBackend::deliver_event(const WebView& webview, const Event& event) {
  // Events carry the program's own data: pages of other origins never see them.
  if (!webview.origin().local) return;
  // Name and payload go in as JSON, which JavaScript reads as literals, so a quote in them cannot
  // end the script early: event "a" with {"n":1} calls __event("a",{"n":1}). The test in front
  // makes it do nothing on a page without that object.
  std::string script = fmt::format(
      "window.__TOLVEKOS__&&window.__TOLVEKOS__.__event({},{});",
      core::dump_compact(OrderedJson(event.name)), core::dump_compact(event.payload));
  std::weak_ptr<State> weak = state_;
  // The script is built on the calling thread; the view is looked up on the loop, since it may be
  // gone by then.
  state_->on_main([weak, label = webview.label(), script = std::move(script)] {
    auto state = weak.lock();
    if (!state) return;
    // Looks among the windows' own views, so an event addressed to a child view ends here.
    ViewCtx* v = state->view_of(label);
    if (!v) return;
    const char* uri = webkit_web_view_get_uri(v->view);
    if (!origin_of(uri ? uri : "").local) return;  // navigated away meanwhile
    // No callback is given, so an error inside the page's listener is not reported back.
    webkit_web_view_evaluate_javascript(v->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

bool GtkBackend::apply(Window& window, WindowOp op, bool value) {
  ViewCtx* v = state_->view_of(window.label());
  // False makes the shell reject the page's call.
  if (!v) return false;
  GtkWindow* w = v->gtk_window;
  // Starts from the recorded state, so each case changes just the fields its operation affects.
  WindowState s = window.state();
  switch (op) {
    case WindowOp::show:
      gtk_widget_set_visible(GTK_WIDGET(w), TRUE);
      s.visible = true;
      break;
    case WindowOp::set_focus:
      // Presenting also shows a hidden window, which is why two fields change.
      gtk_window_present(w);
      s.visible = true;
      s.focused = true;
      break;
    case WindowOp::unminimize:
      gtk_window_unminimize(w);
      s.minimized = false;
      break;
    case WindowOp::set_fullscreen:
      if (value)
        gtk_window_fullscreen(w);
      else
        gtk_window_unfullscreen(w);
      s.fullscreen = value;
      break;
  }
  // What was asked; the window's own notifications correct it once the desktop has acted.
  window.set_state(std::move(s));
  return true;
}

bool GtkBackend::present(const std::string& label) {
  ViewCtx* v = state_->view_of(label);
  if (!v) return false;
  // Both calls are needed to cover a minimized and a hidden or covered window. The recorded state
  // is not written here; the window's notifications bring it up to date.
  gtk_window_unminimize(v->gtk_window);
  gtk_window_present(v->gtk_window);
  return true;
}

void GtkBackend::run(AppHandle& app, const std::function<void()>& ready) {
  State& s = *state_;
  core::MainQueue& queue = app.main_queue();
  // Set again here for a program that runs without having made a window.
  s.queue = &queue;
  if (!s.app) s.app = app;
  // A quit() that came first ends the run here, without calling `ready`.
  if (s.quitting) return;

  std::weak_ptr<State> weak = state_;
  // Called by whichever thread posts. The first post flips the flag and schedules a drain; later
  // ones find it set and return, until drain_queue clears it.
  queue.set_wakeup([weak] {
    auto state = weak.lock();
    if (!state || state->drain_scheduled.exchange(true)) return;
    // The default priority puts queued work ahead of GTK's redraws, which run at a lower one.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, state.get(), nullptr);
  });

  // The wakeup is in place, so work posted from `ready` gets drained by the loop. `ready` may
  // itself call quit(), hence the second look at the flag.
  ready();
  if (!s.quitting) g_main_loop_run(s.loop);

  // Stops new drains from being scheduled while the pending sources are run out below.
  queue.set_wakeup({});
  // Drains a scheduled drain that still holds a raw pointer to the state.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  s.destroy_views();
  // Teardown may queue more sources, such as the release of unanswered replies; this pass runs
  // them.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // Reset last, because callbacks run by the two passes may still use the app.
  s.app.reset();
}

void GtkBackend::quit() {
  // Set before the loop is told, as run() tests the flag both before and after `ready`.
  state_->quitting = true;
  // A quit that lands just before the loop runs is not lost: the idle ends it once running.
  g_main_loop_quit(state_->loop);
  // The source holds its own reference to the loop, so it stays valid even if the backend is
  // destroyed before the source runs.
  g_idle_add_full(G_PRIORITY_HIGH, quit_loop, g_main_loop_ref(state_->loop),
                  reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
}

// --- child web views -------------------------------------------------------------------------

core::Status GtkBackend::create_child(AppHandle& app, WebView& view, const ChildViewRequest& request) {
  State& s = *state_;
  // Windows' views and child views share one set of labels, so the label has to be free in both
  // maps.
  if (s.children.contains(request.label) || s.views.contains(request.label))
    return core::fail("the web view exists already");
  ViewCtx* parent = s.view_of(request.parent);
  if (!parent) return core::fail("its window has no native window");
  // Takes the app's shared pointer, because the context keeps the web view for longer than this
  // call.
  auto shared_view = app.get_webview(view.label());
  if (!shared_view) return core::fail("the web view is not registered");

  auto c = std::make_unique<ChildCtx>();
  c->state = &s;
  c->label = request.label;
  c->webview = std::move(shared_view);
  c->handlers = request.handlers;
  c->bounds = request.bounds;
  c->overlay = parent->overlay;
  // No script message handler: pages here have no way to call the program.
  c->content = webkit_user_content_manager_new();
  // Added before the first load, so the first page runs them too.
  for (const auto& script : request.scripts) add_script(c->content, script);
  WebKitWebContext* context = s.children_context();  // applies the options to the shared session
  // The session is fixed when the view is constructed, so a child cannot change its store later.
  WebKitNetworkSession* session =
      request.store ? s.session_for(*request.store) : webkit_network_session_get_default();
  c->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session", session,
                                         "user-content-manager", c->content, nullptr));
  if (!request.user_agent.empty()) {
    WebKitSettings* settings = webkit_web_view_get_settings(c->view);
    // The engine's own per-site agents would replace the one asked for.
    webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
    webkit_settings_set_user_agent(settings, request.user_agent.c_str());
  }
  // Connected before the load below, so the first address also passes through the navigation
  // handler.
  g_signal_connect(c->view, "decide-policy", G_CALLBACK(on_child_policy), c.get());
  g_signal_connect(c->view, "create", G_CALLBACK(on_child_create), c.get());
  g_signal_connect(c->view, "notify::title", G_CALLBACK(on_child_title), c.get());
  g_signal_connect(c->view, "load-changed", G_CALLBACK(on_child_load), c.get());
  g_signal_connect(c->view, "web-process-terminated", G_CALLBACK(on_child_terminated), c.get());

  // The overlay takes over the new widget's initial reference; from here on it is what keeps the
  // view alive.
  gtk_overlay_add_overlay(c->overlay, GTK_WIDGET(c->view));
  gtk_widget_set_visible(GTK_WIDGET(c->view), request.visible);
  ChildCtx* raw = c.get();
  // Done before loading: place_overlay_child finds a view's bounds through this map, and so do the
  // other child operations.
  s.children.emplace(request.label, std::move(c));
  webkit_web_view_load_uri(raw->view, request.url.c_str());
  return {};
}

core::Status GtkBackend::navigate_child(WebView& view, const std::string& url) {
  ChildCtx* c = state_->child_of(view.label());
  if (!c) return core::fail("the child view is gone");
  // Passes through on_child_policy like a navigation by the page, so the handler may still refuse
  // it. Success here means the load was asked for.
  webkit_web_view_load_uri(c->view, url.c_str());
  return {};
}

core::Status GtkBackend::place_child(WebView& view, const ViewBounds& bounds) {
  ChildCtx* c = state_->child_of(view.label());
  if (!c) return core::fail("the child view is gone");
  c->bounds = bounds;
  // The overlay asks place_overlay_child again at its next layout; without this request the new
  // bounds would wait for some other change.
  gtk_widget_queue_allocate(GTK_WIDGET(c->overlay));
  return {};
}

core::Status GtkBackend::show_child(WebView& view, bool visible) {
  ChildCtx* c = state_->child_of(view.label());
  if (!c) return core::fail("the child view is gone");
  // Hiding leaves the page loaded and its bounds recorded, so showing it again needs neither.
  gtk_widget_set_visible(GTK_WIDGET(c->view), visible);
  return {};
}

core::Status GtkBackend::child_action(WebView& view, ViewAction action) {
  ChildCtx* c = state_->child_of(view.label());
  if (!c) return core::fail("the child view is gone");
  // Success means the request was passed on: going back with no earlier page does nothing and
  // still succeeds.
  switch (action) {
    case ViewAction::back: webkit_web_view_go_back(c->view); break;
    case ViewAction::forward: webkit_web_view_go_forward(c->view); break;
    case ViewAction::stop: webkit_web_view_stop_loading(c->view); break;
    case ViewAction::reload: webkit_web_view_reload(c->view); break;
  }
  return {};
}

core::Result<ViewSnapshot> GtkBackend::child_snapshot(WebView& view) {
  ChildCtx* c = state_->child_of(view.label());
  if (!c) return core::fail("the child view is gone");
  ViewSnapshot snapshot;
  // Read from WebKit at each call, not from the context; an address or title WebKit does not have
  // yet stays empty.
  if (const char* uri = webkit_web_view_get_uri(c->view)) snapshot.url = uri;
  if (const char* title = webkit_web_view_get_title(c->view)) snapshot.title = title;
  snapshot.can_go_back = webkit_web_view_can_go_back(c->view);
  snapshot.can_go_forward = webkit_web_view_can_go_forward(c->view);
  snapshot.loading = webkit_web_view_is_loading(c->view);
  return snapshot;
}

core::Status GtkBackend::close_child(WebView& view) {
  auto it = state_->children.find(view.label());
  if (it == state_->children.end()) return core::fail("the child view is gone");
  // Must come before the erase, which frees the context this works on. A second close finds no
  // entry and fails.
  state_->destroy_child(*it->second);
  state_->children.erase(it);
  return {};
}

core::Result<std::optional<WebStore>> GtkBackend::child_store(WebView& view) {
  ChildCtx* c = state_->child_of(view.label());
  if (!c) return core::fail("the child view is gone");
  WebKitNetworkSession* session = webkit_web_view_get_network_session(c->view);
  // The default session is the store children share, answered as success with an empty optional,
  // which differs from the failure for a missing view.
  if (!session || session == webkit_network_session_get_default()) return std::optional<WebStore>{};
  WebKitWebsiteDataManager* manager = webkit_network_session_get_website_data_manager(session);
  const char* data = webkit_website_data_manager_get_base_data_directory(manager);
  const char* cache = webkit_website_data_manager_get_base_cache_directory(manager);
  if (!data || !cache) return core::fail("the web view's store has no folders");
  return std::optional<WebStore>(WebStore{data, cache});
}

core::Status GtkBackend::add_child_script(WebView& view, const UserScript& script) {
  ChildCtx* c = state_->child_of(view.label());
  if (!c) return core::fail("the child view is gone");
  // Uses the same content manager as the scripts given at creation; the page shown now is not
  // changed.
  add_script(c->content, script);
  return {};
}

core::Status GtkBackend::add_message_handler(WebView& view, const MessageHandler& handler) {
  ChildCtx* c = state_->child_of(view.label());
  if (!c) return core::fail("the child view is gone");
  // Placed on the heap before connecting, since its address becomes the signal's data; moving the
  // pointer into the vector later does not change it.
  auto h = std::make_unique<HandlerCtx>(HandlerCtx{c, handler, 0});
  // Connected first: no message can arrive between registering and listening.
  const std::string signal = "script-message-received::" + handler.name;
  h->signal = g_signal_connect(c->content, signal.c_str(), G_CALLBACK(on_script_message), h.get());
  if (!webkit_user_content_manager_register_script_message_handler(
          c->content, handler.name.c_str(), handler.world.empty() ? nullptr : handler.world.c_str())) {
    // `h` is freed on return, so the signal must not keep its address.
    g_signal_handler_disconnect(c->content, h->signal);
    return core::fail("the message handler could not be registered");
  }
  c->message_handlers.push_back(std::move(h));
  return {};
}

core::Status GtkBackend::evaluate_in_child(WebView& view, const std::string& world, const std::string& script,
                                           std::function<void(bool)> done) {
  ChildCtx* c = state_->child_of(view.label());
  // `done` is not called here; the error is the whole answer.
  if (!c) return core::fail("the child view is gone");
  // WebKit carries the Pending as a raw pointer until `evaluated` takes it over. Success of this
  // method means the script was handed on; how it went is for `done`.
  webkit_web_view_evaluate_javascript(c->view, script.c_str(), static_cast<gssize>(script.size()),
                                      world.empty() ? nullptr : world.c_str(), nullptr, nullptr, evaluated,
                                      new Pending{std::move(done)});
  return {};
}

core::Status GtkBackend::detach_child(WebView& view) {
  ChildCtx* c = state_->child_of(view.label());
  if (!c) return core::fail("the child view is gone");
  // Stopped first, so a page still loading does not go on while its scripts and handlers are
  // removed.
  webkit_web_view_stop_loading(c->view);
  for (auto& h : c->message_handlers) {
    // Name and world together identify a registration, so both must match those given in
    // add_message_handler. The view lives on after this, unlike in destroy_child, so the manager
    // has to forget the names as well as the signals.
    webkit_user_content_manager_unregister_script_message_handler(
        c->content, h->handler.name.c_str(), h->handler.world.empty() ? nullptr : h->handler.world.c_str());
    g_signal_handler_disconnect(c->content, h->signal);
  }
  c->message_handlers.clear();
  // Covers the scripts given at creation and those added later; what they already did in the shown
  // page is not undone.
  webkit_user_content_manager_remove_all_scripts(c->content);
  return {};
}

core::Status GtkBackend::clear_store(const WebStore& store, std::function<void(core::Status)> done) {
  // session_for opens the store if no view has used it yet, so clearing does not depend on a view.
  WebKitWebsiteDataManager* manager = webkit_network_session_get_website_data_manager(state_->session_for(store));
  // A time span of 0 means data of any age. Success below says the clearing has started; its
  // outcome reaches `done` through `cleared`.
  webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, cleared,
                                    new PendingClear{std::move(done)});
  return {};
}

}  // namespace shell
