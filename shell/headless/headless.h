#pragma once
// The headless window backend: the page of the window "main" is standard input and output,
// one JSON object per line, so tests and scripts can drive the whole program.
//
//   in:  {"id":1,"cmd":"app_log","args":{"line":"hi"}}            a call; optional "webview"
//        (label, default "main") and "origin" ("local", default, or a remote page address)
//        {"id":2,"asset":"/settings"}                              a request for a local page file
//   out: {"id":1,"ok":true,"value":...} / {"id":1,"ok":false,"error":"..."}  in finishing order;
//        the id is the request's own JSON text, byte for byte
//        {"event":"name","payload":...}                            every event to "main"; events
//                                                                  to other web views also carry
//                                                                  "webview":"<label>"
//        {"id":null,"ok":false,"error":"invalid request: ..."}     a line that is no request (the
//                                                                  line's "id" is echoed if any)
//
// A line longer than Options::max_line (kMaxRequestLine) is answered once with "invalid
// request: a line longer than 256 MiB" as soon as it passes that size, and dropped up to its
// line feed; the lines after it are read as usual.
//
// Child web views load nothing: each navigation, the first included, goes to the view's handler
// and is made at once when allowed. What their pages do comes in as page actions:
//   in:  {"id":3,"page":"<label>","navigate":"https://...","gesture":true,"redirect":false}
//        (answers {"made":bool}); {"id":4,"page":"<label>","title":"..."}; {"id":5,"page":"<label>",
//        "open":"https://...","gesture":true} (a request for a new window); both answer null.
//   out: {"webview":"<label>","evaluated":"<script>","world":"<world>"}   a script the view was asked
//        to run, which counts as run.
//
// A call from a label that names no web view is made by a web view of that label that lives
// for the call only. End of input ends the loop once every call already started has been
// answered, however long that takes; a signal ends the process at once.
//
// Threads: a reader reads input in large blocks and parses each line once, handing requests
// to the main thread; a writer writes every line whole, in the order they were produced.
// Reading never waits for writing, except that input is not read while more than
// Options::max_pending_output bytes wait to be written (back-pressure on a client that does not
// read its replies), nor while more than Options::max_in_hand requests are read and not yet
// done with (a call until its reply); it goes on once half of those are done. The rest waits
// in the pipe, not in our memory.

#include <cstddef>
#include <memory>

#include "shell/backend.h"

namespace shell {

inline constexpr std::size_t kMaxRequestLine = std::size_t{256} << 20;

class HeadlessBackend : public Backend {
 public:
  struct Options {
    std::size_t max_pending_output = std::size_t{64} << 20;
    std::size_t max_in_hand = 16384;
    std::size_t max_line = kMaxRequestLine;  // in whole MiB
  };

  // Reads requests from `input_fd` and writes lines to `output_fd`; neither is closed.
  HeadlessBackend(int input_fd, int output_fd, Options options);
  HeadlessBackend(int input_fd, int output_fd);
  ~HeadlessBackend() override;

  core::Status create_window(AppHandle& app, Window& window, WebView& webview) override;
  void deliver_event(const WebView& webview, const Event& event) override;
  bool apply(Window& window, WindowOp op, bool value) override;
  void run(AppHandle& app, const std::function<void()>& ready) override;
  void quit() override;

  core::Status create_child(AppHandle& app, WebView& view, const ChildViewRequest& request) override;
  core::Status navigate_child(WebView& view, const std::string& url) override;
  core::Status place_child(WebView& view, const ViewBounds& bounds) override;
  core::Status show_child(WebView& view, bool visible) override;
  core::Status child_action(WebView& view, ViewAction action) override;
  core::Result<ViewSnapshot> child_snapshot(WebView& view) override;
  core::Status close_child(WebView& view) override;
  core::Result<std::optional<WebStore>> child_store(WebView& view) override;
  core::Status add_child_script(WebView& view, const UserScript& script) override;
  core::Status add_message_handler(WebView& view, const MessageHandler& handler) override;
  // Writes {"webview":"<label>","evaluated":"<script>","world":"<world>"} and answers that it ran.
  core::Status evaluate_in_child(WebView& view, const std::string& world, const std::string& script,
                                 std::function<void(bool)> done) override;
  core::Status detach_child(WebView& view) override;
  // Empties the store's folders.
  core::Status clear_store(const WebStore& store, std::function<void(core::Status)> done) override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace shell
