#pragma once
// One row of the command table, and the glue that reads a call's arguments for it.
//
// A subsystem declares each command once, with its function and its argument descriptors:
//   dispatch::command("app_log", &app_log, dispatch::arg<std::string>("line"))
//   dispatch::command("app_setup_flag_get", &flag_get, dispatch::app_handle())
// The glue reads the descriptors in order from the call; the first one that fails rejects the
// call with "invalid args `<key>` for command `<name>`: <detail>" and the function never runs.
// A JSON argument of type std::optional<T> is optional (missing or null give nullopt); any
// other is required, and only core::Json accepts a null.
//
// Argument kinds are read by shell::FromJson<T>; a module specialises it for its own records.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "shell/app.h"
#include "shell/args.h"
#include "shell/ipc.h"

namespace dispatch {

inline constexpr const char* kCommandFault = "The command failed unexpectedly";

// Argument kinds and their rejection texts are the shell's (shell/args.h); a module reads its
// own records by specialising shell::FromJson.
using shell::FromJson;

// ---- argument descriptors ----------------------------------------------------------------

template <class T>
struct Arg {
  using value_type = T;
  std::string_view key;
};

template <class T>
Arg<T> arg(std::string_view key) {
  return {key};
}

struct AppHandleArg {
  using value_type = shell::AppHandle;
};
inline AppHandleArg app_handle() { return {}; }

struct WebViewArg {
  using value_type = std::shared_ptr<shell::WebView>;
};
inline WebViewArg calling_webview() { return {}; }

// A state object registered with the shell; `key` names the argument in the error text.
template <class S>
struct StateArg {
  using value_type = std::shared_ptr<S>;
  std::string_view key;
  std::string_view type_name;
};
template <class S>
StateArg<S> state(std::string_view key, std::string_view type_name) {
  return {key, type_name};
}

// ---- the table row -------------------------------------------------------------------------

// async: a task of the runtime, however long it waits; main_thread: at once on the main
// thread, which it holds while it runs.
enum class Mode { async, main_thread };

struct ArgInfo {
  std::string_view key;
  std::string_view kind;
  bool required;
};

struct Command {
  std::string_view name;
  Mode mode = Mode::async;
  std::vector<ArgInfo> args;                 // JSON arguments, in reading order
  std::vector<std::string_view> supplied;    // shell-supplied values: "app", "webview", "state"
  // Reads the arguments, runs the command and replies. Exceptions stay inside.
  std::function<void(shell::AppHandle&, shell::Invoke&)> glue;
};

namespace detail {

struct ReadContext {
  shell::AppHandle& app;
  const shell::Invoke& call;
  std::string_view command;
};

using shell::IsOptional;

template <class T>
core::Result<T> read(const Arg<T>& d, const ReadContext& ctx) {
  return shell::read_arg<T>(ctx.call, d.key, ctx.command);
}

inline core::Result<shell::AppHandle> read(const AppHandleArg&, const ReadContext& ctx) { return ctx.app; }

inline core::Result<std::shared_ptr<shell::WebView>> read(const WebViewArg&, const ReadContext& ctx) {
  return ctx.call.webview;
}

template <class S>
core::Result<std::shared_ptr<S>> read(const StateArg<S>& d, const ReadContext& ctx) {
  auto object = ctx.app.template state<S>();
  if (!object)
    return core::fail(shell::invalid_args(d.key, ctx.command,
                                          fmt::format("state `{}` is not registered", d.type_name)));
  return object;
}

inline void describe(const AppHandleArg&, std::vector<ArgInfo>&, std::vector<std::string_view>& supplied) {
  supplied.push_back("app");
}
inline void describe(const WebViewArg&, std::vector<ArgInfo>&, std::vector<std::string_view>& supplied) {
  supplied.push_back("webview");
}
template <class S>
void describe(const StateArg<S>&, std::vector<ArgInfo>&, std::vector<std::string_view>& supplied) {
  supplied.push_back("state");
}
template <class T>
void describe(const Arg<T>& d, std::vector<ArgInfo>& args, std::vector<std::string_view>&) {
  if constexpr (IsOptional<T>::value)
    args.push_back({d.key, FromJson<typename IsOptional<T>::inner>::kind, false});
  else
    args.push_back({d.key, FromJson<T>::kind, true});
}

// Any command result becomes the reply value; records keep their declared order.
template <class V>
core::OrderedJson to_reply(V&& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<V>, core::Json>)
    return core::to_ordered(v);
  else
    return core::OrderedJson(std::forward<V>(v));
}

template <class R>
void reply_with(const shell::Reply& reply, R&& result) {
  using Plain = std::remove_cvref_t<R>;
  if constexpr (requires { result.has_value(); result.error(); }) {
    if (result) {
      if constexpr (std::is_void_v<typename Plain::value_type>)
        reply.resolve(nullptr);
      else
        reply.resolve(to_reply(std::move(*result)));
    } else {
      reply.reject(std::move(result).error());
    }
  } else {
    reply.resolve(to_reply(std::forward<R>(result)));
  }
}

// Reads descriptor I and the ones after it, in order; stops at the first failure.
template <std::size_t I = 0, class Descs, class Values>
bool read_all(const Descs& descs, Values& values, const ReadContext& ctx, std::string& error) {
  if constexpr (I == std::tuple_size_v<Descs>) {
    return true;
  } else {
    auto value = read(std::get<I>(descs), ctx);
    if (!value) {
      error = std::move(value).error();
      return false;
    }
    std::get<I>(values).emplace(std::move(*value));
    return read_all<I + 1>(descs, values, ctx, error);
  }
}

template <class F, class... Descs>
std::function<void(shell::AppHandle&, shell::Invoke&)> make_glue(std::string_view name, F fn,
                                                                 std::tuple<Descs...> descs) {
  return [name, fn = std::move(fn), descs = std::move(descs)](shell::AppHandle& app, shell::Invoke& call) {
    try {
      const ReadContext ctx{app, call, name};
      std::tuple<std::optional<typename Descs::value_type>...> values;
      std::string error;
      if (!read_all(descs, values, ctx, error)) {
        call.reply.reject(std::move(error));
        return;
      }
      std::apply([&](auto&... v) { reply_with(call.reply, std::invoke(fn, std::move(*v)...)); }, values);
    } catch (...) {
      call.reply.reject(kCommandFault);
    }
  };
}

template <class F, class... Descs>
Command make(std::string_view name, Mode mode, F fn, Descs... descs) {
  Command c;
  c.name = name;
  c.mode = mode;
  (describe(descs, c.args, c.supplied), ...);
  c.glue = make_glue(name, std::move(fn), std::tuple<Descs...>(std::move(descs)...));
  return c;
}

}  // namespace detail

// A command run as a task of the process-wide runtime: each call on a thread of its own while
// it runs, so it may wait on anything (a child, the network, the keychain, a dialog, a model)
// without holding up another call. The body does its work itself, on that thread.
template <class F, class... Descs>
Command command(std::string_view name, F fn, Descs... descs) {
  return detail::make(name, Mode::async, std::move(fn), std::move(descs)...);
}

// A command run at once on the main thread, which delivered the call.
template <class F, class... Descs>
Command main_thread_command(std::string_view name, F fn, Descs... descs) {
  return detail::make(name, Mode::main_thread, std::move(fn), std::move(descs)...);
}

}  // namespace dispatch
