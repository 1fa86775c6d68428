/*
 * Answers desktop services from memory and records the calls, so a test can check what the code
 * under test asked for. Each fake guards its state with its own mutex and returns copies of its
 * records. A text stored by fail_with() is not used up by the failure it causes: later calls that
 * check it fail as well. Some methods record a call before that check and some after it, which
 * decides whether a failed attempt shows up in the record.
 */
#include "platform/testing/fakes.h"

#include <algorithm>

namespace platform {

core::Status FakeHotKeys::register_shortcut(Shortcut shortcut, ShortcutHandler on_event) {
  std::lock_guard lock(mutex_);
  // The forced error comes before the duplicate check, so it is what the caller sees when both
  // apply. Either way the list is unchanged and the earlier handler stays.
  if (error_) return core::fail(*error_);
  for (const auto& [s, handler] : registrations_)
    if (s == shortcut) return core::fail(to_string(shortcut) + " is already registered");
  registrations_.emplace_back(shortcut, std::move(on_event));
  return {};
}

// Does not look at the forced error, so shortcuts can still be removed after fail_with().
core::Status FakeHotKeys::unregister(Shortcut shortcut) {
  ShortcutHandler dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto it = std::find_if(registrations_.begin(), registrations_.end(),
                         [&](const auto& r) { return r.first == shortcut; });
  if (it == registrations_.end()) return core::fail(to_string(shortcut) + " is not registered");
  // Locals are destroyed in reverse order, so the lock goes first and the handler after it.
  // Whatever the handler captured may then call this fake while being destroyed without blocking
  // on the mutex.
  dropped = std::move(it->second);
  registrations_.erase(it);
  return {};
}

void FakeHotKeys::fail_with(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::vector<Shortcut> FakeHotKeys::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<Shortcut> out;
  for (const auto& [s, handler] : registrations_) out.push_back(s);
  return out;
}

bool FakeHotKeys::fire(const Shortcut& shortcut, KeyState state) {
  // A copy is called after the lock is released, so a handler may unregister its own shortcut
  // while it runs.
  ShortcutHandler handler;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [s, h] : registrations_)
      if (s == shortcut) handler = h;
  }
  // False means that nothing ran: the shortcut is not registered, or its handler is empty.
  if (!handler) return false;
  handler(shortcut, state);
  return true;
}

core::Status FakeOpener::open(std::string_view address) {
  std::lock_guard lock(mutex_);
  // Recorded before the error check, so opened() lists failed attempts too.
  opened_.emplace_back(address);
  if (error_) return core::fail(*error_);
  return {};
}

void FakeOpener::fail_with(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

NotificationPermission FakeNotifier::permission_state() {
  std::lock_guard lock(mutex_);
  return state_;
}

NotificationPermission FakeNotifier::request_permission() {
  std::lock_guard lock(mutex_);
  // Each request moves the state to the prepared answer, and permission_state() reports that
  // answer from then on.
  state_ = on_request_;
  return state_;
}

core::Status FakeNotifier::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  // Checked before recording, unlike in FakeOpener: shown() lists only notes that were accepted.
  // The permission state plays no part here.
  if (error_) return core::fail(*error_);
  shown_.push_back({std::string(title), std::string(body)});
  return {};
}

