// What every front-end call pays before its command runs: the shell's admission, the router's
// admission and lookup, argument reading and the reply; and what a page load pays per file.
#include <benchmark/benchmark.h>

#include <atomic>

#include "config/context.h"
#include "core/json.h"
#include "dispatch/router.h"
#include "shell/app.h"

namespace {

// A backend without windows: creation reports success, events go nowhere and run calls ready
// directly, so no display is needed.
class NullBackend : public shell::Backend {
 public:
  core::Status create_window(shell::AppHandle&, shell::Window&, shell::WebView&) override { return {}; }
  void deliver_event(const shell::WebView&, const shell::Event&) override {}
  bool apply(shell::Window&, shell::WindowOp, bool) override { return true; }
  void run(shell::AppHandle&, const std::function<void()>& ready) override { ready(); }
  void quit() override {}
};

// Wires a router with one command into an application with one window. The queue is declared
// before the application that is given it, so it is destroyed later. The invoke handler captures
// this, so a Fixture has to stay where it was constructed.
struct Fixture {
  core::MainQueue queue;
  std::optional<shell::App> app;
  std::shared_ptr<shell::WebView> main;
  std::unique_ptr<dispatch::Router> router;

  // inline: the glue runs on the calling thread, so that only the dispatch path is measured;
  // otherwise each call is a task of the process-wide runtime, as in the program.
  explicit Fixture(bool inline_glue = true) {
    std::vector<dispatch::Command> rows;
    // The argument descriptions match the lambda's parameters by position: "text" fills a, "flag"
    // fills b and "count" fills c. The reply uses the short names.
    rows.push_back(dispatch::command(
        "bench_three",
        [](std::string a, bool b, std::uint32_t c) { return core::Json{{"a", a}, {"b", b}, {"c", c}}; },
        dispatch::arg<std::string>("text"), dispatch::arg<bool>("flag"), dispatch::arg<std::uint32_t>("count")));
    dispatch::Router::Spawn spawn;
    // Left empty otherwise, which makes the router use its own way of starting tasks.
    if (inline_glue) spawn = [](std::function<void()> task, dispatch::Router::Lane) { task(); };
    router = std::make_unique<dispatch::Router>(std::move(rows), std::move(spawn));
    shell::Builder builder(config::build_context(config::frontend_assets()));
    builder.main_queue(queue);
    builder.invoke_handler([this](shell::AppHandle& a, shell::Invoke& c) { return router->handle(a, c); });
    app.emplace(std::move(*builder.build(std::make_unique<NullBackend>())));
    shell::WindowRequest window_request;
    window_request.label = "main";
    window_request.url = std::string(shell::kLocalOrigin) + "/index.html";
    main = *app->handle().create_window(window_request);
  }
};

void BM_DispatchThreeArgumentCommand(benchmark::State& state) {
  Fixture f;
  const core::Json args = {{"text", "hello"}, {"flag", true}, {"count", 42}};
  const shell::Origin local{true, ""};
  // A plain integer is enough here, because the inline glue sends the reply on this thread before
  // dispatch returns.
  std::int64_t replied = 0;
  for (auto _ : state) {
    // dispatch consumes the call, so a new one is made in each round, and building it is part of
    // the measured time.
    shell::Invoke call{"bench_three", args, false, f.main, local,
                       shell::Reply([&replied](bool ok, core::OrderedJson v) {
                         // ok adds 1 for a success and 0 for an error, so the check after the loop
                         // catches failed calls as well as unanswered ones.
                         replied += ok;
                         benchmark::DoNotOptimize(v);
                       })};
    f.app->handle().dispatch(std::move(call));
  }
  if (replied != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("a call was not answered");
}
BENCHMARK(BM_DispatchThreeArgumentCommand);

// The same call as a task of the runtime, from dispatch to its reply on the calling thread.
void BM_DispatchThroughTheRuntime(benchmark::State& state) {
  Fixture f(false);
  const core::Json args = {{"text", "hello"}, {"flag", true}, {"count", 42}};
  const shell::Origin local{true, ""};
  // The reply may come from a runtime thread while this one waits, hence the atomic.
  std::atomic<std::int64_t> replied{0};
  std::int64_t sent = 0;
  for (auto _ : state) {
    shell::Invoke call{"bench_three", args, false, f.main, local,
                       shell::Reply([&replied](bool ok, core::OrderedJson v) {
                         benchmark::DoNotOptimize(v);
                         // The count changes before the notification, so the woken thread finds
                         // the new value.
                         replied.fetch_add(ok);
                         replied.notify_one();
                       })};
    f.app->handle().dispatch(std::move(call));
    ++sent;
    // wait returns at once if the value no longer equals seen, so a reply that arrives between the
    // load and the wait is not missed. One call is in flight at a time, which makes this a measure
    // of latency and not of throughput.
    for (auto seen = replied.load(); seen != sent; seen = replied.load()) replied.wait(seen);
  }
}
BENCHMARK(BM_DispatchThroughTheRuntime);

// The script of the front end with the most bytes.
std::string largest_script(const config::AssetStore& store) {
  // Stays empty when the store has no script with content. On equal sizes the first one found is
  // kept.
  std::string best;
  std::size_t best_size = 0;
  for (const auto& entry : store) {
    if (!entry.key.ends_with(".js")) continue;
    const auto size = store.get(entry.key).value_or("").size();
    if (size > best_size) best = entry.key, best_size = size;
  }
  return best;
}

void BM_ServeAsset(benchmark::State& state, std::string path) {
  const config::AssetStore store(config::frontend_assets());
  // The marker has no leading slash, so it cannot be confused with the other paths. It is resolved
  // before the loop, which keeps the search out of the timing.
  if (path == "largest script") path = largest_script(store);
  state.SetLabel(path);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto response = config::answer_asset_request(store, std::string(shell::kLocalOrigin) + path,
                                                 shell::kLocalOrigin, shell::kLocalOrigin);
    // Summed over all rounds, because SetBytesProcessed expects the total and not the size of one
    // response.
    bytes += response.body.size();
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_ServeAsset, index_html, std::string("/index.html"));
BENCHMARK_CAPTURE(BM_ServeAsset, largest_script, std::string("largest script"));
BENCHMARK_CAPTURE(BM_ServeAsset, unknown_route, std::string("/settings"));

}  // namespace
