#pragma once
// The desktop window backend on GTK 4 and WebKitGTK 6.0: one native window with one web view
// per label, the program's own pages served from the embedded assets under kLocalOrigin (no
// disk access), calls from pages through a script message handler with reply, events to
// pages as evaluated script, and the main-thread queue drained on the GLib main loop.
//
// Page side (frontend/assets/bridge.js): window.webkit.messageHandlers.tolvekos.postMessage(
// {id, cmd, args}) returns a promise of the JSON text of {ok: true, value} or {ok: false, error}
// (text, so that records keep their members' order). Events arrive
// as __TOLVEKOS__.__event(name, payload), and only in pages of the program's own origin.
// A call's origin is the address of the page shown in the web view when the call arrives.

#include <functional>
#include <memory>
#include <string>

#include "shell/backend.h"

namespace shell {

class GtkBackend : public Backend {
 public:
  struct Options {
    // JavaScript evaluated as an async function body in the window "main" after each page
    // load; its result (or error) is printed on standard error as one line
    // "[page-script] <address> <json>". Only the window tests' build sets it; empty: none.
    std::string page_script;
    // Only the window tests' build sets these: an HTTP proxy ("http://127.0.0.1:PORT") that
    // every page's requests go through, and a PEM server certificate accepted for the names it
    // carries. Empty: none.
    std::string proxy;
    std::string trusted_certificate;
  };

  // Main thread: initialises GTK; false when no display can be opened. Call once, before
  // making a GtkBackend.
  static bool init_display();

  GtkBackend();
  explicit GtkBackend(Options options);
  ~GtkBackend() override;

  core::Status create_window(AppHandle& app, Window& window, WebView& webview) override;
  void deliver_event(const WebView& webview, const Event& event) override;
  bool apply(Window& window, WindowOp op, bool value) override;
  void run(AppHandle& app, const std::function<void()>& ready) override;
  void quit() override;
  bool loads_pages() const override { return true; }

  // Child web views: overlay children of their window's content, each with a web context
  // that does not serve the program's own pages, its own user content manager and no call
  // bridge; navigations of every frame go to its handler.
  core::Status create_child(AppHandle& app, WebView& view, const ChildViewRequest& request) override;
  core::Status navigate_child(WebView& view, const std::string& url) override;
  core::Status place_child(WebView& view, const ViewBounds& bounds) override;
  core::Status show_child(WebView& view, bool visible) override;
  core::Status child_action(WebView& view, ViewAction action) override;
  core::Result<ViewSnapshot> child_snapshot(WebView& view) override;
  core::Status close_child(WebView& view) override;
  // A child with a store of its own gets a network session of its own over those folders
  // (cookies in "cookies.sqlite" of the data folder); the others share the default one.
  core::Result<std::optional<WebStore>> child_store(WebView& view) override;
  core::Status add_child_script(WebView& view, const UserScript& script) override;
  core::Status add_message_handler(WebView& view, const MessageHandler& handler) override;
  core::Status evaluate_in_child(WebView& view, const std::string& world, const std::string& script,
                                 std::function<void(bool)> done) override;
  core::Status detach_child(WebView& view) override;
  // Clears every website data type of all time; the store's session is made when none is.
  core::Status clear_store(const WebStore& store, std::function<void(core::Status)> done) override;

  // Main thread: raises the window `label` and gives it the focus (a second launch hands its
  // links over). False when there is no such window.
  bool present(const std::string& label);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace shell
