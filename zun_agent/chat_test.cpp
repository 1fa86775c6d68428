/*
 * Runs whole turns against a local double of the model service and fake speech programs, then
 * checks the result, the events, the request bodies and the log. A shared fixture points the
 * settings at these doubles, and each test scripts the service's next answers before it calls
 * turn(). Events are gathered under a mutex, because they may come from the playback thread as
 * well as from the turn. The voice claim and the stop signal are global to the process, so the
 * fixture clears the claim after each test.
 */
#include "zun_agent/chat.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/testing/fakes.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"
#include "tests/support/files.h"
#include "tests/support/ollama_double.h"
#include "voice/microphone.h"
#include "voice/pipeline.h"
#include "zun_core/settings.h"

namespace zun_agent {
namespace {

using namespace std::chrono_literals;
using core::Json;
using testsupport::OllamaDouble;
using Line = OllamaDouble::Line;

// Holds one service double and two fake programs per test. Their recorded calls add up over the
// whole test, so a test with several turns has to look at the last entry or compare counts.
class ChatTest : public testsupport::IsolatedTest {
 protected:
  void SetUp() override {
    ollama.set_models({"qwen3:8b"});
    settings.base_url = ollama.base_url();
    // A path with no program behind it, so that a turn in these tests cannot launch a real
    // service.
    settings.ollama_programs = {(env.root() / "nowhere").string()};
    auto voice = std::make_shared<voice::Settings>();
    // The voice listing the speech code reads. Its English_(America) entry shows up later as the
    // argument "English (America)".
    espeak.prints("Pty Language Age/Gender VoiceName File\n 2  en-us  --/M  English_(America)  gmw/en-US\n");
    voice->speech = platform::espeak_speech({.tool = espeak.path().string()});
    voice->player = platform::paplay_player({.tool = player.path().string()});
    settings.voice = voice;
  }
  // The claim is a global flag and would otherwise make speaking turns in later tests fail.
  void TearDown() override { voice::CLAIMED.store(false); }

