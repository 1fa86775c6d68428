/*
 * Drives the headless backend end to end through file descriptors and checks the JSON lines that
 * come back. The fixture's run() puts the whole input into a memory file, builds an application
 * around a small set of test commands, lets the loop run to end of input and destroys the
 * application; only then do the tests read the output, parsed by lines() or raw by text(). The two
 * back-pressure tests use pipes instead, with their own writer and client threads, because a
 * memory file never makes a reader or writer wait. Where a reply has to come late or from another
 * thread, it is parked in a fixture member or local vector that outlives the application.
 */
#include "shell/headless/headless.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "config/context.h"
#include "core/base64.h"
#include "shell/app.h"

namespace config {
// Declared by hand instead of through a header, so the signature must match the definition this
// test is linked with.
const AssetTable& shell_testdata_assets();
}

namespace shell {
namespace {

using core::Json;
using core::OrderedJson;

// A file in memory, standing for standard input or output.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("headless-test", MFD_CLOEXEC)) {}
  ~MemoryFile() { ::close(fd_); }
  int fd() const { return fd_; }
  // Expects a single write to take the whole text. The write leaves the file offset at the end,
  // and anyone reading the descriptor shares that offset, so without the seek back to 0 the input
  // would look empty.
  void fill(std::string_view text) {
    EXPECT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::lseek(fd_, 0, SEEK_SET);
  }
  // Reads with pread and its own position, so the shared file offset stays where it is and the
  // text can be fetched repeatedly, as tests do that look at the raw text and then at lines(). A
  // read error ends the loop just as end of file does.
  std::string text() const {
    std::string all;
    char buffer[65536];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
      if (n <= 0) return all;
      all.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  // Owned here and closed by the destructor. The backend does not close it, so the file has to
  // outlive the backend using it.
  int fd_;
};

// Runs the whole application over files in memory: "echo" answers its arguments, "emit" sends
// the event "tick" first, "open" opens the window "pane", "slow" answers only when "fast" has,
// from another thread, and "keep" holds its reply until `on_keep` lets it go.
class HeadlessTest : public ::testing::Test {
 protected:
  // Returns the loop's exit code. The application is local to this call, so the backend is gone,
  // and its output complete, by the time a test reads `out`.
  int run(const std::string& input) {
    in.fill(input);
    Builder b(config::build_context(config::shell_testdata_assets()));
    b.main_queue(queue).invoke_handler([this](AppHandle& app, Invoke& call) {
      if (call.command == "echo") {
        call.reply.resolve(core::to_ordered(call.args));
      } else if (call.command == "emit") {
        // The event is sent before the reply, so its lines come ahead of the reply's line; the
        // test of event lines expects that order.
        app.emit("tick", core::to_ordered(call.args));
        call.reply.resolve(true);
      } else if (call.command == "open") {
        WindowRequest pane;
        pane.label = "pane";
        pane.url = std::string(kLocalOrigin) + "/index.html";
        auto view = app.create_window(pane);
        // Answers true or false for whether the window opened: a failure shows as "value":false,
        // not as an error reply.
        call.reply.resolve(view.has_value());
      } else if (call.command == "slow") {
        // Keeps a copy of the reply and returns without answering, which leaves the call open.
        // "fast" dereferences this copy, so "slow" must come earlier in the input.
        slow.emplace(call.reply);
      } else if (call.command == "fast") {
        // Resolved before the thread starts, so "fast" is certain to be answered ahead of "slow"
        // however the threads are scheduled.
        call.reply.resolve("fast");
        // The thread gets its own copy of the reply. Assigning to a std::thread that is still
        // joinable ends the process, so one input may start `answerer` only once, by "fast" or by
        // "keep".
        answerer = std::thread([reply = *slow] { reply.resolve("slow"); });
      } else if (call.command == "child") {
        call.reply.resolve(open_child(app));
      } else if (call.command == "keep") {
        kept.emplace(call.reply);
        if (on_keep) answerer = std::thread(on_keep);
      } else {
        // False means the command is not handled here; for the command "nope" it comes out as the
        // error "Command nope not found".
        return false;
      }
      return true;
    });
    auto app = b.build(std::make_unique<HeadlessBackend>(in.fd(), out.fd()));
    EXPECT_TRUE(app) << app.error();
    int code = app->run();
    // Joined while the application still exists, since the thread may still be inside a reply.
    // Leaving it joinable would also end the process when the fixture is destroyed.
    if (answerer.joinable()) answerer.join();
    return code;
  }

