#include "shell/headless/headless.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/context.h"
#include "core/base64.h"
#include "core/json.h"
#include "core/text.h"
#include "shell/app.h"
#include "shell/recorded_child.h"

namespace shell {

using core::Json;
using core::OrderedJson;

namespace {

constexpr std::size_t kReadBlock = std::size_t{1} << 20;

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks one JSON value of a text that has already parsed; `i` ends just after it.
void skip_string(std::string_view json, std::size_t& i) {
  for (++i; i < json.size() && json[i] != '"'; ++i)
    if (json[i] == '\\') ++i;
  ++i;
}

void skip_value(std::string_view json, std::size_t& i) {
  if (i >= json.size()) return;
  if (json[i] == '"') return skip_string(json, i);
  if (json[i] == '{' || json[i] == '[') {
    int depth = 0;
    while (i < json.size()) {
      const char c = json[i];
      if (c == '"') {
        skip_string(json, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return;
    }
    return;
  }
  while (i < json.size() && !json_space(json[i]) && json[i] != ',' && json[i] != '}' && json[i] != ']') ++i;
}

// The JSON text of the member `key` of the object `json` (which has parsed, so its keys are
// unique); empty when there is none.
std::string_view member_text(std::string_view json, std::string_view key) {
  std::size_t i = 0;
  auto space = [&] {
    while (i < json.size() && json_space(json[i])) ++i;
  };
  space();
  if (i >= json.size() || json[i] != '{') return {};
  ++i;
  while (true) {
    space();
    if (i >= json.size() || json[i] != '"') return {};
    const std::size_t key_start = i;
    skip_string(json, i);
    const std::string_view key_text = json.substr(key_start, i - key_start);
    space();
    ++i;  // ':'
    space();
    const std::size_t value_start = i;
    skip_value(json, i);
    const bool match = key_text.find('\\') == std::string_view::npos
                           ? key_text.substr(1, key_text.size() - 2) == key
                           : core::parse_strict(key_text).value_or(Json()) == Json(key);
    if (match) return json.substr(value_start, i - value_start);
    space();
    if (i >= json.size() || json[i] != ',') return {};
    ++i;
  }
}

// A request as the reader hands it to the main thread.
struct Request {
  core::Result<Json> parsed;
  std::string id_text;  // the id's own JSON text, or "null"
};

Request read_request(std::string_view line) {
  Request r{core::parse_strict(line), "null"};
  if (r.parsed && r.parsed->is_object()) {
    std::string_view id = member_text(line, "id");
    // Ids that are no number or string are echoed only while they are short: they answer
    // an error, and the error must stay small.
    const bool kind_ok = r.parsed->contains("id") && ((*r.parsed)["id"].is_number() || (*r.parsed)["id"].is_string());
    if (!id.empty() && (kind_ok || id.size() <= core::kEchoLimit)) r.id_text = std::string(id);
  }
  return r;
}

}  // namespace

struct HeadlessBackend::Shared : std::enable_shared_from_this<HeadlessBackend::Shared> {
  const int in_fd;
  const int out_fd;
  const Options options;

  // Lock order: each of the two mutexes is a leaf.
  std::mutex out_mutex;  // the lines waiting for the writer
  std::condition_variable out_changed;
  std::deque<std::string> out_lines;
  std::size_t out_pending = 0;  // bytes in out_lines and in the writer's hands
  bool out_closing = false;     // the writer ends once everything is written
  bool out_broken = false;      // the reader of our output is gone: lines are dropped

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t outstanding = 0;  // calls dispatched and not yet answered

  std::atomic<bool> quitting{false};
  std::atomic<core::MainQueue*> queue{nullptr};
  // Main thread only.
  std::map<std::string, std::shared_ptr<RecordedChild>, std::less<>> children;
  std::atomic<bool> eof{false};
  std::thread writer;

  Shared(int i, int o, Options opt) : in_fd(i), out_fd(o), options(opt) {}

  void write(std::string line) {
    line += '\n';
    std::lock_guard lock(out_mutex);
    out_pending += line.size();
    out_lines.push_back(std::move(line));
    out_changed.notify_all();
  }

  void write(const OrderedJson& line) { write(core::dump_compact(line)); }

  void answer(const std::string& id_text, bool ok, const OrderedJson& value) {
    write(fmt::format("{{\"id\":{},\"ok\":{},\"{}\":{}}}", id_text, ok, ok ? "value" : "error",
                      core::dump_compact(value)));
  }

  void invalid(const std::string& id_text, std::string_view why) {
    answer(id_text, false, fmt::format("invalid request: {}", core::cut_for_echo(why)));
  }

  void write_loop() {
    std::unique_lock lock(out_mutex);
    while (true) {
      out_changed.wait(lock, [&] { return !out_lines.empty() || out_closing; });
      if (out_lines.empty()) return;
      std::deque<std::string> batch;
      batch.swap(out_lines);
      bool broken = out_broken;
      lock.unlock();
      // Small lines go out together; a large one on its own, without another copy.
      std::size_t bytes = 0;
      std::string chunk;
      for (auto& line : batch) {
        bytes += line.size();
        if (broken) continue;
        if (line.size() >= kReadBlock) {
          broken = !write_all(chunk) || !write_all(line);
        } else {
          chunk += line;
          if (chunk.size() >= kReadBlock) broken = !write_all(chunk);
        }
      }
      if (!broken) broken = !write_all(chunk);
      lock.lock();
      out_broken = out_broken || broken;
      out_pending -= bytes;
      out_changed.notify_all();
    }
  }

  // False once the output cannot be written (its reader is gone).
  bool write_all(std::string& chunk) {
    std::string_view rest = chunk;
    while (!rest.empty()) {
      const ssize_t n = ::write(out_fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    chunk.clear();
    return true;
  }

  // Waits until every line produced so far is written, then ends the writer.
  void close_output() {
    {
      std::lock_guard lock(out_mutex);
      out_closing = true;
      out_changed.notify_all();
    }
    if (writer.joinable()) writer.join();
  }

  // Back-pressure: the reader waits while too much output is pending.
  void wait_for_room() {
    std::unique_lock lock(out_mutex);
    out_changed.wait(lock, [&] { return out_pending <= options.max_pending_output || out_broken || quitting; });
  }

  void call_started() {
    std::lock_guard lock(mutex);
    ++outstanding;
  }

  void call_answered() {
    std::lock_guard lock(mutex);
    --outstanding;
    changed.notify_all();
  }

  // Waits until every started call is answered or the loop quits.
  void drain() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return outstanding == 0 || quitting.load(); });
  }

  void take_line(const AppHandle& app, std::string_view line);
  void too_long(const AppHandle& app);
  void handle(const AppHandle& app, Request request);
  void handle_call(const AppHandle& app, Json request, const std::string& id);
  void handle_asset(const AppHandle& app, const Json& request, const std::string& id);
  void handle_page(const Json& request, const std::string& id);
  // Held by the caller while a handler runs, which may close the view.
  std::shared_ptr<RecordedChild> child(std::string_view label) {
    auto it = children.find(label);
    return it == children.end() ? nullptr : it->second;
  }
  void read_all(AppHandle app);
};

void HeadlessBackend::Shared::take_line(const AppHandle& app, std::string_view line) {
  if (blank(line)) return;
  app.main_queue().post([self = shared_from_this(), app, request = read_request(line)]() mutable {
    self->handle(app, std::move(request));
  });
}

void HeadlessBackend::Shared::handle(const AppHandle& app, Request r) {
  if (!r.parsed) return invalid("null", r.parsed.error());
  Json& request = *r.parsed;
  if (!request.is_object()) return invalid("null", "a request is one JSON object");
  const std::string& id = r.id_text;
  const Json* id_value = request.contains("id") ? &request["id"] : nullptr;
  if (!id_value || (!id_value->is_number() && !id_value->is_string()))
    return invalid(id, "\"id\" must be a number or a string");
  if (request.contains("asset")) return handle_asset(app, request, id);
  if (request.contains("page")) return handle_page(request, id);
  if (!request.contains("cmd")) return invalid(id, "a request needs \"cmd\" or \"asset\"");
  handle_call(app, std::move(request), id);
}

void HeadlessBackend::Shared::handle_call(const AppHandle& app, Json request, const std::string& id) {
  if (auto s = core::only_keys(request, {"id", "cmd", "args", "webview", "origin"}); !s)
    return invalid(id, s.error());
  if (!request["cmd"].is_string()) return invalid(id, "\"cmd\" must be a string");

  std::string label = "main";
  if (request.contains("webview")) {
    if (!request["webview"].is_string() || request["webview"].get<std::string>().empty())
      return invalid(id, "\"webview\" must be a non-empty string");
    label = request["webview"].get<std::string>();
  }
  Origin origin;
  if (request.contains("origin")) {
    if (!request["origin"].is_string() || request["origin"].get<std::string>().empty())
      return invalid(id, "\"origin\" must be \"local\" or a page address");
    std::string text = request["origin"].get<std::string>();
    if (text != "local") origin = origin_of(text);
  }

  std::shared_ptr<WebView> webview = app.get_webview(label);
  if (!webview) {
    // A test may call as any pane: a view of that label for this call only, so calls under
    // ever new labels leave nothing behind.
    WindowState state;
    state.title = label;
    auto window = std::make_shared<Window>(label, std::move(state));
    webview = std::make_shared<WebView>(label, std::move(window),
                                        origin.local ? fmt::format("{}/index.html", kLocalOrigin) : origin.url);
  }

  call_started();
  Reply reply([self = shared_from_this(), id](bool ok, OrderedJson value) {
    self->answer(id, ok, value);
    self->call_answered();
  });
  Json args = request.contains("args") ? std::move(request["args"]) : Json::object();
  Invoke invoke{std::move(request["cmd"].get_ref<std::string&>()),
                std::move(args),
                false,
                std::move(webview),
                std::move(origin),
                std::move(reply)};
  app.dispatch(std::move(invoke));
}

void HeadlessBackend::Shared::handle_asset(const AppHandle& app, const Json& request, const std::string& id) {
  if (auto s = core::only_keys(request, {"id", "asset"}); !s) return invalid(id, s.error());
  if (!request["asset"].is_string()) return invalid(id, "\"asset\" must be a string");
  std::string path = request["asset"].get<std::string>();
  if (!path.starts_with('/')) path = "/" + path;
  config::AssetResponse response = config::answer_asset_request(
      app.context().assets, fmt::format("{}{}", kLocalOrigin, path), kLocalOrigin, kLocalOrigin);
  OrderedJson headers = OrderedJson::object();
  for (const auto& [name, value] : response.headers) headers[name] = value;
  OrderedJson value;
  value["status"] = response.status;
  value["contentType"] = response.content_type;
  value["headers"] = std::move(headers);
  value["body"] = core::base64_encode(response.body);
  answer(id, true, value);
}

void HeadlessBackend::Shared::too_long(const AppHandle& app) {
  app.main_queue().post([self = shared_from_this(), max = options.max_line] {
    self->invalid("null", fmt::format("a line longer than {} MiB", max >> 20));
  });
}

void HeadlessBackend::Shared::handle_page(const Json& request, const std::string& id) {
  if (auto s = core::only_keys(request, {"id", "page", "navigate", "gesture", "redirect", "title", "open"}); !s)
    return invalid(id, s.error());
  if (!request["page"].is_string()) return invalid(id, "\"page\" must be a string");
  auto page = child(request["page"].get_ref<const std::string&>());
  if (!page) return invalid(id, "\"page\" names no child web view");
  auto flag = [&](const char* key) { return request.contains(key) && request[key].is_boolean() && request[key].get<bool>(); };
  const int actions = request.contains("navigate") + request.contains("title") + request.contains("open");
  if (actions != 1) return invalid(id, "a page action is one of \"navigate\", \"title\" and \"open\"");
  for (const char* key : {"navigate", "title", "open"})
    if (request.contains(key) && !request[key].is_string()) return invalid(id, fmt::format("\"{}\" must be a string", key));
  if (request.contains("navigate")) {
    const bool made = page->navigate({request["navigate"].get<std::string>(), flag("gesture"), flag("redirect"), false});
    return answer(id, true, OrderedJson{{"made", made}});
  }
  if (request.contains("title"))
    page->set_title(request["title"].get<std::string>());
  else
    page->request_window({request["open"].get<std::string>(), flag("gesture"), false, false});
  answer(id, true, nullptr);
}

void HeadlessBackend::Shared::read_all(AppHandle app) {
  std::vector<char> block(kReadBlock);
  std::string partial;      // a line that began in an earlier block
  bool discarding = false;  // inside a line already answered as too long
  while (!quitting) {
    wait_for_room();
    const ssize_t n = ::read(in_fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::fprintf(stderr, "headless: reading input failed: %s\n", std::strerror(errno));
    if (n <= 0) break;
    const char* at = block.data();
    const char* end = at + n;
    while (at < end) {
      const char* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
      const char* stop = nl ? nl : end;
      if (discarding) {
        discarding = !nl;
      } else if (partial.size() + static_cast<std::size_t>(stop - at) > options.max_line) {
        // Answered once, then dropped up to its line feed, never held whole.
        too_long(app);
        std::string().swap(partial);
        discarding = !nl;
      } else if (!nl) {
        partial.append(at, end);
      } else if (partial.empty()) {
        take_line(app, std::string_view(at, static_cast<std::size_t>(nl - at)));
      } else {
        partial.append(at, nl);
        take_line(app, partial);
        partial.clear();
      }
      at = nl ? nl + 1 : end;
    }
  }
  if (!partial.empty() && !quitting) take_line(app, partial);
  eof = true;
  // Every line read so far has been dispatched once this returns.
  app.main_queue().post_and_wait([] {}, std::nullopt);
  drain();
  app.exit(0);
}

HeadlessBackend::HeadlessBackend(int input_fd, int output_fd) : HeadlessBackend(input_fd, output_fd, Options{}) {}

HeadlessBackend::HeadlessBackend(int input_fd, int output_fd, Options options)
    : shared_(std::make_shared<Shared>(input_fd, output_fd, options)) {
  shared_->writer = std::thread([shared = shared_.get()] { shared->write_loop(); });
}

HeadlessBackend::~HeadlessBackend() {
  shared_->children.clear();  // their handlers may hold the application handle
  shared_->close_output();
}

core::Status HeadlessBackend::create_window(AppHandle&, Window&, WebView&) { return {}; }

void HeadlessBackend::deliver_event(const WebView& webview, const Event& event) {
  OrderedJson line;
  line["event"] = event.name;
  line["payload"] = event.payload;
  if (webview.label() != "main") line["webview"] = webview.label();
  shared_->write(line);
}

bool HeadlessBackend::apply(Window& window, WindowOp op, bool value) {
  WindowState state = window.state();
  switch (op) {
    case WindowOp::show:
      state.visible = true;
      break;
    case WindowOp::set_focus:
      state.focused = true;
      break;
    case WindowOp::unminimize:
      state.minimized = false;
      break;
    case WindowOp::set_fullscreen:
      state.fullscreen = value;
      break;
  }
  window.set_state(std::move(state));
  return true;
}

core::Status HeadlessBackend::create_child(AppHandle& app, WebView&, const ChildViewRequest& request) {
  auto view = app.get_webview(request.label);
  if (!view) return core::fail("the child is not registered");
  auto page = std::make_shared<RecordedChild>(std::move(view), request);
  shared_->children[request.label] = page;
  page->navigate({request.url, false, false, false});
  return {};
}

core::Status HeadlessBackend::navigate_child(WebView& view, const std::string& url) {
  auto page = shared_->child(view.label());
  if (!page) return core::fail("the child view is gone");
  page->navigate({url, false, false, false});
  return {};
}

core::Status HeadlessBackend::place_child(WebView& view, const ViewBounds& bounds) {
  auto page = shared_->child(view.label());
  if (!page) return core::fail("the child view is gone");
  page->bounds = bounds;
  return {};
}

core::Status HeadlessBackend::show_child(WebView& view, bool visible) {
  auto page = shared_->child(view.label());
  if (!page) return core::fail("the child view is gone");
  page->visible = visible;
  return {};
}

core::Status HeadlessBackend::child_action(WebView& view, ViewAction action) {
  auto page = shared_->child(view.label());
  if (!page) return core::fail("the child view is gone");
  page->act(action);
  return {};
}

core::Result<ViewSnapshot> HeadlessBackend::child_snapshot(WebView& view) {
  auto page = shared_->child(view.label());
  if (!page) return core::fail("the child view is gone");
  return page->snapshot();
}

core::Status HeadlessBackend::close_child(WebView& view) {
  if (shared_->children.erase(view.label()) == 0) return core::fail("the child view is gone");
  return {};
}

core::Result<std::optional<WebStore>> HeadlessBackend::child_store(WebView& view) {
  auto page = shared_->child(view.label());
  if (!page) return core::fail("the child view is gone");
  return page->request().store;
}

core::Status HeadlessBackend::add_child_script(WebView& view, const UserScript& script) {
  auto page = shared_->child(view.label());
  if (!page) return core::fail("the child view is gone");
  page->add_script(script);
  return {};
}

core::Status HeadlessBackend::add_message_handler(WebView& view, const MessageHandler& handler) {
  auto page = shared_->child(view.label());
  if (!page) return core::fail("the child view is gone");
  page->add_handler(handler);
  return {};
}

core::Status HeadlessBackend::evaluate_in_child(WebView& view, const std::string& world, const std::string& script,
                                                std::function<void(bool)> done) {
  auto page = shared_->child(view.label());
  if (!page) return core::fail("the child view is gone");
  // A page of nothing runs nothing: the script is shown to the driver and counts as run.
  OrderedJson line;
  line["webview"] = view.label();
  line["evaluated"] = script;
  line["world"] = world;
  shared_->write(line);
  page->evaluate(world, script, std::move(done));
  return {};
}

core::Status HeadlessBackend::detach_child(WebView& view) {
  auto page = shared_->child(view.label());
  if (!page) return core::fail("the child view is gone");
  page->detach();
  return {};
}

core::Status HeadlessBackend::clear_store(const WebStore& store, std::function<void(core::Status)> done) {
  // Nothing here writes a store, but a windowed run of the program may have: its folders are
  // emptied.
  core::Status outcome;
  for (const auto* folder : {&store.data, &store.cache}) {
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(*folder, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
      std::filesystem::remove_all(it->path(), error);
    if (error && error != std::errc::no_such_file_or_directory && outcome)
      outcome = core::fail(fmt::format("cannot empty {}: {}", folder->string(), error.message()));
  }
  done(std::move(outcome));
  return {};
}

void HeadlessBackend::run(AppHandle& app, const std::function<void()>& ready) {
  core::MainQueue& queue = app.main_queue();
  shared_->queue = &queue;
  if (shared_->quitting) return;
  ready();
  if (shared_->quitting) return;

  std::thread reader([shared = shared_, app] { shared->read_all(app); });
  queue.run_until_stopped();
  // A reader at end of input is finishing; one blocked in a read cannot be woken, and the
  // process is about to end, so it is left to finish on its own.
  if (shared_->eof)
    reader.join();
  else
    reader.detach();
}

void HeadlessBackend::quit() {
  shared_->quitting = true;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->changed.notify_all();
  }
  {
    std::lock_guard lock(shared_->out_mutex);
    shared_->out_changed.notify_all();
  }
  if (core::MainQueue* queue = shared_->queue) queue->stop();
}

}  // namespace shell
