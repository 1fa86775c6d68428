/*
 * Takes the program from its inputs to a running event loop, giving up at the first step that
 * fails. The context comes first, then the edition check, the plugins, the command handler and
 * setup step, and last the backend, which is made only once all the rest has succeeded. Each stage
 * hands its result to the next by moving it, so whatever a later step still needs is read or
 * copied before the move.
 */
#include "app/run.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <optional>

#include "app/commands.h"
#include "app/setup.h"
#include "computer_use/state.h"
#include "computer_use/stop.h"
#include "core/process.h"
#include "dispatch/router.h"
#include "shell/app.h"
#include "shell/plugins/plugins.h"
#include "whatsapp_web/startup.h"

namespace app {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Shared between the two threads without a lock: it lives on the caller's stack, the new thread
// fills it, and the caller looks at it only after the join.
struct ContextJob {
  const RunInputs* inputs;
  std::optional<config::StartupContext> context;
  std::string fault;
};

void* build_context_thread(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  // An exception that left a thread's start function would end the process, so it is carried back
  // as text and the context stays empty.
  try {
    job->context.emplace(job->inputs->build_context(*job->inputs->assets));
  } catch (const std::exception& e) {
    job->fault = e.what();
  } catch (...) {
    job->fault = "unknown fault";
  }
  return nullptr;
}

// Runs the context build on a thread of its own with an 8 MiB stack and waits for it.
std::optional<config::StartupContext> build_on_context_thread(const RunInputs& inputs, std::ostream& err) {
  ContextJob job{&inputs, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  // Runs only if the stack size was accepted, so rc holds the first failure and one report covers
  // both calls.
  if (rc == 0) rc = pthread_create(&thread, &attr, &build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    err << "unable to create thread with 8MiB stack: " << std::strerror(rc) << '\n';
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    err << "start-up context thread faulted: " << job.fault << '\n';
    err << "the generated start-up context failed during its creation\n";
  }
  // Still empty after a fault, which run() turns into the start-up failure status.
  return std::move(job.context);
}

}  // namespace

PlatformServices default_platform_services() {
  // Filled by position, so the order must follow the fields of PlatformServices.
  return {platform::default_hotkeys(), platform::default_opener(), platform::default_notifier(),
          platform::default_autostart(), platform::unavailable_screen_capture()};
}

void on_global_shortcut(const platform::Shortcut& shortcut, platform::KeyState state) {
  // A press and its release both arrive here; acting on both would stop twice for one keystroke.
  if (state != platform::KeyState::pressed) return;
  // Only the global Stop shortcut is ever registered, so every press stops computer use.
  if (shortcut == platform::Shortcut::global_stop()) computer_use::stop_now();
}

int run(RunInputs inputs) {
  std::ostream& err = inputs.errors ? *inputs.errors : std::cerr;
  core::ignore_sigpipe();
  if (!inputs.build_context) inputs.build_context = &config::build_context;

  auto context = build_on_context_thread(inputs, err);
  if (!context) return kStartupFailure;

  // Refers into the context, so it may not be used after the context is moved into the builder
  // below.
  const std::string& configured = context->config.package.identifier;
  if (configured != inputs.edition) {
    err << "assertion failed: edition identifier == configured identifier\n"
        << "  edition:    \"" << inputs.edition << "\"\n"
        << "  configured: \"" << configured << "\"\n"
        << "the native edition and the built-in configuration differ; "
           "build the program with the edition's packaging script\n";
    return kStartupFailure;
  }

  // A copy, because the builder takes the context on the next line and the plugins are made after
  // that.
  const config::PluginSettings plugin_settings = context->config.plugins;
  shell::Builder builder(std::move(*context));

  auto plugins = shell::plugins::make_plugins({
      .settings = plugin_settings,
      .launch_args = inputs.launch_args,
      .hotkeys = inputs.platform.hotkeys,
      .opener = inputs.platform.opener,
      .notifier = inputs.platform.notifier,
      .autostart = inputs.platform.autostart,
      .on_shortcut = [](shell::AppHandle&, const platform::Shortcut& s, platform::KeyState k) {
        on_global_shortcut(s, k);
      },
  });
  if (!plugins) {
    err << "valid plugin: " << plugins.error() << '\n';
    return kStartupFailure;
  }
  // Comes before the plugins are moved into the builder and before the loop, so the receiver is
  // connected by the time a second launch can send a link.
  if (inputs.on_deep_link && plugins->deep_link) inputs.on_deep_link(*plugins->deep_link);
  // Keeps plain pointers to two plugins whose ownership passes to the builder just below; they are
  // used later, when the setup step runs.
  SetupServices services{plugins->deep_link, plugins->global_shortcut,
                         [notifier = inputs.platform.notifier](const shell::AppHandle& app) {
                           whatsapp_web::start_up(app, {.notifier = notifier});
                         }};
  // Registration order is start order, so the sequence make_plugins chose is kept.
  for (auto& plugin : plugins->ordered) builder.plugin(std::move(plugin));

  // Shared because the handler is stored as a copyable callable: its copies then use one router.
  auto router = std::make_shared<const dispatch::Router>(command_table(inputs.platform));
  builder.invoke_handler([router](shell::AppHandle& app, shell::Invoke& call) { return router->handle(app, call); });
  builder.setup([services](shell::AppHandle& app) { return setup_step(app, services); });

  auto built = builder.build(inputs.make_backend());
  if (!built) {
    err << "error while running the application: " << built.error() << '\n';
    return kStartupFailure;
  }
  return built->run();
}

}  // namespace app
