/*
 * Carries out each fix through one of four collaborators from the caller; where that one is null,
 * the fix does nothing or returns false. A launch reports its outcome later through a callback, a
 * page opens on a thread the object keeps, and the sink is loaded under the connection's lock.
 * Destruction joins the page threads, so it lasts until their openers have returned.
 */
#include "helpers/mirelo/pulse/fixes.h"

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helpers/mirelo/guest_tap.h"
#include "platform/app_launcher.h"
#include "platform/opener.h"
#include "platform/settings_panes.h"

namespace mirelo::pulse {
namespace {

class DesktopFixes final : public GuestFixes {
 public:
  DesktopFixes(std::shared_ptr<platform::AppLauncher> launcher, std::shared_ptr<platform::Opener> opener,
               std::shared_ptr<platform::SettingsPanes> panes, std::shared_ptr<Connection> connection)
      : launcher_(std::move(launcher)),
        opener_(std::move(opener)),
        panes_(std::move(panes)),
        connection_(std::move(connection)) {}

  ~DesktopFixes() override {
    std::vector<std::thread> openers;
    {
      // The threads are swapped out under the lock and joined after it, so the mutex is not held
      // during a long join. Destroying a std::thread that is still joinable would end the process.
      std::lock_guard lock(mutex_);
      openers.swap(openers_);
    }
    for (auto& thread : openers) thread.join();
  }

  bool launch(std::string_view seat, std::function<void(bool started)> done) override {
    if (!launcher_) return false;
    std::string id = appFilename(seat);
    // "ChatGPT.desktop" has 15 characters; without the 8 of the suffix, the id "ChatGPT" is left.
    id.resize(id.size() - std::string_view(".desktop").size());
    const std::optional<std::string> location = launcher_->find_by_id(id);
    if (!location) return false;
    // On the two returns above, `done` is never called. Here it gets true only when the launch
    // yielded a process id.
    return launcher_->launch(*location, [done = std::move(done)](core::Result<pid_t> started) {
      done(started.has_value());
    });
  }

  void openPage(std::string_view address) override {
    if (!opener_) return;
    std::lock_guard lock(mutex_);
    // The thread owns a copy of the address, since the caller's view may be gone before it runs,
    // and its own share of the opener.
    openers_.emplace_back([opener = opener_, page = std::string(address)] { (void)opener->open(page); });
  }

  bool openAccessibilitySettings() override {
    return panes_ && panes_->open(platform::SettingsPane::accessibility).has_value();
  }

  void addBlackHole() override {
    if (!connection_ || !connection_->connected()) return;
    // loadModule requires this lock. Its result is dropped: a new sink is noticed when the cache
    // learns of it.
    Connection::Lock lock(*connection_);
    (void)connection_->loadModule("module-null-sink", kBlackHoleSinkArguments);
  }

 private:
  std::shared_ptr<platform::AppLauncher> launcher_;
  std::shared_ptr<platform::Opener> opener_;
  std::shared_ptr<platform::SettingsPanes> panes_;
  std::shared_ptr<Connection> connection_;
  std::mutex mutex_;  // a leaf
  std::vector<std::thread> openers_;
};

}  // namespace

std::shared_ptr<GuestFixes> desktopFixes(std::shared_ptr<platform::AppLauncher> launcher,
                                         std::shared_ptr<platform::Opener> opener,
                                         std::shared_ptr<platform::SettingsPanes> panes,
                                         std::shared_ptr<Connection> connection) {
  return std::make_shared<DesktopFixes>(std::move(launcher), std::move(opener), std::move(panes),
                                        std::move(connection));
}

}  // namespace mirelo::pulse