  // The child view "kid" on https://a.example/: it makes https navigations only and tells each
  // handler call as the event "heard" to main.
  static bool open_child(AppHandle& app) {
    ChildViewRequest request;
    request.label = "kid";
    request.url = "https://a.example/";
    // Captures the handle by value, because the handlers keep being called after this function and
    // its reference parameter are gone.
    auto tell = [app](OrderedJson what) { app.emit_to("main", "heard", std::move(what)); };
    request.handlers.navigation = [tell](const NavigationRequest& n) {
      tell({{"navigate", n.url}, {"gesture", n.user_gesture}, {"history", n.history}});
      return n.url.starts_with("https:");
    };
    request.handlers.title = [tell](const std::string& title) { tell({{"title", title}}); };
    // Only reports the request; no view is opened for it.
    request.handlers.new_window = [tell](const NavigationRequest& n) { tell({{"open", n.url}}); };
    return app.create_child_view(request).has_value();
  }

  // Each line must be strict JSON by itself; one that is not fails the test and is left out of the
  // result. Parsing loses member order and the spelling of numbers and strings, so tests that care
  // about those search out.text() instead.
  std::vector<Json> lines() const {
    std::vector<Json> parsed;
    std::istringstream text(out.text());
    for (std::string line; std::getline(text, line);) {
      auto value = core::parse_strict(line);
      EXPECT_TRUE(value) << line;
      if (value) parsed.push_back(*value);
    }
    return parsed;
  }