  // Blocks until the turn is over, speech included. The payload is stored as compact text, so
  // tests can compare events as plain strings.
  core::Result<core::OrderedJson> turn(const Json& args) {
    return chat_speak_blocking(settings, [this](std::string_view name, core::OrderedJson payload) {
      std::lock_guard lock(mutex);
      events.push_back({std::string(name), core::dump_compact(payload)});
    }, args);
  }
  // Returns a copy made under the lock, so it may be called while a turn still runs on another
  // thread.
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  // What the speech tool rendered, without the file it rendered into.
  std::vector<std::vector<std::string>> spoken() const {
    std::vector<std::vector<std::string>> out;
    for (auto call : espeak.calls()) {
      // Asking for the voice list is a call of the same program but speaks nothing.
      if (call.argv == std::vector<std::string>{"--voices"}) continue;
      // Removes "-w" and the file name after it, since that name is not known in advance: {"-v",
      // voice, "-w", file, "--", text} becomes {"-v", voice, "--", text}.
      if (call.argv.size() > 3 && call.argv[2] == "-w") call.argv.erase(call.argv.begin() + 2, call.argv.begin() + 4);
      out.push_back(std::move(call.argv));
    }
    return out;
  }
  static Json user(const std::string& text) { return Json::array({{{"role", "user"}, {"content", text}}}); }
  std::string log_text() const { return testsupport::slurp(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log"); }

  OllamaDouble ollama;
  testsupport::FakeTool espeak{env.bin(), "espeak-ng"};
  testsupport::FakeTool player{env.bin(), "player"};
  Settings settings;
  // Guards events, which the emit callback fills and seen() reads.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

// The happy path without speech. The numCtx of 8192.0 and the empty tool list are there on
// purpose: the first must fall back to the default, the second must vanish from the body.
TEST_F(ChatTest, ATurnStreamsTokensAndSendsTheExactBody) {
  ollama.set_chat({.lines = {{OllamaDouble::content("  Hello")}, {OllamaDouble::content(" there. ")},
                             {OllamaDouble::done(42, 2'000'000'000, 11, 5'900'000)}}});
  auto result = turn({{"messages", user("hi")}, {"streamId", "s1"}, {"numCtx", 8192.0}, {"tools", Json::array()}});
  ASSERT_TRUE(result) << result.error();
  // The outer spaces are gone here, while the events below still carry them.
  EXPECT_EQ((*result)["text"], "Hello there.");
  EXPECT_EQ(seen(), (std::vector<std::pair<std::string, std::string>>{
                        {"zun-token", R"({"id":"s1","delta":"  Hello"})"},
                        {"zun-token", R"({"id":"s1","delta":" there. "})"}}));
  // Compared as one string, so the order of the members counts too. Inside the message, content
  // precedes role because the input type sorts its keys; the outer members keep the order in which
  // they were added.
  EXPECT_EQ(ollama.bodies("/api/chat").at(0),
            R"({"model":"qwen3:8b","messages":[{"content":"hi","role":"user"}],"stream":true,"think":false,)"
            R"("keep_alive":"90s","options":{"num_ctx":6144,"temperature":0.4,"num_predict":260}})");
  EXPECT_TRUE(ollama.bodies("/api/show").empty()) << "no images, no capability check";
  const auto& timings = (*result)["timings"];
  EXPECT_EQ(timings["model"], "qwen3:8b");
  // 5,900,000 ns are 5.9 ms, cut down to 5.
  EXPECT_EQ(timings["loadMs"], 5);
  // 42 tokens over 2,000,000,000 ns, that is 2 seconds.
  EXPECT_EQ(timings["tokensPerSec"], 21.0);
  EXPECT_EQ(timings["promptTokens"], 11);
  EXPECT_EQ(timings["replyTokens"], 42);
  EXPECT_TRUE(timings["firstTokenMs"].is_number_unsigned());
  // Without speech there was no first audio, which is null and not 0.
  EXPECT_EQ(timings["firstAudioMs"], nullptr);
  EXPECT_EQ(timings["synthMs"], core::OrderedJson::array());
  EXPECT_EQ(timings["voice"], "none");
  EXPECT_EQ((*result)["cancelled"], false);
  // A turn that was not asked to speak reports no speech failure.
  EXPECT_EQ((*result)["speechOk"], true);
  EXPECT_NE(log_text().find("[zun] turn model=qwen3:8b first_token_ms=Some("), std::string::npos) << log_text();
  EXPECT_NE(log_text().find(" tps=21 prompt_tok=11 reply_tok=42 tools=0 cancelled=false voice=none\n"),
            std::string::npos) << log_text();
}

// The system voice's player failing (no sound server) fails the turn's speech, not the turn.
TEST_F(ChatTest, ASpokenReplyNobodyHeard) {
  ollama.set_chat({.lines = {{OllamaDouble::content("Hello there.")}, {OllamaDouble::done(2, 100)}}});
  // The player fails while the speech program works, so text is rendered but never heard.
  player.exits(1);
  auto result = turn({{"messages", user("hi")}, {"speak", true}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["text"], "Hello there.");
  EXPECT_EQ((*result)["speechOk"], false);
  EXPECT_EQ(spoken().size(), 2u) << "the first run and its fallback";
  // The same fixture then speaks normally, which shows that the failure does not stick to later
  // turns.
  player.exits(0);
  result = turn({{"messages", user("hi")}, {"speak", true}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["speechOk"], true);
}

// A table of turns run one after another against the same doubles. A case with an error text must
// fail with exactly that text; the others must succeed and pass their own check.
TEST_F(ChatTest, EdgeCases) {
  struct Case {
    const char* what;
    Json args;
    OllamaDouble::Chat chat;
    std::string error;                         // "" for a result
    // Does nothing by default, so cases that expect an error need not give one.
    std::function<void(const core::OrderedJson&)> check = [](const core::OrderedJson&) {};
  };
  // Longer than the 200 characters that an error text keeps. It is plain ASCII, so substr cuts at
  // the same place as a count of characters.
  const std::string long_page(500, 'e');
  const std::vector<Case> cases = {
      {"only white space", {{"messages", user("x")}, {"speak", true}},
       {.lines = {{OllamaDouble::content(" \n\t ")}, {OllamaDouble::done(1, 1)}}}, "",
       [&](const core::OrderedJson& r) {
         EXPECT_EQ(r["text"], "");
         // Holds because no earlier case has spoken: spoken() covers the whole test so far. A
         // speaking case put before this one would break it.
         EXPECT_TRUE(spoken().empty());
       }},
      {"tool calls and no text", {{"messages", user("x")}},
       {.lines = {{OllamaDouble::tool_call("open_app", {{"name", "Mail"}})}, {OllamaDouble::done(3, 100)}}}, "",
       [](const core::OrderedJson& r) {
         // A reply made of tool calls alone is a success with empty text.
         EXPECT_EQ(r["text"], "");
         EXPECT_EQ(core::dump_compact(r["toolCalls"]), R"([{"name":"open_app","arguments":{"name":"Mail"}}])");
       }},
      {"a cut stream without done", {{"messages", user("x")}},
       {.lines = {{OllamaDouble::content("Partial")}}, .cut = true}, "",
       [](const core::OrderedJson& r) {
         // The head had arrived, so the break ends the reply instead of failing the turn.
         EXPECT_EQ(r["text"], "Partial");
         // Without a done line there are no figures to read, and each falls back to 0.
         EXPECT_EQ(r["timings"]["tokensPerSec"], 0.0);
         EXPECT_EQ(r["timings"]["promptTokens"], 0);
         EXPECT_EQ(r["timings"]["replyTokens"], 0);
         EXPECT_EQ(r["timings"]["loadMs"], 0);
       }},
      {"garbage skipped, lines after done read", {{"messages", user("x")}},
       {.lines = {{"not json"}, {OllamaDouble::content("A")}, {OllamaDouble::done(5, 1'000'000'000)},
                  {OllamaDouble::content("B")}, {R"({"error":"ignored"})"}, {OllamaDouble::done(9, 1'000'000'000)}}},
       "",
       [](const core::OrderedJson& r) {
         // The line that is not JSON is skipped, and so is the error line after the first done. B
         // still counts, since a done line does not end the reading.
         EXPECT_EQ(r["text"], "AB");
         EXPECT_EQ(r["timings"]["replyTokens"], 9) << "the last done line counts";
       }},
      {"a line that is not UTF-8 ends the reading", {{"messages", user("x")}},
       {.lines = {{OllamaDouble::content("Kept")}, {"{\"message\":{\"content\":\"\xff\"}}"},
                  {OllamaDouble::content("never")}}},
       "", [](const core::OrderedJson& r) { EXPECT_EQ(r["text"], "Kept"); }},
      {"a model the service does not have", {{"messages", user("x")}, {"model", "qwen9:1b"}},
       {.status = 404, .body = R"({"error":"model \"qwen9:1b\" not found, try pulling it first"})"},
       "model-missing: qwen9:1b isn\u2019t installed"},
      {"an error page of 500 characters", {{"messages", user("x")}}, {.status = 500, .body = long_page},
       "ollama-error 500: " + long_page.substr(0, 200)},
      {"speech asked while the room holds the microphone", {{"speak", true}, {"messages", user("x")}}, {},
       voice::kRoomHoldsMicrophone},
      {"negative and fractional counts", {{"messages", user("x")}, {"numCtx", -1}, {"numPredict", 1.5}},
       {.lines = {{OllamaDouble::done(1, 1)}}}, "",
       [&](const core::OrderedJson&) {
         // Neither -1 nor 1.5 is a non-negative integer, so both defaults are sent. The last body
         // is taken because earlier cases have sent theirs too.
         EXPECT_NE(ollama.bodies("/api/chat").back().find(R"("options":{"num_ctx":6144,"temperature":0.4,"num_predict":260})"),
                   std::string::npos);
       }},
      {"tools given and a number as messages", {{"messages", 5}, {"tools", {{{"type", "function"}}}}},
       {.lines = {{OllamaDouble::done(1, 1)}}}, "",
       [&](const core::OrderedJson&) {
         // A wrong type for messages is passed on as given, not replaced by an empty list.
         EXPECT_NE(ollama.bodies("/api/chat").back().find(R"("messages":5,)"), std::string::npos);
         EXPECT_NE(ollama.bodies("/api/chat").back().find(R"(,"tools":[{"type":"function"}]})"), std::string::npos);
       }},
  };
  for (const auto& c : cases) {
    // Sets the claim for the one case that expects the refusal and clears it again for the next,
    // so the cases do not affect each other.
    voice::CLAIMED.store(c.error == voice::kRoomHoldsMicrophone);
    ollama.set_chat(c.chat);
    auto result = turn(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.what << ": " << result.error();
      c.check(*result);
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
  }
  // The claim is held here, but the turn does not ask for speech and so must go through.
  voice::CLAIMED.store(true);
  ollama.set_chat({.lines = {{OllamaDouble::content("Fine without speech.")}}});
  EXPECT_EQ(turn({{"messages", user("x")}}).value()["text"], "Fine without speech.") << "only speech is refused";
}

// Walks through the image check in both of its uses: as a gate before a turn with images, and as a
// plain question with capabilitiesOnly.
TEST_F(ChatTest, TheCapabilityCheck) {
  const Json image_message = Json::array({{{"role", "user"}, {"content", "see"}, {"images", {"aGk="}}}});
  // The default model can see but has no tools, so it falls just short; the second model has both.
  ollama.set_capabilities("qwen3:8b", {"completion", "vision"});
  ollama.set_capabilities("llava:7b", {"completion", "vision", "tools"});

  EXPECT_EQ(turn({{"messages", image_message}}).error(),
            "vision-unavailable: The selected local model (qwen3:8b) needs both vision and tools to inspect screenshots. "
            "No image was sent or seen. Use ax_tree with key/type/open_app to continue, or select an already installed "
            "vision + tools model in Settings \u2192 Your agent. No model was downloaded.");
  // The order matters as much as the error: the refusal has to come before the image leaves.
  EXPECT_TRUE(ollama.bodies("/api/chat").empty()) << "nothing reached the chat endpoint";
  EXPECT_EQ(ollama.bodies("/api/show").back(), R"({"model":"qwen3:8b"})");

  ollama.set_chat({.lines = {{OllamaDouble::content("A cat.")}}});
  EXPECT_EQ(turn({{"messages", image_message}, {"model", "llava:7b"}}).value()["text"], "A cat.");
  // Remembers the count so far, so the two turns below can be shown to add no request.
  const std::size_t shows = ollama.bodies("/api/show").size();
  EXPECT_TRUE(turn({{"messages", Json::array({{{"role", "user"}, {"images", Json::array()}}})}}));
  EXPECT_TRUE(turn({{"messages", Json::array({{{"role", "user"}, {"images", nullptr}}})}}));
  EXPECT_EQ(ollama.bodies("/api/show").size(), shows) << "empty or null images need no check";

  EXPECT_EQ(core::dump_compact(turn({{"capabilitiesOnly", true}, {"model", "llava:7b"}}).value()),
            R"({"model":"llava:7b","vision":true,"tools":true,"capabilities":["completion","vision","tools"]})");
  // From here on a fixed answer replaces the double's own. The 7 is no string and must not appear
  // in the record.
  ollama.answer("/api/show", 200, R"({"capabilities":["completion",7,"tools"]})");
  EXPECT_EQ(core::dump_compact(turn({{"capabilitiesOnly", true}}).value()),
            R"({"model":"qwen3:8b","vision":false,"tools":true,"capabilities":["completion","tools"]})")
      << "only the string entries";

  // Each entry pairs a status and body with the error expected: an error status, a body that is
  // not JSON, and a capabilities value that is not a list.
  const std::vector<std::pair<std::pair<int, std::string>, std::string>> replies = {
      {{500, "{}"},
       "vision-unavailable: Could not verify the selected local model's capabilities. Use ax_tree or check Ollama and "
       "Settings \u2192 Your agent. No screenshot was sent."},
      {{200, "not json"}, "vision-unavailable: Invalid local model capability response. Use ax_tree; no screenshot was sent."},
      {{200, R"({"capabilities":"vision"})"},
       "vision-unavailable: Ollama did not report model capabilities. Use ax_tree or check Settings \u2192 Your agent. "
       "No screenshot was sent."},
  };
  for (const auto& [reply, error] : replies) {
    ollama.answer("/api/show", reply.first, reply.second);
    EXPECT_EQ(turn({{"capabilitiesOnly", true}}).error(), error) << reply.second;
  }
}

// The fake program is available to be started and the address has no listener, so any attempt to
// start the service would show up in the program's calls.
TEST_F(ChatTest, CapabilitiesOnlyNeverStartsTheService) {
  testsupport::FakeTool program(env.bin(), "ollama");
  settings.ollama_programs = {program.path().string()};
  settings.base_url = testsupport::unused_loopback_url();
  EXPECT_EQ(turn({{"capabilitiesOnly", true}}).error(),
            "ollama-down: Start your local Ollama brain in Settings \u2192 Your agent. No screenshot was sent.");
  EXPECT_TRUE(program.calls().empty());
  // Shortens the wait for a service that will not come up, as the fake program only records its
  // call.
  settings.start_wait = 200ms;
  EXPECT_EQ(turn({{"messages", user("x")}}).error(),
            "Ollama didn\u2019t come up in 20 seconds. Open Terminal and run \u201collama serve\u201d to see why.");
  EXPECT_EQ(program.calls().at(0).argv, std::vector<std::string>{"serve"}) << "a normal turn does start it";
}

// Stops a speaking turn from another thread while the reply is still coming in. What had arrived
// stays in the result, but text not yet handed to the voice is not spoken.
TEST_F(ChatTest, AStopMidStreamCancelsTheTurnAndDropsThePendingText) {
  // The first line is a whole sentence and can be spoken at once. The second has no sentence end
  // and stays pending. The 1500 ms before the third leave room for the stop to fall between them.
  ollama.set_chat({.lines = {{OllamaDouble::content("Hello there, my good friend. ")},
                             {OllamaDouble::content("And then some")},
                             {OllamaDouble::content(" more words."), 1500ms},
                             {OllamaDouble::done(9, 1)}}});
  // Settles the choice of voice, so the expected program and log line do not depend on whether
  // Kokoro is ready.
  ASSERT_TRUE(zun_core::settings_set(Json{{"tts", "apple"}}));
  // Starts out as an error, so the assertion after the join cannot pass unless the turn has stored
  // a result.
  core::Result<core::OrderedJson> result = core::fail("");
  // The turn blocks until it ends, so the stop has to come from this thread while another one runs
  // it.
  std::thread turning([&] { result = turn({{"messages", user("x")}, {"speak", true}, {"streamId", "s"}}); });
  // Waits for the first rendering rather than a fixed time, and gives up after 20 seconds.
  for (auto until = std::chrono::steady_clock::now() + 20s; spoken().empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(spoken().size(), 1u) << "the first sentence was never spoken";
  voice::stop_all();
  // The result is written by the other thread and may be read only after this.
  turning.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["cancelled"], true);
  // The pending words are part of the text although they were not spoken. The delayed third line
  // is missing.
  EXPECT_EQ((*result)["text"], "Hello there, my good friend. And then some");
  EXPECT_EQ(spoken(), (std::vector<std::vector<std::string>>{{"-v", "English (America)", "--", "Hello there, my good friend."}}))
      << "the pending text is not spoken";
  EXPECT_EQ((*result)["timings"]["voice"], "apple");
  EXPECT_EQ(seen().front(), (std::pair<std::string, std::string>{"zun-token", R"({"id":"s","delta":"Hello there, my good friend. "})"}));
  std::size_t speaking = 0;
  for (const auto& [name, payload] : seen()) speaking += name == "zun-speaking";
  // One announcement for the turn, not one for each delta.
  EXPECT_EQ(speaking, 1u);
  EXPECT_NE(log_text().find("[zun] voice=apple reason=tts=apple\n"), std::string::npos);
  EXPECT_NE(log_text().find(" cancelled=true voice=apple\n"), std::string::npos);
}

// Two ways for a reachable service to fail a turn: it has no model to pick, or it answers the chat
// request with an error.
TEST_F(ChatTest, TheServiceDownBeforeAnswering) {
  testsupport::FakeTool program(env.bin(), "ollama");
  settings.ollama_programs = {program.path().string()};
  ollama.set_models({});
  EXPECT_EQ(turn({{"messages", user("x")}}).error(),
            "model-missing: No local model installed. Tap \u201cGet a brain\u201d in Settings \u2192 Your agent.");
  ollama.set_models({"qwen3:8b"});
  ollama.set_chat({.status = 503});
  // The 503 has an empty body, so nothing follows the colon and space. The status alone decides
  // that this is an error.
  EXPECT_EQ(turn({{"messages", user("x")}}).error(), "ollama-error 503: ");
}

}  // namespace
}  // namespace zun_agent
