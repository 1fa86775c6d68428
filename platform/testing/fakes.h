#pragma once
// In-memory stand-ins for the services of this folder, for tests of the code above them.
// Each is safe to use from several threads.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/applescript.h"
#include "platform/autostart.h"
#include "platform/clipboard.h"
#include "platform/hotkeys.h"
#include "platform/launcher.h"
#include "platform/link_handlers.h"
#include "platform/notifications.h"
#include "platform/opener.h"
#include "platform/settings_panes.h"

namespace platform {

class FakeHotKeys final : public HotKeys {
 public:
  core::Status register_shortcut(Shortcut shortcut, ShortcutHandler on_event) override;
  core::Status unregister(Shortcut shortcut) override;

  // Later registrations fail with `error`.
  void fail_with(std::string error);
  std::vector<Shortcut> registered() const;
  // Delivers the event, on the calling thread, to the registration of exactly this shortcut;
  // false when there is none.
  bool fire(const Shortcut& shortcut, KeyState state);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  std::vector<std::pair<Shortcut, ShortcutHandler>> registrations_;
};

class FakeOpener final : public Opener {
 public:
  core::Status open(std::string_view address) override;
  void fail_with(std::string error);  // later calls record the address and then fail
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  std::vector<std::string> opened_;
};

class FakeLauncher final : public Launcher {
 public:
  struct Call {
    std::string what;  // "open", "reveal", "launch" or "open_with" (target: "<entry> <link>")
    std::string target;
    Wait wait = Wait::started;
    bool operator==(const Call&) const = default;
  };

  core::Status open(std::string_view target, Wait wait) override;
  core::Status reveal(const std::filesystem::path& path, Wait wait) override;
  std::vector<DesktopApp> applications() override;
  bool launch(const std::filesystem::path& entry) override;
  core::Status open_with(const std::filesystem::path& entry, std::string_view link) override;
  std::vector<std::string> process_names() override;

  void set_applications(std::vector<DesktopApp> apps);
  void set_process_names(std::vector<std::string> names);
  // Later opens and reveals are recorded and fail with `error`; launches answer false.
  void fail_with(std::string error);
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  std::vector<DesktopApp> apps_;
  std::vector<std::string> names_;
  std::vector<Call> calls_;
};

class FakeNotifier final : public Notifier {
 public:
  struct Note {
    std::string title;
    std::string body;
  };

  // `state` is the permission until a request; a request turns it into `on_request`.
  explicit FakeNotifier(NotificationPermission state = NotificationPermission::granted,
                        NotificationPermission on_request = NotificationPermission::granted)
      : state_(state), on_request_(on_request) {}

  NotificationPermission permission_state() override;
  NotificationPermission request_permission() override;
  core::Status notify(std::string_view title, std::string_view body) override;
  void fail_with(std::string error);
  std::vector<Note> shown() const;

 private:
  mutable std::mutex mutex_;
  NotificationPermission state_;
  NotificationPermission on_request_;
  std::optional<std::string> error_;
  std::vector<Note> shown_;
};

class FakeAutostart final : public Autostart {
 public:
  core::Status enable() override;
  core::Status disable() override;
  core::Result<bool> is_enabled() override;
  void fail_with(std::string error);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  bool enabled_ = false;
};

class FakeClipboard final : public Clipboard {
 public:
  core::Status copy(std::string_view text) override;
  void fail_with(std::string error);  // later copies record the text and then fail
  std::vector<std::string> copied() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  std::vector<std::string> copied_;
};

class FakeLinkHandlers final : public LinkHandlers {
 public:
  bool has_handler(std::string_view scheme) override;
  void install(std::string scheme);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> schemes_;
};

// Records every program and answers with the outcome (or failure) it was given; exit 0 by
// default.
class FakeAppleScript final : public AppleScript {
 public:
  core::Result<ScriptOutcome, ScriptFailure> run(std::string_view program) override;
  void answer(core::Result<ScriptOutcome, ScriptFailure> result);
  std::vector<std::string> programs() const;

 private:
  mutable std::mutex mutex_;
  core::Result<ScriptOutcome, ScriptFailure> result_ = ScriptOutcome{0, std::nullopt, ""};
  std::vector<std::string> programs_;
};

class FakeSettingsPanes final : public SettingsPanes {
 public:
  core::Status open(SettingsPane pane) override;
  void fail_with(std::string error);  // later calls record the page and then fail
  std::vector<SettingsPane> opened() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  std::vector<SettingsPane> opened_;
};

}  // namespace platform
