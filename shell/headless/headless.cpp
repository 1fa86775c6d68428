#include "shell/headless/headless.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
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
#include "shell/headless/request.h"
#include "shell/recorded_child.h"

namespace shell {

using core::Json;
using core::OrderedJson;

namespace {

constexpr std::size_t kReadBlock = std::size_t{1} << 20;
// Requests handed to the main thread in one go; a bound, so that other work there never waits
// behind a long run of calls.
constexpr std::size_t kBatchCalls = 1024;

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

using headless::Call;
using headless::Line;
using headless::Request;
using headless::TooLong;

}  // namespace

struct HeadlessBackend::Shared : std::enable_shared_from_this<HeadlessBackend::Shared> {
  const int in_fd;
  const int out_fd;
  const Options options;

  // Lock order: each of the two mutexes is a leaf.
  std::mutex out_mutex;  // the output waiting for the writer
  std::condition_variable out_ready;  // for the writer: output to write, or closing
  std::condition_variable out_room;   // for the reader: pending output went below the bound
  // Pending output in order. Small lines are appended to the last part while it is open, so
  // the writer writes them together; a large line is a part of its own, never copied.
  std::vector<std::string> out_parts;
  bool last_part_open = false;
  std::size_t out_pending = 0;  // bytes in out_parts and in the writer's hands
  bool writer_waiting = false;  // the writer sleeps until woken
  bool reader_waiting = false;  // the reader sleeps until there is room
  bool out_closing = false;     // the writer ends once everything is written
  bool out_broken = false;      // the reader of our output is gone: lines are dropped

  std::mutex mutex;
  std::condition_variable changed;
  // Requests read and not yet done with: posted and not handled, or calls not yet answered.
  std::atomic<std::size_t> in_hand{0};
  std::atomic<bool> hand_full{false};  // the reader waits for in_hand to fall to half the bound

  std::atomic<bool> quitting{false};
  std::atomic<core::MainQueue*> queue{nullptr};
  // Main thread only.
  std::map<std::string, std::shared_ptr<RecordedChild>, std::less<>> children;
  std::atomic<bool> eof{false};
  std::thread writer;

  Shared(int i, int o, Options opt) : in_fd(i), out_fd(o), options(opt) {}

  // `line` ends with its line feed.
  void write_line(std::string line) {
    bool wake = false;
    {
      std::lock_guard lock(out_mutex);
      out_pending += line.size();
      if (last_part_open && out_parts.back().size() + line.size() <= kReadBlock) {
        out_parts.back() += line;
      } else {
        last_part_open = line.size() < kReadBlock;
        out_parts.push_back(std::move(line));
      }
      wake = std::exchange(writer_waiting, false);
    }
    if (wake) out_ready.notify_one();
  }

  void write(const OrderedJson& line) {
    std::string text = core::dump_compact(line);
    text += '\n';
    write_line(std::move(text));
  }

  void answer(std::string_view id_text, bool ok, const OrderedJson& value) {
    std::string line;
    line.reserve(id_text.size() + 48);
    line += "{\"id\":";
    line += id_text;
    line += ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":";
    core::append_compact(line, value);
    line += "}\n";
    write_line(std::move(line));
  }

  void invalid(std::string_view id_text, std::string_view why) {
    answer(id_text, false, fmt::format("invalid request: {}", core::cut_for_echo(why)));
  }

  void write_loop() {
    std::vector<std::string> batch;
    std::unique_lock lock(out_mutex);
    while (true) {
      while (out_parts.empty() && !out_closing) {
        writer_waiting = true;
        out_ready.wait(lock);
      }
      writer_waiting = false;
      if (out_parts.empty()) return;
      batch.swap(out_parts);
      last_part_open = false;
      bool broken = out_broken;
      lock.unlock();
      std::size_t bytes = 0;
      for (auto& part : batch) {
        bytes += part.size();
        if (!broken) broken = !write_all(part);
      }
      batch.clear();  // outside the lock: large parts are freed here
      lock.lock();
      out_broken = out_broken || broken;
      out_pending -= bytes;
      if (reader_waiting && (out_pending <= options.max_pending_output || out_broken)) {
        reader_waiting = false;
        out_room.notify_all();
      }
    }
  }

  // False once the output cannot be written (its reader is gone).
  bool write_all(std::string_view rest) {
    while (!rest.empty()) {
      const ssize_t n = ::write(out_fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits until every line produced so far is written, then ends the writer.
  void close_output() {
    {
      std::lock_guard lock(out_mutex);
      out_closing = true;
    }
    out_ready.notify_all();
    if (writer.joinable()) writer.join();
  }

  // Back-pressure: the reader waits while too much output is pending, or, once too many
  // requests are in hand, until half of them are done.
  void wait_for_room() {
    std::unique_lock lock(out_mutex);
    bool full = in_hand.load() > options.max_in_hand;
    while (!out_broken && !quitting) {
      if (full) {
        // Raised before the count is read again: a request done in between sees it and wakes us.
        hand_full.store(true);
        full = in_hand.load() > options.max_in_hand / 2;
      }
      if (!full && out_pending <= options.max_pending_output) break;
      reader_waiting = true;
      out_room.wait(lock);
    }
    hand_full.store(false);
  }

  void taken_in(std::size_t requests) { in_hand.fetch_add(requests); }

  void done_with(std::size_t requests) {
    const std::size_t left = in_hand.fetch_sub(requests) - requests;
    if (left <= options.max_in_hand / 2 && hand_full.exchange(false)) {
      std::lock_guard lock(out_mutex);
      reader_waiting = false;
      out_room.notify_all();
    }
    if (left != 0) return;
    std::lock_guard lock(mutex);  // a drain between its check and its wait is not missed
    changed.notify_all();
  }

  void call_started() { taken_in(1); }
  void call_answered() { done_with(1); }

  // Waits until every request read is done with or the loop quits.
  void drain() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return in_hand.load() == 0 || quitting.load(); });
  }

