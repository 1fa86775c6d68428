#pragma once
// The desktop's notification service (org.freedesktop.Notifications), served by the test
// process on a test bus: it records what it is asked to show and names its capabilities. Header
// only; a test that includes it links GIO (gio-2.0).
//
//   PrivateBus bus(env.root());                       // or a DesktopSession's bus
//   FakeNotificationService service(bus.address());   // renders markup in bodies by default
//   ASSERT_TRUE(service.own());
//   ... EXPECT_EQ(service.shown().at(0).body, "...");

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/bus_object.h"

namespace testsupport {

class FakeNotificationService {
 public:
  struct Shown {
    std::string app, summary, body;
    bool operator==(const Shown&) const = default;
    friend void PrintTo(const Shown& s, std::ostream* os) {
      *os << '{' << s.app << " | " << s.summary << " | " << s.body << '}';
    }
  };

  // `capabilities`: the answer to GetCapabilities; none: the call fails.
  explicit FakeNotificationService(const std::string& address,
                                   std::optional<std::vector<std::string>> capabilities =
                                       std::vector<std::string>{"body", "body-markup"})
      : capabilities_(std::move(capabilities)),
        object_(address, "/org/freedesktop/Notifications", kIntrospection,
                [this](const std::string& method, GVariant* parameters, std::string& error) {
                  return on_call(method, parameters, error);
                }) {}

  const std::string& error() const { return object_.error(); }
  bool own() { return object_.own(kName); }
  bool release() { return object_.release(kName); }

  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static constexpr const char* kName = "org.freedesktop.Notifications";
  static constexpr const char* kIntrospection =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'>"
      "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
      "</method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "</interface></node>";

  GVariant* on_call(const std::string& method, GVariant* parameters, std::string& error) {
    if (method == "GetCapabilities") {
      if (!capabilities_) {
        error = "no capabilities";
        return nullptr;
      }
      GVariantBuilder names;
      g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
      for (const auto& name : *capabilities_) g_variant_builder_add(&names, "s", name.c_str());
      return g_variant_new("(as)", &names);
    }
    if (method != "Notify") {
      error = "unknown method " + method;
      return nullptr;
    }
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 expire = 0;
    GVariant *actions = nullptr, *hints = nullptr;
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &expire);
    g_variant_unref(actions);
    g_variant_unref(hints);
    guint32 id = 0;
    {
      std::lock_guard lock(mutex_);
      shown_.push_back({app, summary, body});
      id = static_cast<guint32>(shown_.size());
    }
    // Recorded before the reply: once notify returns, the record is there.
    return g_variant_new("(u)", id);
  }

  const std::optional<std::vector<std::string>> capabilities_;
  std::mutex mutex_;
  std::vector<Shown> shown_;
  BusObject object_;  // last: its thread may call on_call until it is gone
};

}  // namespace testsupport
