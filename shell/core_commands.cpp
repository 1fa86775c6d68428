/*
 * Answers the calls pages make to the shell's built-in command groups. A key such as "window|show"
 * is looked up in one shared table; the command found there reads its arguments from the call,
 * asks the app handle, the web view or the backend, and returns JSON or an error, which
 * run_core_command turns into the reply. Window queries read the recorded state, while window
 * operations go through the backend. Being a known group and having a command are separate
 * matters: a key without an entry is rejected as not available.
 */
#include "shell/core_commands.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "config/context.h"
#include "core/text.h"
#include "shell/args.h"
#include "shell/paths.h"

namespace shell::detail {

namespace {

namespace fs = std::filesystem;
using core::Json;
using core::OrderedJson;

// What a command sees of one call. It holds references and a view into the invoke's command text,
// so it is valid while run_core_command is on the stack and must not be kept for later.
struct Call {
  const AppHandle& app;
  Backend& backend;
  Invoke& invoke;
  // The command as the page named it, for error texts; the table is searched with the separate
  // `key` of run_core_command.
  std::string_view key;
};

using Command = std::function<core::Result<OrderedJson>(Call&)>;

// --- arguments ---------------------------------------------------------------------------

template <class T>
core::Result<T> arg(const Call& c, std::string_view name) {
  return read_arg<T>(c.invoke, name, c.key);
}

// Rejects a bad name while reading it, so listen, emit and emit_to stop before they register or
// send anything.
core::Result<std::string> event_name(const Call& c) {
  std::string name = TRY(arg<std::string>(c, "event"));
  if (!is_valid_event_name(name)) return core::fail(kInvalidEventName);
  return name;
}

// --- windows -------------------------------------------------------------------------------

// The window named by the call's "label", or the caller's own window.
core::Result<std::shared_ptr<Window>> target_window(const Call& c) {
  auto label = TRY(arg<std::optional<std::string>>(c, "label"));
  // An absent label means the caller's window; a label that names no window fails below instead of
  // falling back to it.
  if (!label) return c.invoke.webview->window();
  auto window = c.app.get_window(*label);
  if (!window) return core::fail(fmt::format("window `{}` not found", core::cut_for_echo(*label)));
  return window;
}

// The window is looked up at each call, and the answer comes from the state last recorded for it,
// without asking the backend.
Command window_query(std::function<OrderedJson(const WindowState&)> answer) {
  return [answer = std::move(answer)](Call& c) -> core::Result<OrderedJson> {
    return answer(TRY(target_window(c))->state());
  };
}

// The operation is fixed when the table is built; the window is chosen at each call.
Command window_op(WindowOp op) {
  return [op](Call& c) -> core::Result<OrderedJson> {
    auto window = TRY(target_window(c));
    // Stays true for show, set_focus and unminimize, so those calls need no "value" argument.
    bool value = true;
    if (op == WindowOp::set_fullscreen)
      value = TRY(arg<bool>(c, "value"));
    if (!c.backend.apply(*window, op, value)) return core::fail(not_available(c.key));
    return OrderedJson(nullptr);
  };
}

// Multiplies the recorded size by the scale factor and rounds to whole pixels: a width of 801 at a
// factor of 1.5 is 1201.5 and is answered as 1202.
OrderedJson physical_size(const WindowState& s) {
  OrderedJson size;
  size["width"] = static_cast<std::uint64_t>(std::llround(s.width * s.scale_factor));
  size["height"] = static_cast<std::uint64_t>(std::llround(s.height * s.scale_factor));
  return size;
}

// --- paths ---------------------------------------------------------------------------------

// A lexically normal form without a trailing slash ("a/b/../c/" gives "a/c").
std::string normal(const fs::path& p) {
  // Works on the text alone: symbolic links are not followed and the path need not exist. A
  // trailing slash survives normalization, hence the loop, which stops at one character so that
  // "/" stays whole.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  // An empty path, as from an empty list of parts, becomes ".".
  return s.empty() ? "." : s;
}

fs::path joined(const std::vector<std::string>& parts) {
  fs::path out;
  // An absolute part starts the path over: {"a", "/b", "c"} gives "/b/c".
  for (const auto& part : parts) out /= part;
  return out;
}

// The page client's directory numbers that name the application's own folders.
core::Result<fs::path> app_directory(const Call& c, std::uint64_t directory) {
  switch (directory) {
    case 13:  // AppConfig
    case 14:  // AppData
    case 15:  // AppLocalData: the same folder on this layout
      return c.app.app_config_dir();
    case 17:  // AppLog
      return c.app.app_log_dir();
    default:
      return core::fail(
          fmt::format("directory {} is not available in this window backend", directory));
  }
}

// For callers about to ask for a parent, extension or file name: "a/b/" has an empty file name and
// the parent "a/b", while "a/b" has "b" and "a". A lone "/" is kept.
fs::path without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

// Built on first use and not destroyed at exit, so it plays no part in the order of destruction.
// std::less<> lets a string_view be looked up without making a string. The commands keep nothing
// of a call; what differs arrives in Call.
const std::map<std::string, Command, std::less<>>& table() {
  static const auto* commands = new std::map<std::string, Command, std::less<>>{
      // app
      {"app|version",
       [](Call& c) -> core::Result<OrderedJson> {
         return c.app.context().identity.version.to_string();
       }},
      {"app|name",
       [](Call& c) -> core::Result<OrderedJson> { return c.app.context().identity.product_name; }},
      {"app|shell_version", [](Call&) -> core::Result<OrderedJson> { return kShellVersion; }},
      {"app|identifier",
       [](Call& c) -> core::Result<OrderedJson> { return c.app.context().identity.identifier; }},
      {"app|bundle_type", [](Call&) -> core::Result<OrderedJson> { return nullptr; }},
      {"app|supports_multiple_windows", [](Call&) -> core::Result<OrderedJson> { return true; }},
      {"app|register_listener", [](Call&) -> core::Result<OrderedJson> { return nullptr; }},
      {"app|remove_listener", [](Call&) -> core::Result<OrderedJson> { return nullptr; }},

      // event: the page's own listeners live on its web view
      {"event|listen",
       [](Call& c) -> core::Result<OrderedJson> {
         std::string event = TRY(event_name(c));
         auto handler = TRY(arg<std::uint64_t>(c, "handler"));
         static std::atomic<std::uint64_t> next_event_id{1};
         // One counter serves all web views, so ids differ across views too. The page hands the id
         // back as "eventId" to event|unlisten.
         std::uint64_t id = next_event_id++;
         c.invoke.webview->add_page_listener(id, std::move(event), handler);
         return id;
       }},
      {"event|unlisten",
       [](Call& c) -> core::Result<OrderedJson> {
         // The name is checked but plays no part in the removal, which goes by id on the calling
         // view.
         TRY(event_name(c));
         c.invoke.webview->remove_page_listener(TRY(arg<std::uint64_t>(c, "eventId")));
         return nullptr;
       }},
      {"event|emit",
       [](Call& c) -> core::Result<OrderedJson> {
         std::string event = TRY(event_name(c));
         auto payload = TRY(arg<std::optional<Json>>(c, "payload"));
         // An absent payload is sent as null.
         c.app.emit(event, payload ? core::to_ordered(*payload) : OrderedJson(nullptr));
         return nullptr;
       }},
      {"event|emit_to",
       [](Call& c) -> core::Result<OrderedJson> {
         std::string event = TRY(event_name(c));
         const Json target = TRY(arg<Json>(c, "target"));
         // The target may be a bare string or an object: "main" and {"label": "main"} mean the
         // same. An object without that member is itself taken as the label and fails the string
         // check.
         const Json& label = target.is_object() && target.contains("label") ? target["label"] : target;
         if (!label.is_string())
           return core::fail(invalid_args("target", c.key, type_mismatch(label, "a label")));
         auto payload = TRY(arg<std::optional<Json>>(c, "payload"));
         c.app.emit_to(label.get<std::string>(), event,
                       payload ? core::to_ordered(*payload) : OrderedJson(nullptr));
         return nullptr;
       }},

      // path
      {"path|resolve_directory",
       [](Call& c) -> core::Result<OrderedJson> {
         fs::path dir = TRY(app_directory(c, TRY(arg<std::uint64_t>(c, "directory"))));
         auto sub = TRY(arg<std::optional<std::string>>(c, "path"));
         return normal(sub ? dir / *sub : dir);
       }},
      {"path|resolve",
       [](Call& c) -> core::Result<OrderedJson> {
         // Relative parts are resolved against the process's current folder; an absolute part
         // replaces it.
         return normal(fs::current_path() / joined(TRY(arg<std::vector<std::string>>(c, "paths"))));
       }},
      {"path|normalize",
       [](Call& c) -> core::Result<OrderedJson> { return normal(TRY(arg<std::string>(c, "path"))); }},
      {"path|join",
       [](Call& c) -> core::Result<OrderedJson> { return normal(joined(TRY(arg<std::vector<std::string>>(c, "paths")))); }},
      {"path|dirname",
       [](Call& c) -> core::Result<OrderedJson> {
         fs::path p = without_trailing_slash(TRY(arg<std::string>(c, "path")));
         // A bare name such as "a" has no parent, and the root is its own; both are errors. "/a"
         // gives "/".
         if (!p.has_parent_path() || p == p.root_path())
           return core::fail("path has no parent folder");
         return p.parent_path().string();
       }},
      {"path|extname",
       [](Call& c) -> core::Result<OrderedJson> {
         fs::path p = without_trailing_slash(TRY(arg<std::string>(c, "path")));
         std::string ext = p.extension().string();
         // The extension includes its dot, so "a.txt" gives ".txt" and is answered as "txt". "a."
         // gives just the dot, which counts as none, and so does ".profile", whose leading dot
         // starts no extension.
         if (ext.size() < 2) return core::fail("path has no extension");
         return ext.substr(1);
       }},
      {"path|basename",
       [](Call& c) -> core::Result<OrderedJson> {
         fs::path p = without_trailing_slash(TRY(arg<std::string>(c, "path")));
         std::string name = p.filename().string();
         if (name.empty() || p == p.root_path()) return core::fail("path has no file name");
         auto ext = TRY(arg<std::optional<std::string>>(c, "ext"));
         // The ending is cut only when something remains: "a.txt" less ".txt" is "a", but ".txt"
         // less ".txt" stays whole. The match is plain text, so "txt" without its dot leaves "a.".
         if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
           name.resize(name.size() - ext->size());
         return name;
       }},
      {"path|is_absolute",
       [](Call& c) -> core::Result<OrderedJson> {
         return fs::path(TRY(arg<std::string>(c, "path"))).is_absolute();
       }},

      // window: answered from the state the backend keeps
      {"window|get_all_windows",
       [](Call& c) -> core::Result<OrderedJson> {
         OrderedJson labels = OrderedJson::array();
         for (const auto& w : c.app.windows()) labels.push_back(w->label());
         return labels;
       }},
      {"window|scale_factor",
       window_query([](const WindowState& s) { return OrderedJson(s.scale_factor); })},
      {"window|inner_size", window_query(physical_size)},
      {"window|outer_size", window_query(physical_size)},
      {"window|is_fullscreen",
       window_query([](const WindowState& s) { return OrderedJson(s.fullscreen); })},
      {"window|is_minimized",
       window_query([](const WindowState& s) { return OrderedJson(s.minimized); })},
      {"window|is_maximized",
       window_query([](const WindowState& s) { return OrderedJson(s.maximized); })},
      {"window|is_focused",
       window_query([](const WindowState& s) { return OrderedJson(s.focused); })},
      {"window|is_visible",
       window_query([](const WindowState& s) { return OrderedJson(s.visible); })},
      {"window|title", window_query([](const WindowState& s) { return OrderedJson(s.title); })},
      {"window|show", window_op(WindowOp::show)},
      {"window|set_focus", window_op(WindowOp::set_focus)},
      {"window|unminimize", window_op(WindowOp::unminimize)},
      {"window|set_fullscreen", window_op(WindowOp::set_fullscreen)},

      // webview
      {"webview|get_all_webviews",
       [](Call& c) -> core::Result<OrderedJson> {
         OrderedJson views = OrderedJson::array();
         for (const auto& v : c.app.webviews()) {
           OrderedJson view;
           view["label"] = v->label();
           view["windowLabel"] = v->window()->label();
           views.push_back(std::move(view));
         }
         return views;
       }},
  };
  return *commands;
}

}  // namespace

// Some groups listed here, such as "menu" and "tray", have no command in the table;
// run_core_command rejects their calls as not available.
bool is_core_group(std::string_view group) {
  static constexpr std::string_view kGroups[] = {"app",       "event", "image",   "menu",  "path",
                                                 "resources", "tray",  "webview", "window"};
  for (auto g : kGroups)
    if (g == group) return true;
  return false;
}

// Answers once on each path: a rejection for an unknown key, otherwise the command's value or
// error. The commands in the table leave the reply alone, which keeps this true.
void run_core_command(const AppHandle& app, Backend& backend, std::string_view key, Invoke& invoke) {
  Call call{app, backend, invoke, invoke.command};
  const auto& commands = table();
  auto it = commands.find(key);
  if (it == commands.end()) return invoke.reply.reject(not_available(invoke.command));
  auto result = it->second(call);
  if (result)
    invoke.reply.resolve(std::move(*result));
  else
    invoke.reply.reject(std::move(result).error());
}

}  // namespace shell::detail
