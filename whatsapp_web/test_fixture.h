#pragma once
// What the tests of this folder share: the ten commands run as tasks on the test backend, from
// any caller (the router's own admission of "main" would hide the commands' check), over a
// fresh settings file, with short waits; and bridge messages as the page would post them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/tasks.h"
#include "core/text.h"
#include "platform/testing/fakes.h"
#include "shell/testing/test_backend.h"
#include "tests/support/env.h"
#include "whatsapp_web/commands.h"
#include "whatsapp_web/startup.h"
#include "whatsapp_web/status_task.h"
#include "whatsapp_web/view.h"

namespace whatsapp_web::fixture {

using namespace std::chrono_literals;

// A message of the bridge in the view, as the page would post it.
inline shell::ScriptMessage bridge_message(const std::string& body) {
  shell::ScriptMessage m;
  m.handler = std::string(kHandlerName);
  m.world = std::string(kWorld);
  m.origin = {"https", std::string(kWhatsappHost), 0};
  m.text_units = core::utf16_units(body);
  m.text = [body] { return body; };
  return m;
}

// The body the bridge would write.
inline std::string body(const std::string& nonce, bool linked, core::Json unread,
                        core::Json notification = core::Json()) {
  core::OrderedJson m;
  m["nonce"] = nonce;
  m["linked"] = linked;
  m["unread"] = core::to_ordered(unread);
  if (!notification.is_null()) m["notification"] = core::to_ordered(notification);
  return core::dump_compact(m);
}

class ViewTest : public testsupport::IsolatedTest {
 protected:
  ViewTest()
      : rows(std::make_shared<std::vector<dispatch::Command>>(commands(settings))),
        app([rows = rows](shell::AppHandle& a, shell::Invoke& call) {
          for (const auto& row : *rows)
            if (row.name == call.command) {
              core::Runtime::instance().spawn([&row, a, call]() mutable { row.glue(a, call); });
              return true;
            }
          return false;
        }) {
    app.view("main");
  }

  void SetUp() override { ASSERT_TRUE(prepare(app.handle())); }

  shelltest::Outcome call(const std::string& command, core::Json args = core::Json::object(),
                          const std::string& as = "main") {
    return app.call(command, std::move(args), as);
  }
  static std::string error_of(const shelltest::Outcome& o) {
    return !o.answered ? "no answer" : o.ok ? "ok" : o.value.get<std::string>();
  }
  std::shared_ptr<shell::RecordedChild> view() { return app.rec->child(kViewLabel); }
  std::string nonce() { return lock_state()->nonce; }
  std::vector<shell::Event> statuses() { return app.rec->events_named(kStatusEvent); }
  Settings on_disk() { return *parse_settings(testsupport::slurp(file)); }
  // Posts on the main thread, as the page's script would; false when no handler took it.
  bool post(const std::string& text) { return view() && view()->post_message(bridge_message(text)); }

  std::filesystem::path data = env.home() / "Library" / "Application Support" / "com.velmarix.tolvekos";
  std::filesystem::path file = data / "whatsapp-web-native.json";
  std::shared_ptr<platform::FakeNotifier> notifier = std::make_shared<platform::FakeNotifier>();
  ViewSettings settings{.notifier = notifier,
                        .install_wait = 5s,
                        .detach_wait = 5s,
                        .settings_wait = 300ms,
                        .unload_wait = 300ms,
                        .clear_wait = 300ms};
  std::shared_ptr<std::vector<dispatch::Command>> rows;
  shelltest::TestApp app;
};

}  // namespace whatsapp_web::fixture