  MemoryFile in, out;
  core::MainQueue queue;
  std::optional<Reply> slow, kept;
  // Must be set before run(), because "keep" starts it on `answerer` while the loop is running. It
  // shares `kept` with the handler, which fills it before starting the thread.
  std::function<void()> on_keep;
  std::thread answerer;
};

TEST_F(HeadlessTest, CallsAreAnsweredAndEndOfInputEndsTheLoop) {
  // Six lines go in and five replies come out: the blank third line is skipped without an error.
  EXPECT_EQ(run(R"({"id":1,"cmd":"echo","args":{"line":"hi"}}
{"id":"two","cmd":"nope"}

{"id":3,"cmd":"echo","origin":"https://example.com/"}
{"id":4,"cmd":"plugin:app|name"}
{"id":5,"cmd":"plugin:app|name","webview":"pane"}
)"),
            0);
  // The same command can pass or fail by caller: "echo" works for the local page but not for a
  // remote origin, and plugin:app|name works for "main" but not for "pane", which is not open
  // here.
  EXPECT_EQ(
      lines(),
      (std::vector<Json>{
          {{"id", 1}, {"ok", true}, {"value", {{"line", "hi"}}}},
          {{"id", "two"}, {"ok", false}, {"error", "Command nope not found"}},
          {{"id", 3}, {"ok", false}, {"error", "Command echo is not allowed for remote pages"}},
          {{"id", 4}, {"ok", true}, {"value", "TolvekOS"}},
          {{"id", 5}, {"ok", false}, {"error", "plugin:app|name not allowed for this page"}},
      }));
}

TEST_F(HeadlessTest, RepliesGoOutInTheOrderCallsFinish) {
  EXPECT_EQ(run("{\"id\":1,\"cmd\":\"slow\"}\n{\"id\":2,\"cmd\":\"fast\"}\n"), 0);
  EXPECT_EQ(lines(), (std::vector<Json>{{{"id", 2}, {"ok", true}, {"value", "fast"}},
                                        {{"id", 1}, {"ok", true}, {"value", "slow"}}}));
}

TEST_F(HeadlessTest, EventsAreLinesAndNameTheirWebViewUnlessMain) {
  run(R"({"id":1,"cmd":"open"}
{"id":2,"cmd":"emit","args":{"n":1}}
)");
  std::string raw = out.text();
  // Ordered members on the wire: the event name first.
  EXPECT_NE(raw.find(R"({"event":"tick","payload":{"n":1}})"), std::string::npos) << raw;
  // One emit gives a line for each of the two web views, and both stand before the reply to the
  // call that sent them.
  EXPECT_EQ(lines(), (std::vector<Json>{
                         {{"id", 1}, {"ok", true}, {"value", true}},
                         {{"event", "tick"}, {"payload", {{"n", 1}}}},
                         {{"event", "tick"}, {"payload", {{"n", 1}}}, {"webview", "pane"}},
                         {{"id", 2}, {"ok", true}, {"value", true}},
                     }));
}

TEST_F(HeadlessTest, ChildViewsHearWhatTheirPagesDoAsPageActions) {
  // Requests 2 to 5 are valid actions; 6 to 8 are refused for an unknown view, for two actions in
  // one request and for a value of the wrong type. Unlike a call, a page action from an unknown
  // label gets no short-lived view.
  run(R"({"id":1,"cmd":"child"}
{"id":2,"page":"kid","navigate":"https://b.example/","gesture":true}
{"id":3,"page":"kid","navigate":"http://c.example/"}
{"id":4,"page":"kid","title":"B"}
{"id":5,"page":"kid","open":"https://d.example/?q=1"}
{"id":6,"page":"nobody","title":"x"}
{"id":7,"page":"kid","title":"x","open":"https://e.example/"}
{"id":8,"page":"kid","navigate":7}
)");
  auto heard = [](Json what) { return Json{{"event", "heard"}, {"payload", std::move(what)}}; };
  // The first line is the child's opening navigation, heard while the "child" command is still
  // running and so before reply 1. Requests 6 to 8 add no "heard" line because they are refused
  // before any handler is called. An omitted "gesture" counts as false.
  EXPECT_EQ(lines(), (std::vector<Json>{
                         heard({{"navigate", "https://a.example/"}, {"gesture", false}, {"history", false}}),
                         {{"id", 1}, {"ok", true}, {"value", true}},
                         heard({{"navigate", "https://b.example/"}, {"gesture", true}, {"history", false}}),
                         {{"id", 2}, {"ok", true}, {"value", {{"made", true}}}},
                         heard({{"navigate", "http://c.example/"}, {"gesture", false}, {"history", false}}),
                         {{"id", 3}, {"ok", true}, {"value", {{"made", false}}}},
                         heard({{"title", "B"}}),
                         {{"id", 4}, {"ok", true}, {"value", nullptr}},
                         heard({{"open", "https://d.example/?q=1"}}),
                         {{"id", 5}, {"ok", true}, {"value", nullptr}},
                         {{"id", 6}, {"ok", false}, {"error", "invalid request: \"page\" names no child web view"}},
                         {{"id", 7},
                          {"ok", false},
                          {"error", "invalid request: a page action is one of \"navigate\", \"title\" and \"open\""}},
                         {{"id", 8}, {"ok", false}, {"error", "invalid request: \"navigate\" must be a string"}},
                     }));
}

// The id expected back is whatever could be read from the line: `true` is echoed although it is
// not a valid id, while a line with two "id" keys is refused with null. Only the start of each
// error is compared, which leaves the parser's own wording free.
TEST_F(HeadlessTest, MalformedLinesAreRefusedAndTheLoopGoesOn) {
  struct Case {
    std::string line;
    Json id;
    std::string error_start;
  } cases[] = {
      {"not json", nullptr, "invalid request: "},
      {"[1]", nullptr, "invalid request: a request is one JSON object"},
      {R"({"cmd":"echo"})", nullptr, "invalid request: \"id\" must be a number or a string"},
      {R"({"id":true,"cmd":"echo"})", true, "invalid request: \"id\" must be a number or a string"},
      {R"({"id":1})", 1, "invalid request: a request needs \"cmd\" or \"asset\""},
      {R"({"id":2,"cmd":7})", 2, "invalid request: \"cmd\" must be a string"},
      {R"({"id":3,"cmd":"echo","extra":1})", 3, "invalid request: unknown key \"extra\""},
      {R"({"id":4,"cmd":"echo","webview":""})", 4,
       "invalid request: \"webview\" must be a non-empty string"},
      {R"({"id":5,"cmd":"echo","id":6})", nullptr, "invalid request: "},
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  // A valid call after all the bad lines shows that none of them stopped the reader.
  input += R"({"id":9,"cmd":"echo"})"
           "\n";
  EXPECT_EQ(run(input), 0);
  auto got = lines();
  // Stops the test on a wrong count, since the loop below indexes `got` by case.
  ASSERT_EQ(got.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(got[i]["id"], cases[i].id);
    EXPECT_EQ(got[i]["ok"], false);
    EXPECT_TRUE(got[i]["error"].get<std::string>().starts_with(cases[i].error_start)) << got[i];
  }
  // A call without "args" reaches the handler with an empty object, which "echo" sends back.
  EXPECT_EQ(got.back(), (Json{{"id", 9}, {"ok", true}, {"value", Json::object()}}));
}

// With little room for pending output and a client that reads slowly, input waits for the
// writer again and again, and every call is still answered, in one whole line each.
TEST(HeadlessBackPressure, InputWaitsForRoomAndEveryCallIsAnswered) {
  // A reply such as {"id":2999,"ok":true,"value":{"n":2999}} takes 41 bytes with its line feed, so
  // 25 of them (1025 bytes) already pass the 1024-byte bound set below. 3000 replies therefore
  // pass it many times over.
  constexpr int kCalls = 3000;
  std::string input;
  for (int i = 0; i < kCalls; ++i) input += fmt::format("{{\"id\":{},\"cmd\":\"echo\",\"args\":{{\"n\":{}}}}}\n", i, i);
  // Input in small pieces, so that it is read many times, each time after waiting for room.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  for (int fd : {in[1], out[1]}) ::fcntl(fd, F_SETPIPE_SZ, 4096);  // one page each
  std::thread writer([&] {
    // Pieces of 512 bytes mostly end in the middle of a line, so the reader also has to join lines
    // split across reads.
    for (std::size_t at = 0; at < input.size(); at += 512)
      EXPECT_GT(::write(in[1], input.data() + at, std::min<std::size_t>(512, input.size() - at)), 0);
    ::close(in[1]);
  });
  std::string received;
  std::thread client([&] {
    // Not reading at first: the output pipe fills, the writer waits, pending output passes the
    // bound and input stops; then reading slowly lets it all through.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char piece[4096];
    for (ssize_t n; (n = ::read(out[0], piece, sizeof piece)) > 0;) {
      received.append(piece, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  {
    // Declared before the application, so it is destroyed after it.
    core::MainQueue queue;
    Builder b(config::build_context(config::shell_testdata_assets()));
    b.main_queue(queue).invoke_handler([](AppHandle&, Invoke& call) {
      call.reply.resolve(core::to_ordered(call.args));
      return true;
    });
    auto app = b.build(std::make_unique<HeadlessBackend>(in[0], out[1], HeadlessBackend::Options{.max_pending_output = 1024}));
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(app->run(), 0);
  }  // the backend has written everything once it is gone
  // The order matters: the client's read returns 0 only when the last write end of the output pipe
  // is closed, so closing out[1] must come before client.join(), or the join would never return.
  // It must also come after the block above, because the backend may write until it is destroyed.
  writer.join();
  ::close(in[0]);
  ::close(out[1]);
  client.join();
  ::close(out[0]);
  std::istringstream lines(received);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    auto value = core::parse_strict(line);
    ASSERT_TRUE(value) << line;
    // The handler echoes n, which was sent equal to the id, so a reply paired with the wrong call
    // shows up here.
    EXPECT_EQ((*value)["value"]["n"], (*value)["id"]);
  }
  EXPECT_EQ(count, kCalls);
}

// With a bound of a few requests in hand, each read (a pipe's worth of lines) passes it, so
// input stops after every read until the calls are answered, and goes on each time: every call
// is answered once. The replies wait until half the bound is held, where input goes on.
TEST(HeadlessBackPressure, InputWaitsWhileTooManyCallsAreInHand) {
  constexpr int kCalls = 2000;
  // A line such as {"id":1999,"cmd":"echo"} is 25 bytes with its line feed, so a full 4096-byte
  // pipe holds over 160 calls, far more than 8.
  constexpr std::size_t kBound = 8;
  std::string input;
  for (int i = 0; i < kCalls; ++i) input += fmt::format("{{\"id\":{},\"cmd\":\"echo\"}}\n", i);
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // Checked because the test relies on a small pipe.
  ASSERT_GT(::fcntl(in[1], F_SETPIPE_SZ, 4096), 0);
  std::thread writer([&] {
    for (std::string_view rest = input; !rest.empty();) {
      const ssize_t n = ::write(in[1], rest.data(), rest.size());
      ASSERT_GT(n, 0);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in[1]);
  });
  std::string received;
  std::thread client([&] {
    char piece[4096];
    for (ssize_t n; (n = ::read(out[0], piece, sizeof piece)) > 0;) received.append(piece, static_cast<std::size_t>(n));
  });
  // Lives outside the block, so it outlasts the application whose handler refers to it.
  std::vector<Reply> held;  // main thread only
  int seen = 0;
  {
    core::MainQueue queue;
    Builder b(config::build_context(config::shell_testdata_assets()));
    b.main_queue(queue).invoke_handler([&](AppHandle&, Invoke& call) {
      held.push_back(std::move(call.reply));
      // Input resumes when half the bound, 4 calls, is left in hand. The handler never returns
      // with more than 3 replies held, so that point can always be reached; holding more than 4
      // would leave the reader waiting for replies and the handler waiting for calls. The test on
      // `seen` releases the last group even if the number of calls were not a multiple of 4.
      if (++seen == kCalls || held.size() == kBound / 2) {
        for (Reply& reply : held) reply.resolve(nullptr);
        held.clear();
      }
      return true;
    });
    auto app = b.build(std::make_unique<HeadlessBackend>(in[0], out[1], HeadlessBackend::Options{.max_in_hand = kBound}));
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(app->run(), 0);
  }
  writer.join();
  ::close(in[0]);
  ::close(out[1]);
  client.join();
  ::close(out[0]);
  // Answers may come in any order here, so distinct ids are counted: a call left without an answer
  // makes the set smaller than 2000.
  std::set<int> ids;
  std::istringstream lines(received);
  for (std::string line; std::getline(lines, line);) {
    auto value = core::parse_strict(line);
    ASSERT_TRUE(value) << line;
    ids.insert((*value)["id"].get<int>());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
}

TEST_F(HeadlessTest, AssetRequestsAreAnsweredFromTheEmbeddedFiles) {
  // "/settings" has no file extension and is expected to give the HTML page; the second path
  // carries a query, which must not keep app.js from being found.
  run("{\"id\":2,\"asset\":\"/settings\"}\n{\"id\":3,\"asset\":\"/app.js?v=1\"}\n");
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  struct Expect {
    const char* type;
    const char* body;
  } expect[] = {{"text/html", "<!doctype html><title>fixture</title>\n"},
                {"text/javascript", "console.log(\"fixture\");\n"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& value = got[i]["value"];
    EXPECT_EQ(got[i]["ok"], true);
    EXPECT_EQ(value["status"], 200);
    EXPECT_EQ(value["contentType"], expect[i].type);
    EXPECT_EQ(value["headers"]["Access-Control-Allow-Origin"], kLocalOrigin);
    // Bodies travel as base64, so the expected text is encoded the same way before comparing.
    EXPECT_EQ(value["body"], core::base64_encode(expect[i].body));
  }
}

TEST_F(HeadlessTest, EndOfInputWaitsForEveryStartedCall) {
  // The command gives its reply up only after end of input has been read.
  on_keep = [this] {
    while (!kept) std::this_thread::yield();
    // Gives the reader time to get past the single input line to end of input while the call is
    // still open.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kept.reset();  // the command lost its reply: the page still gets one
  };
  // The exit code is still 0: a lost reply is an error for the caller, not for the loop.
  EXPECT_EQ(run("{\"id\":1,\"cmd\":\"keep\"}\n"), 0);
  EXPECT_EQ(lines(),
            (std::vector<Json>{{{"id", 1}, {"ok", false}, {"error", Reply::kNoReplyError}}}));
}

TEST_F(HeadlessTest, CallsFromUnknownLabelsLeaveNoViewBehind) {
  std::string input;
  // Each call comes from a different label, pane-0 to pane-49, so any view left behind would
  // appear in the window list requested last.
  for (int i = 0; i < 50; ++i) input += fmt::format("{{\"id\":{},\"cmd\":\"echo\",\"webview\":\"pane-{}\"}}\n", i, i);
  input += "{\"id\":\"last\",\"cmd\":\"plugin:window|get_all_windows\"}\n";
  EXPECT_EQ(run(input), 0);
  auto got = lines();
  ASSERT_EQ(got.size(), 51u);
  EXPECT_EQ(got.back(), (Json{{"id", "last"}, {"ok", true}, {"value", Json::array({"main"})}}));
}

TEST_F(HeadlessTest, IdsComeBackAsTheirOwnText) {
  const std::vector<std::string> ids = {"123456789012345678901234567890", "1.50", "-0", "1E2", "\"\\u0041\"", "7"};
  std::string input;
  for (const auto& id : ids) input += "{\"cmd\":\"echo\",\"id\" : " + id + "}\n";
  input += "{\"\\u0069d\":42,\"cmd\":\"echo\"}\n";    // the key spelled with an escape
  input += "{\"id\":[1,2],\"cmd\":\"echo\"}\n";         // refused, its short id echoed
  EXPECT_EQ(run(input), 0);
  const std::string text = out.text();
  // Searches the raw text, because parsing the replies would hide the differences in spelling. The
  // comma after the id makes sure the whole id matches.
  for (const auto& id : ids) EXPECT_NE(text.find("{\"id\":" + id + ",\"ok\":true,"), std::string::npos) << id << "\n" << text;
  EXPECT_NE(text.find("{\"id\":42,\"ok\":true,"), std::string::npos) << text;
  EXPECT_NE(text.find("{\"id\":[1,2],\"ok\":false,"), std::string::npos) << text;
}

TEST_F(HeadlessTest, ErrorsCutEchoedInputButKeepNormalTexts) {
  // 1 << 20 is 1048576 bytes, the size the shortened error must state.
  const std::string name(1 << 20, 'x');
  const std::string key(1 << 20, 'k');
  std::string input = "{\"id\":1,\"cmd\":\"" + name + "\"}\n";
  input += "{\"id\":2,\"cmd\":\"echo\",\"" + key + "\":1}\n";
  // The string is never closed, but the line feed still ends the request, so only this line fails
  // and request 4 is read as usual.
  input += "{\"id\":3,\"cmd\":\"" + name;  // unterminated
  input += "\n{\"id\":4,\"cmd\":\"nope\"}\n";
  EXPECT_EQ(run(input), 0);
  auto got = lines();
  ASSERT_EQ(got.size(), 4u);
  // Holds for all four replies, so a long command name, a long unknown key and a parse error must
  // each be cut.
  for (const auto& reply : got) EXPECT_LT(core::dump_compact(reply).size(), 1024u) << reply["id"];
  EXPECT_TRUE(got[0]["error"].get<std::string>().starts_with("Command xxx")) << got[0];
  EXPECT_TRUE(got[0]["error"].get<std::string>().ends_with(" (1048576 bytes) not found")) << got[0];
  // A short name appears whole, without a byte count.
  EXPECT_EQ(got[3], (Json{{"id", 4}, {"ok", false}, {"error", "Command nope not found"}}));
}

}  // namespace
}  // namespace shell
