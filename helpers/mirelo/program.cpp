#include "helpers/mirelo/program.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string_view>
#include <thread>

#include "core/main_queue.h"
#include "helpers/mirelo/control_queue.h"
#include "helpers/mirelo/room.h"

namespace mirelo {

Mode modeOf(std::span<char* const> args) {
  if (args.size() < 2 || !args[1]) return Mode::status;
  const std::string_view mode = args[1];
  if (mode == "status") return Mode::status;
  if (mode == "serve") return Mode::serve;
  if (mode == "self-test") return Mode::selfTest;
  return Mode::unknown;
}

int runStatus(const Platform& platform, std::shared_ptr<LineOutput> output) {
  // The report is built here, on the main thread, once; nothing is queued on the room's queue.
  auto room = Mirelo::create(platform, ControlQueue::threaded(), output);
  output->emit(room->health());
  return 0;
}

std::string serveLine(long pid, long parent, bool trusted, bool posting, std::optional<DeviceID> blackHole) {
  return "serve helper=" + std::to_string(pid) + " host=" + std::to_string(parent) + " AX=" + (trusted ? "true" : "false") +
         " posting=" + (posting ? "true" : "false") +
         " BlackHole=" + (blackHole ? std::to_string(*blackHole) : std::string("missing"));
}

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void holdStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void runServe(const Platform& platform, int inFd, std::shared_ptr<LineOutput> output) {
  core::MainQueue& main = core::MainQueue::instance();
  main.bind_current_thread();
  auto control = ControlQueue::threaded();
  auto room = Mirelo::create(platform, control, output);

  platform.log->write(serveLine(::getpid(), ::getppid(), platform.permissions->accessibilityTrusted(),
                                platform.permissions->eventPostingGranted(), platform.devices->blackHoleDevice()));
  if (const int cleared = platform.engines->clearLeftovers(); cleared > 0)
    platform.log->write("cleared " + std::to_string(cleared) + " audio gates of helpers that are gone");
  control->sync([&room] { room->observeDiscovery(); });

  // The end of input and a stop signal end the service the same way, once: what the room set up
  // on the sound server (its gates, its echo canceller) would otherwise outlive it.
  auto end = [room, control, output] {
    static std::once_flag once;
    std::call_once(once, [&] {
      control->sync([&room] { room->shutdown(); });
      output->close();
      ::_exit(0);
    });
  };
  std::thread([end] {
    const sigset_t set = stopSignals();
    int signal = 0;
    if (sigwait(&set, &signal) == 0) end();
  }).detach();
  std::thread([room, control, inFd, end] {
    readRequests(inFd, [&](core::Json request) {
      control->async([room, request = std::move(request)] { room->request(request); });
    });
    // Requests read before the end run first; later work on the queue is abandoned by the exit.
    end();
  }).detach();

  main.run_until_stopped();
  ::_exit(0);
}

}  // namespace mirelo
