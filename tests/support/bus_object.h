#pragma once
// An object served on a D-Bus bus by the test process itself, to stand in for a desktop
// service: its own connection, and a GLib main loop on a thread of its own that answers the
// calls. Header only; a test that includes it links GIO (gio-2.0).
//
//   BusObject files(bus.address(), "/org/freedesktop/FileManager1", kXml,
//                   [&](const std::string& method, GVariant* args, std::string& error) -> GVariant* {
//                     ...; return g_variant_new("()");
//                   });
//   ASSERT_EQ(files.error(), "");
//   ASSERT_TRUE(files.own("org.freedesktop.FileManager1"));

#include <gio/gio.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

class BusObject {
 public:
  // Runs on the object's thread for each call of a method of the first interface in
  // `introspection`: returns the reply's tuple (floating references are taken), or nullptr
  // with `error` set to answer a D-Bus error of that text.
  using Handler = std::function<GVariant*(const std::string& method, GVariant* parameters, std::string& error)>;

  BusObject(const std::string& address, const char* object_path, const char* introspection, Handler handler)
      : handler_(std::move(handler)) {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) {
      take(error, "no connection");
      return;
    }
    node_ = g_dbus_node_info_new_for_xml(introspection, &error);
    if (!node_ || !node_->interfaces || !node_->interfaces[0]) {
      take(error, "no interface in the XML");
      return;
    }
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Calls are dispatched to the thread-default context at the time of registration.
    g_main_context_push_thread_default(context_);
    static const GDBusInterfaceVTable vtable = {&BusObject::on_call, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, object_path, node_->interfaces[0], &vtable, this, nullptr,
                                                &error);
    g_main_context_pop_thread_default(context_);
    if (!object_) {
      take(error, "no object");
      return;
    }
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~BusObject() {
    if (thread_.joinable()) {
      g_main_loop_quit(loop_);
      thread_.join();
    }
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (loop_) g_main_loop_unref(loop_);
    if (context_) {
      // Let the unregistration's pending callbacks run before the context goes.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_unref(context_);
    }
    if (node_) g_dbus_node_info_unref(node_);
  }
  BusObject(const BusObject&) = delete;
  BusObject& operator=(const BusObject&) = delete;

  // Empty once the object is served.
  const std::string& error() const { return error_; }

  // The bus answers RequestName and ReleaseName only after the change, so no wait is needed.
  bool own(const std::string& name) {
    return name_call("RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */)) == 1;
  }
  bool release(const std::string& name) { return name_call("ReleaseName", g_variant_new("(s)", name.c_str())) == 1; }

 private:
  void take(GError* error, const char* otherwise) {
    error_ = error ? error->message : otherwise;
    if (error) g_error_free(error);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    std::string error;
    GVariant* reply = static_cast<BusObject*>(self)->handler_(method, parameters, error);
    if (reply)
      g_dbus_method_invocation_return_value(invocation, reply);
    else
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 error.empty() ? "failed" : error.c_str());
  }

  guint32 name_call(const char* method, GVariant* args) {
    GVariant* result = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                                   G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (!result) return 0;
    guint32 answer = 0;
    g_variant_get(result, "(u)", &answer);
    g_variant_unref(result);
    return answer;
  }

  Handler handler_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint object_ = 0;
  std::thread thread_;
  std::string error_;
};

}  // namespace testsupport
