/*
 * Drives chair_turn against a local HTTP server that plays the model service, with the persona and
 * agent status supplied by lambdas. A test sets the fixture's fields first, then makes the call,
 * since the lambdas and the server's handler read those fields while the call runs. The server
 * also records the requests, so a test can check both what was returned and what was sent. The
 * cases cover the request's exact bytes, the error text for each kind of bad answer, the order of
 * the checks, and the limits on persona and memory.
 */
#include "situation_room/chair_turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/http_server.h"

namespace {

using namespace std::chrono_literals;
using namespace situation_room;
using core::Json;
namespace fs = std::filesystem;

const Json kTranscript = Json::parse(R"([{"seat":"you","text":"Should we ship?"},{"seat":"dot","text":"Yes."}])");

// Wraps `content` as the service does: the model's own JSON travels as a string inside the
// envelope, so it is parsed twice, once with the envelope and once by itself.
std::string ollama_answer(const std::string& content) {
  return core::dump_compact(Json{{"model", "qwen3:8b"}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}});
}

class ChairTurn : public testsupport::IsolatedTest {
 protected:
  // The pack names the agent Noa, the name the tests expect in the system prompt, and it has to be
  // on disk before the first call.
  void SetUp() override {
    const auto data = env.home() / "Library" / "Application Support" / "com.velmarix.tolvekos";
    fs::create_directories(data);
    testsupport::spill(data / "workspace-pack.json", R"({"agent":{"name":"Noa"}})");
    server.raw().Post("/api/chat", [this](const httplib::Request&, httplib::Response& res) {
      // With `hang` set the handler gives no answer until the server stops, so the caller's
      // time-out has to end the call.
      if (hang) server.wait_for_stop();
      res.status = status;
      res.set_content(answer, "application/json");
    });
  }

  // The lambdas hold `this`, not copies, so a field changed between two calls takes effect in the
  // next one. The address and time-out are fixed when this returns.
  ChairServices services() {
    return {.persona = [this] { return persona_document; },
            .agent_status = [this]() -> core::Result<Json> {
              ++status_calls;
              return agent_status;
            },
            .ollama_base = "http://127.0.0.1:" + std::to_string(server.port()),
            .timeout = 10s};
  }
  core::Result<Json> call(ChairRequest request) { return chair_turn(request, services()); }
  // The system message of the latest request.
  std::string system_prompt() {
    const auto requests = server.requests();
    // ASSERT_FALSE returns without a value and so cannot be used here; the failure is recorded and
    // an empty prompt returned, instead of calling back() on an empty list.
    EXPECT_FALSE(requests.empty());
    if (requests.empty()) return "";
    return Json::parse(requests.back().body)["messages"][0]["content"].get<std::string>();
  }