  void post_batch(const AppHandle& app, std::vector<Request>& batch);
  void handle(const AppHandle& app, Request& request);
  void handle_line(const AppHandle& app, Line& line);
  void handle_call(const AppHandle& app, Call& call);
  void handle_asset(const AppHandle& app, const Json& request, const std::string& id);
  void handle_page(const Json& request, const std::string& id);
  // Held by the caller while a handler runs, which may close the view.
  std::shared_ptr<RecordedChild> child(std::string_view label) {
    auto it = children.find(label);
    return it == children.end() ? nullptr : it->second;
  }
  void read_all(AppHandle app);
};

void HeadlessBackend::Shared::post_batch(const AppHandle& app, std::vector<Request>& batch) {
  if (batch.empty()) return;
  // Each request is in hand until handled; a call dispatched then holds one of its own.
  taken_in(batch.size());
  app.main_queue().post([self = shared_from_this(), app, batch = std::make_shared<std::vector<Request>>(
                                                              std::move(batch))] {
    for (Request& request : *batch) self->handle(app, request);
    self->done_with(batch->size());
  });
  batch.clear();
}

void HeadlessBackend::Shared::handle(const AppHandle& app, Request& request) {
  // One refused or failing request never takes the rest of its batch along.
  try {
    if (auto* call = std::get_if<Call>(&request)) return handle_call(app, *call);
    if (auto* line = std::get_if<Line>(&request)) return handle_line(app, *line);
    invalid("null", fmt::format("a line longer than {} MiB", options.max_line >> 20));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "headless: a request failed: %s\n", e.what());
  }
}

void HeadlessBackend::Shared::handle_line(const AppHandle& app, Line& r) {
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
  if (auto s = core::only_keys(request, {"id", "cmd", "args", "webview", "origin"}); !s)
    return invalid(id, s.error());
  if (!request["cmd"].is_string()) return invalid(id, "\"cmd\" must be a string");

  Call call;
  call.id = id;
  if (request.contains("webview")) {
    if (!request["webview"].is_string() || request["webview"].get<std::string>().empty())
      return invalid(id, "\"webview\" must be a non-empty string");
    call.webview = request["webview"].get<std::string>();
  }
  if (request.contains("origin")) {
    if (!request["origin"].is_string() || request["origin"].get<std::string>().empty())
      return invalid(id, "\"origin\" must be \"local\" or a page address");
    call.origin = request["origin"].get<std::string>();
  }
  call.cmd = std::move(request["cmd"].get_ref<std::string&>());
  call.args = request.contains("args") ? std::move(request["args"]) : Json::object();
  handle_call(app, call);
}

void HeadlessBackend::Shared::handle_call(const AppHandle& app, Call& call) {
  static const std::string kMain = "main";
  const std::string& label = call.webview ? *call.webview : kMain;
  Origin origin;
  if (call.origin && *call.origin != "local") origin = origin_of(*call.origin);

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
  Reply reply([self = shared_from_this(), id = std::move(call.id)](bool ok, OrderedJson value) {
    self->answer(id, ok, value);
    self->call_answered();
  });
  app.dispatch(Invoke{std::move(call.cmd), std::move(call.args), false, std::move(webview), std::move(origin),
                      std::move(reply)});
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
  std::vector<Request> batch;
  auto take_line = [&](std::string_view line) {
    if (blank(line)) return;
    batch.push_back(headless::read_request(line));
    if (batch.size() >= kBatchCalls) post_batch(app, batch);
  };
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
        batch.emplace_back(TooLong{});
        std::string().swap(partial);
        discarding = !nl;
      } else if (!nl) {
        partial.append(at, end);
      } else if (partial.empty()) {
        take_line(std::string_view(at, static_cast<std::size_t>(nl - at)));
      } else {
        partial.append(at, nl);
        take_line(partial);
        partial.clear();
      }
      at = nl ? nl + 1 : end;
    }
    // Everything read so far goes to the main thread before the next read can wait.
    post_batch(app, batch);
  }
  if (!partial.empty() && !quitting) take_line(partial);
  post_batch(app, batch);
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
    shared_->reader_waiting = false;
  }
  shared_->out_room.notify_all();
  if (core::MainQueue* queue = shared_->queue) queue->stop();
}

}  // namespace shell
