#include "shell/headless/headless.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "config/context.h"
#include "core/json.h"
#include "core/random.h"
#include "shell/app.h"

namespace shell {

using core::Json;
using core::OrderedJson;

struct HeadlessBackend::Shared : std::enable_shared_from_this<HeadlessBackend::Shared> {
  std::istream& in;
  std::ostream& out;
  Options options;

  std::mutex out_mutex;  // one whole line at a time

  // Lock order: `mutex` is a leaf; `out_mutex` is never taken while holding it, nor it
  // while holding `out_mutex`.
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t outstanding = 0;  // calls dispatched and not yet answered

  std::atomic<bool> quitting{false};
  std::atomic<core::MainQueue*> queue{nullptr};
  std::atomic<bool> eof{false};

  Shared(std::istream& i, std::ostream& o, Options opt) : in(i), out(o), options(opt) {}

  void write(const OrderedJson& line) {
    std::string text = core::dump_compact(line);
    text += '\n';
    std::lock_guard lock(out_mutex);
    out << text;
    out.flush();
  }

  void answer(const Json& id, bool ok, OrderedJson value) {
    OrderedJson line;
    line["id"] = core::to_ordered(id);
    line["ok"] = ok;
    line[ok ? "value" : "error"] = std::move(value);
    write(line);
  }

  void invalid(const Json& id, std::string_view why) {
    answer(id, false, fmt::format("invalid request: {}", why));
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

  // Waits until every started call is answered, the drain time-out passes or the loop quits.
  void drain() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, options.drain_timeout,
                     [&] { return outstanding == 0 || quitting.load(); });
  }

  void handle_line(const AppHandle& app, const std::string& line);
  void handle_call(const AppHandle& app, const Json& request, const Json& id);
  void handle_asset(const AppHandle& app, const Json& request, const Json& id);
  void read_all(AppHandle app);
};

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

void HeadlessBackend::Shared::handle_line(const AppHandle& app, const std::string& line) {
  auto parsed = core::parse_strict(line);
  if (!parsed) return invalid(nullptr, parsed.error());
  const Json& request = *parsed;
  if (!request.is_object()) return invalid(nullptr, "a request is one JSON object");
  Json id = request.contains("id") ? request["id"] : Json(nullptr);
  if (!id.is_number() && !id.is_string()) return invalid(id, "\"id\" must be a number or a string");
  if (request.contains("asset")) return handle_asset(app, request, id);
  if (!request.contains("cmd")) return invalid(id, "a request needs \"cmd\" or \"asset\"");
  handle_call(app, request, id);
}

void HeadlessBackend::Shared::handle_call(const AppHandle& app, const Json& request,
                                          const Json& id) {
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
    // A test may call as any pane: the first call of a new label opens it.
    WindowSpec window_spec;
    window_spec.label = label;
    window_spec.title = label;
    window_spec.url = origin.local ? fmt::format("{}/index.html", kLocalOrigin) : origin.url;
    auto created = app.create_window(window_spec);
    if (!created) return answer(id, false, created.error());
    webview = *created;
  }

  call_started();
  Reply reply([self = shared_from_this(), id](bool ok, OrderedJson value) {
    self->answer(id, ok, std::move(value));
    self->call_answered();
  });
  Invoke invoke{request["cmd"].get<std::string>(),
                request.contains("args") ? request["args"] : Json::object(),
                false,
                std::move(webview),
                std::move(origin),
                std::move(reply)};
  app.dispatch(std::move(invoke));
}

void HeadlessBackend::Shared::handle_asset(const AppHandle& app, const Json& request,
                                           const Json& id) {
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
  answer(id, true, std::move(value));
}

void HeadlessBackend::Shared::read_all(AppHandle app) {
  core::MainQueue& queue = app.main_queue();
  try {
    std::string line;
    while (!quitting && std::getline(in, line)) {
      if (blank(line)) continue;
      queue.post([self = shared_from_this(), app, line = std::move(line)] {
        self->handle_line(app, line);
      });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "headless: reading input failed: %s\n", e.what());
  }
  eof = true;
  // Every line read so far has been dispatched once this returns.
  queue.post_and_wait([] {}, std::nullopt);
  drain();
  app.exit(0);
}

HeadlessBackend::HeadlessBackend(std::istream& in, std::ostream& out)
    : HeadlessBackend(in, out, Options{}) {}

HeadlessBackend::HeadlessBackend(std::istream& in, std::ostream& out, Options options)
    : shared_(std::make_shared<Shared>(in, out, options)) {}

HeadlessBackend::~HeadlessBackend() = default;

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
  if (core::MainQueue* queue = shared_->queue) queue->stop();
}

}  // namespace shell
