#pragma once
// The headless window backend: the page of the window "main" is standard input and output,
// one JSON object per line, so tests and scripts can drive the whole program.
//
//   in:  {"id":1,"cmd":"app_log","args":{"line":"hi"}}            a call; optional "webview"
//        (label, default "main") and "origin" ("local", default, or a remote page address)
//        {"id":2,"asset":"/settings"}                              a request for a local page file
//   out: {"id":1,"ok":true,"value":...} / {"id":1,"ok":false,"error":"..."}  in finishing order
//        {"event":"name","payload":...}                            every event to "main"; events
//                                                                  to other web views also carry
//                                                                  "webview":"<label>"
//        {"id":null,"ok":false,"error":"invalid request: ..."}     a line that is no request (the
//                                                                  line's "id" is echoed if any)
//
// A call from a web view label that does not exist yet creates a window and web view of that
// label first. End of input ends the loop once the calls already started have been answered
// (or the drain time-out has passed). Lines are written whole, under one lock, and flushed.

#include <chrono>
#include <istream>
#include <memory>
#include <ostream>

#include "shell/backend.h"

namespace shell {

class HeadlessBackend : public Backend {
 public:
  struct Options {
    // How long end of input waits for outstanding replies.
    std::chrono::milliseconds drain_timeout{std::chrono::seconds(10)};
  };

  HeadlessBackend(std::istream& in, std::ostream& out);
  HeadlessBackend(std::istream& in, std::ostream& out, Options options);
  ~HeadlessBackend() override;

  core::Status create_window(AppHandle& app, Window& window, WebView& webview) override;
  void deliver_event(const WebView& webview, const Event& event) override;
  bool apply(Window& window, WindowOp op, bool value) override;
  void run(AppHandle& app, const std::function<void()>& ready) override;
  void quit() override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace shell
