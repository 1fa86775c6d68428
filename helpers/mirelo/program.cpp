#include "helpers/mirelo/program.h"

#include <unistd.h>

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

void runServe(const Platform& platform, int inFd, std::shared_ptr<LineOutput> output) {
  core::MainQueue& main = core::MainQueue::instance();
  main.bind_current_thread();
  auto control = ControlQueue::threaded();
  auto room = Mirelo::create(platform, control, output);

  platform.log->write(serveLine(::getpid(), ::getppid(), platform.permissions->accessibilityTrusted(),
                                platform.permissions->eventPostingGranted(), platform.devices->blackHoleDevice()));
  control->sync([&room] { room->observeDiscovery(); });

  std::thread([room, control, output, inFd] {
    readRequests(inFd, [&](core::Json request) {
      control->async([room, request = std::move(request)] { room->request(request); });
    });
    // Requests read before the end run first; later work on the queue is abandoned by the exit.
    control->sync([&room] { room->stop(); });
    output->close();
    ::_exit(0);
  }).detach();

  main.run_until_stopped();
  ::_exit(0);
}

}  // namespace mirelo