void FakeNotifier::fail_with(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::vector<FakeNotifier::Note> FakeNotifier::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

core::Status FakeAutostart::enable() {
  std::lock_guard lock(mutex_);
  // A failure leaves the earlier setting as it was.
  if (error_) return core::fail(*error_);
  enabled_ = true;
  return {};
}

core::Status FakeAutostart::disable() {
  std::lock_guard lock(mutex_);
  if (error_) return core::fail(*error_);
  enabled_ = false;
  return {};
}

core::Result<bool> FakeAutostart::is_enabled() {
  std::lock_guard lock(mutex_);
  // The forced error hides the state, so reading it fails just as changing it does.
  if (error_) return core::fail(*error_);
  return enabled_;
}

void FakeAutostart::fail_with(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

core::Status FakeClipboard::copy(std::string_view text) {
  std::lock_guard lock(mutex_);
  // Texts are kept in order even when the copy then fails, so copied() shows attempts.
  copied_.emplace_back(text);
  if (error_) return core::fail(*error_);
  return {};
}

void FakeClipboard::fail_with(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::vector<std::string> FakeClipboard::copied() const {
  std::lock_guard lock(mutex_);
  return copied_;
}

bool FakeLinkHandlers::has_handler(std::string_view scheme) {
  std::lock_guard lock(mutex_);
  // An exact, case-sensitive match: with "mailto" installed, "MAILTO" is not found.
  return std::find(schemes_.begin(), schemes_.end(), scheme) != schemes_.end();
}

void FakeLinkHandlers::install(std::string scheme) {
  std::lock_guard lock(mutex_);
  schemes_.push_back(std::move(scheme));
}

core::Status FakeLauncher::open(std::string_view target, Wait wait) {
  std::lock_guard lock(mutex_);
  // The methods that act on a target share this one list, so a test can check their order across
  // kinds of call.
  calls_.push_back({"open", std::string(target), wait});
  if (error_) return core::fail(*error_);
  return {};
}

core::Status FakeLauncher::reveal(const std::filesystem::path& path, Wait wait) {
  std::lock_guard lock(mutex_);
  calls_.push_back({"reveal", path.string(), wait});
  if (error_) return core::fail(*error_);
  return {};
}

std::vector<DesktopApp> FakeLauncher::applications() {
  std::lock_guard lock(mutex_);
  // A plain query: it is not logged, and a forced error does not affect it.
  return apps_;
}

bool FakeLauncher::launch(const std::filesystem::path& entry) {
  std::lock_guard lock(mutex_);
  // The interface gives launch() no wait choice, so the log carries a fixed one to fill the field.
  calls_.push_back({"launch", entry.string(), Wait::finished});
  // Only success or failure can be told here; the text of the error is dropped.
  return !error_;
}

core::Status FakeLauncher::open_with(const std::filesystem::path& entry, std::string_view link) {
  std::lock_guard lock(mutex_);
  // Both arguments go into one target, joined by a space: entry "/a/b.desktop" with link "x:y" is
  // logged as "/a/b.desktop x:y".
  calls_.push_back({"open_with", entry.string() + " " + std::string(link), Wait::finished});
  if (error_) return core::fail(*error_);
  return {};
}

std::vector<std::string> FakeLauncher::process_names() {
  std::lock_guard lock(mutex_);
  return names_;
}

void FakeLauncher::set_applications(std::vector<DesktopApp> apps) {
  std::lock_guard lock(mutex_);
  apps_ = std::move(apps);
}

void FakeLauncher::set_process_names(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  names_ = std::move(names);
}

void FakeLauncher::fail_with(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::vector<FakeLauncher::Call> FakeLauncher::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

core::Result<ScriptOutcome, ScriptFailure> FakeAppleScript::run(std::string_view program) {
  std::lock_guard lock(mutex_);
  programs_.emplace_back(program);
  // The answer is not consumed: each run returns the same result until answer() replaces it,
  // whatever the program says.
  return result_;
}

void FakeAppleScript::answer(core::Result<ScriptOutcome, ScriptFailure> result) {
  std::lock_guard lock(mutex_);
  result_ = std::move(result);
}

std::vector<std::string> FakeAppleScript::programs() const {
  std::lock_guard lock(mutex_);
  return programs_;
}

core::Status FakeSettingsPanes::open(SettingsPane pane) {
  std::lock_guard lock(mutex_);
  // The pane is noted first, so a forced failure still shows which one was asked for.
  opened_.push_back(pane);
  if (error_) return core::fail(*error_);
  return {};
}

void FakeSettingsPanes::fail_with(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::vector<SettingsPane> FakeSettingsPanes::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace platform