  int status = 200;
  std::string answer = ollama_answer(R"({"text":"Let's hear Claude.","nextSeat":"claude"})");
  // Atomic because the test's thread sets it while the server's handler may read it.
  std::atomic<bool> hang = false;
  Json persona_document = nullptr;
  core::Result<Json> agent_status = Json{{"ollama", {{"model", "qwen3:8b"}, {"running", true}}}};
  // Counts the status lookups, so a test can show that a call failed before asking the agent.
  int status_calls = 0;
  testsupport::HttpServer server;  // last: its handlers use the members above until it stops
};

TEST_F(ChairTurn, TurnRequestBody) {
  const Json zun = {{"persona", "You are Noa."}, {"memory", {"Likes tea."}}, {"live", {"Tuesday."}}};
  auto turn = call({.transcript = kTranscript, .mode = "vuzevezor-aruz", .question = "Ship?", .zun = zun});
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(*turn, Json::parse(R"({"text":"Let's hear Claude.","nextSeat":"claude"})"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  const std::string system =
      chair_system("vuzevezor-aruz", false, "Ship?",
                   {.name = "Noa", .persona = "You are Noa.", .memory = {"Likes tea."}, .live = {"Tuesday."}});
  // Compared as text, so member order counts as well as values. Both seats are sent under the role
  // "user", told apart by the label: "[you] Should we ship?" and "[dot] Yes.".
  EXPECT_EQ(requests[0].body,
            R"({"model":"qwen3:8b","messages":[{"role":"system","content":)" + core::dump_compact(Json(system)) +
                R"(},{"role":"user","content":"[you] Should we ship?"},{"role":"user","content":"[dot] Yes."}],)"
                R"("stream":false,"think":false,"keep_alive":"90s","options":{"num_ctx":8192,"num_predict":350,)"
                R"("temperature":0.4},"format":{"type":"object","properties":{"text":{"type":"string"},)"
                R"("nextSeat":{"enum":["dot","claude","you",null]}},"required":["text","nextSeat"],)"
                R"("additionalProperties":false}})");
}

TEST_F(ChairTurn, RecapRequestBody) {
  answer = ollama_answer(R"({"text":"We agreed.","recap":{"decisions":["ship"],"owners":[],"open":[],"disagreements":[]}})");
  auto recap = call({.transcript = kTranscript, .mode = "chavruta", .recap = true});
  ASSERT_TRUE(recap) << recap.error();
  const auto body = Json::parse(server.requests().at(0).body);
  // A recap may run to 1200 predicted tokens where a turn gets 350, and its temperature is 0.3,
  // not 0.4.
  EXPECT_EQ(core::dump_compact(body["options"]), R"({"num_ctx":8192,"num_predict":1200,"temperature":0.3})");
  // Parsing into Json sorts object members by name, so "items" comes before "type" here. Arrays
  // such as "required" keep their order.
  const std::string array = R"({"items":{"type":"string"},"type":"array"})";
  EXPECT_EQ(core::dump_compact(body["format"]),
            R"({"additionalProperties":false,"properties":{"recap":{"additionalProperties":false,"properties":{)"
            R"("decisions":)" + array + R"(,"disagreements":)" + array + R"(,"open":)" + array +
                R"(,"owners":)" + array +
                R"(},"required":["decisions","owners","open","disagreements"],"type":"object"},)"
                R"("text":{"type":"string"}},"required":["text","recap"],"type":"object"})");
  // The declared member order, which Json sorts away above.
  EXPECT_NE(server.requests().at(0).body.find(R"("format":{"type":"object","properties":{"text":{"type":"string"},"recap":{"type":"object","properties":{"decisions":)"),
            std::string::npos);
}

TEST_F(ChairTurn, Answers) {
  struct Case {
    bool recap;
    int status;
    std::string body;
    const char* error;  // nullptr: the content comes back as parsed
  };
  // Each row isolates one check. The status decides first: a 500 fails even with a well-formed
  // turn in its body. A turn needs a text string, but white space around it, the unlisted seat
  // "chair" and the extra member "mood" all pass through. A recap needs text plus decisions,
  // owners and open as arrays of strings, so [1] is incomplete; disagreements may be missing or
  // hold a 3, although the request's schema requires it.
  const std::vector<Case> cases = {
      {false, 500, ollama_answer(R"({"text":"x","nextSeat":null})"), kChairCouldNotAnswer},
      {false, 404, R"({"error":"model 'qwen3:8b' not found"})", kChairCouldNotAnswer},
      {false, 200, "not json", kChairUnreadableResponse},
      {false, 200, R"({"message":{"role":"assistant"}})", kChairNoText},
      {false, 200, R"({"message":{"content":7}})", kChairNoText},
      {false, 200, ollama_answer("Sure! {\"text\":\"x\"}"), kChairUnreadableTurn},
      {false, 200, ollama_answer(R"({"text":5,"nextSeat":"dot"})"), kChairNoSpokenTurn},
      {false, 200, ollama_answer(R"(["text"])"), kChairNoSpokenTurn},
      {false, 200, ollama_answer(" \n{\"text\":\"Me next.\",\"nextSeat\":\"chair\",\"mood\":1}\n"), nullptr},
      {true, 200, ollama_answer("{\"text\":\"x\""), kRecapNotJson},
      {true, 200, ollama_answer(R"({"text":"x","recap":{"decisions":[],"open":[]}})"), kRecapIncomplete},
      {true, 200, ollama_answer(R"({"text":"x","recap":{"decisions":[1],"owners":[],"open":[]}})"), kRecapIncomplete},
      {true, 200, ollama_answer(R"({"recap":{"decisions":[],"owners":[],"open":[]}})"), kRecapIncomplete},
      {true, 200, ollama_answer(R"({"text":"x","recap":{"decisions":[],"owners":["Ada"],"open":[],"disagreements":[3]}})"),
       nullptr},
      {true, 200, ollama_answer(R"({"text":"x","recap":{"decisions":[],"owners":[],"open":[]}})"), nullptr},
  };
  for (const auto& c : cases) {
    status = c.status;
    answer = c.body;
    auto result = call({.transcript = kTranscript, .mode = "vuzevezor-aruz", .recap = c.recap});
    if (c.error) {
      EXPECT_EQ(result.error(), c.error) << c.body;
    } else {
      const auto content = Json::parse(c.body)["message"]["content"].get<std::string>();
      EXPECT_EQ(result.value(), Json::parse(content)) << c.body;
    }
  }
}

// Three different failures of the connection all end in the same text for the user.
TEST_F(ChairTurn, ModelServiceUnreachableSilentOrTooLarge) {
  auto s = services();
  s.ollama_base = "http://127.0.0.1:1";
  EXPECT_EQ(chair_turn({.transcript = kTranscript}, s).error(), kChairCouldNotAnswer);

  // The turn behind the spaces is well formed, and leading white space is accepted elsewhere, so
  // the size limit alone makes this fail.
  answer = ollama_answer(std::string(kMaxChairAnswerBytes, ' ') + R"({"text":"x","nextSeat":null})");
  EXPECT_EQ(call({.transcript = kTranscript}).error(), kChairCouldNotAnswer);

  hang = true;
  // Built afresh, because `s` still points at port 1 and would fail there without ever reaching
  // the hanging handler.
  s = services();
  s.timeout = 200ms;
  EXPECT_EQ(chair_turn({.transcript = kTranscript}, s).error(), kChairCouldNotAnswer);
}

TEST_F(ChairTurn, ChecksComeInOrderAndSendNothingOnFailure) {
  // Both the transcript and the model are wrong here, so the error returned shows which check runs
  // first.
  agent_status = Json{{"ollama", {{"model", nullptr}}}};
  EXPECT_EQ(call({.transcript = Json::object()}).error(), kTranscriptRequired);
  EXPECT_EQ(status_calls, 0);
  // A model that is null, empty, a number or absent counts as none chosen, and so does a null or
  // absent "ollama".
  for (const Json& status_value : {Json{{"ollama", {{"model", nullptr}}}}, Json{{"ollama", {{"model", ""}}}},
                                   Json{{"ollama", {{"model", 3}}}}, Json{{"ollama", nullptr}}, Json::object()}) {
    agent_status = status_value;
    EXPECT_EQ(call({.transcript = kTranscript}).error(), kNoChairModel) << status_value;
  }
  // A failed status keeps its own text; it is not turned into kNoChairModel.
  agent_status = core::fail("The agent status could not be read.");
  EXPECT_EQ(call({.transcript = kTranscript}).error(), "The agent status could not be read.");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ChairTurn, PersonaFallbackAndBounds) {
  persona_document = {{"rules", {"Keep it light."}}};
  // With no zun the prompt falls back to the persona document. An empty array is still a valid
  // transcript, which leaves the system message as the sole message.
  ASSERT_TRUE(call({.transcript = Json::array(), .zun = nullptr}));
  auto lines = testsupport::split_lines(system_prompt());
  EXPECT_EQ(lines.at(0), "You are Noa: warm, sharp, caring, candid and resourceful, with real opinions and an occasional gentle wit.");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "- Keep it light."), lines.end());
  // The colon matters: "Right now you are on a live voice call" is a fixed line of the prompt,
  // while "Right now: " would introduce live items.
  for (const auto& line : lines) EXPECT_FALSE(line.starts_with("What you remember") || line.starts_with("Right now: "));
  EXPECT_EQ(Json::parse(server.requests().at(0).body)["messages"].size(), 1u);

  // 60 lines of 508 characters: cut after 24000, inside the 48th.
  std::string persona;
  for (int i = 0; i < 60; ++i) persona += fmt::format("L{:02} ", i) + std::string(504, 'a') + "\n";
  Json memory = Json::array();
  for (int i = 1; i <= 50; ++i) memory.push_back(fmt::format("Fact {}.", i));
  // `live` is a string where an array is expected, so it yields no items and the prompt has no
  // line for it.
  ASSERT_TRUE(call({.transcript = kTranscript, .zun = {{"persona", persona}, {"memory", memory}, {"live", "Tuesday"}}}));
  lines = testsupport::split_lines(system_prompt());
  ASSERT_GT(lines.size(), 48u);
  EXPECT_EQ(lines[46].size(), 508u);
  // Each line takes 509 characters with its newline, so 47 whole lines use 23923 and the 48th
  // keeps the remaining 77.
  EXPECT_EQ(lines[47], persona.substr(47 * 509, 24000 - 47 * 509));
  EXPECT_TRUE(lines[48].starts_with("Right now you are on a live voice call"));
  // Two limits apply in turn: the first 40 of the 50 facts are kept, then the last 8 of those are
  // spoken of, which gives 33 to 40 and not 43 to 50.
  EXPECT_EQ(lines[50], "What you remember (guests can hear you, so bring it up only when it helps): Fact 33. | Fact 34. | "
                       "Fact 35. | Fact 36. | Fact 37. | Fact 38. | Fact 39. | Fact 40.");
  EXPECT_TRUE(lines[51].starts_with("Room safety"));

  // A persona of white space counts as none.
  ASSERT_TRUE(call({.transcript = kTranscript, .zun = {{"persona", " \n\t"}}}));
  EXPECT_TRUE(system_prompt().starts_with("You are Noa: warm"));
}

}  // namespace
