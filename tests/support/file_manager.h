#pragma once
// A file manager on a test's session bus: org.freedesktop.FileManager1 at its usual path,
// recording the URIs it is asked to show. Header only; needs GIO, as bus_object.h.
//
//   FakeFileManager files(bus.address());
//   ASSERT_EQ(files.error(), "");
//   ASSERT_TRUE(files.own());

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/bus_object.h"

namespace testsupport {

class FakeFileManager {
 public:
  static constexpr const char* kName = "org.freedesktop.FileManager1";

  explicit FakeFileManager(const std::string& address)
      : object_(address, "/org/freedesktop/FileManager1", kXml,
                [this](const std::string& method, GVariant* args, std::string& error) { return call(method, args, error); }) {}

  const std::string& error() const { return object_.error(); }
  bool own() { return object_.own(kName); }
  bool release() { return object_.release(kName); }
  // The URIs of every ShowItems call so far, in order.
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
      "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>";

  GVariant* call(const std::string& method, GVariant* args, std::string& error) {
    if (method != "ShowItems") {
      error = "only ShowItems is served";
      return nullptr;
    }
    const gchar** uris = nullptr;
    const gchar* startup_id = nullptr;
    g_variant_get(args, "(^a&s&s)", &uris, &startup_id);
    {
      std::lock_guard lock(mutex_);
      for (auto** uri = uris; uri && *uri; ++uri) shown_.emplace_back(*uri);
    }
    g_free(uris);
    return g_variant_new("()");
  }

  std::mutex mutex_;
  std::vector<std::string> shown_;
  BusObject object_;  // last: its thread calls call() until it is gone
};

}  // namespace testsupport
