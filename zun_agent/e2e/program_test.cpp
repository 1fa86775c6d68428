// The local model commands through the real program, which talks only to 127.0.0.1:11434: the
// service's double takes that port, so these tests hold a ctest resource lock on it.
#include <gtest/gtest.h>

#include "core/json.h"
#include "tests/support/env.h"
#include "tests/support/ollama_double.h"
#include "tests/support/program.h"

namespace {

using core::Json;
using testsupport::OllamaDouble;

// Adds nothing to the base; the name groups the tests, and each hands the base's env to the
// program it starts.
class ModelProgramTest : public testsupport::IsolatedTest {};

TEST_F(ModelProgramTest, StatusWithoutTheService) {
  // No double is made here, so port 11434 must have no listener: a service answering there would
  // turn running to true.
  testsupport::Program program(env);
  const Json reply = program.call("zun_status");
  ASSERT_EQ(reply["ok"], true) << reply;
  const Json& status = reply["value"];
  EXPECT_EQ(status["ollama"]["running"], false);
  EXPECT_EQ(status["ollama"]["models"], Json::array());
  // With no installed names pick_model returns nothing, which status writes as null.
  EXPECT_EQ(status["ollama"]["model"], nullptr);
  EXPECT_EQ(status["tts"], "apple");
  EXPECT_EQ(status["kokoro"]["installed"], false);
  EXPECT_EQ(status["settings"]["tts"], "auto");
  EXPECT_EQ(program.finish().code, 0);
}

TEST_F(ModelProgramTest, AChatTurnStreamsItsTokensInOrder) {
  // Declared before the program, so the double is listening before the first call and is destroyed
  // after the program.
  OllamaDouble ollama(11434);
  ollama.set_models({"qwen3:8b"});
  // Three pieces of text, then the closing line whose count of 3 must come back as replyTokens.
  ollama.set_chat({.lines = {{OllamaDouble::content("One, ")}, {OllamaDouble::content("two, ")},
                             {OllamaDouble::content("three.")}, {OllamaDouble::done(3, 30'000'000)}}});
  testsupport::Program program(env);
  const Json reply = program.call(
      "zun_chat_speak", {{"args", {{"messages", {{{"role", "user"}, {"content", "count"}}}}, {"streamId", "turn-1"}}}});
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["value"]["text"], "One, two, three.");
  EXPECT_EQ(reply["value"]["timings"]["replyTokens"], 3);
  std::vector<std::string> deltas;
  // Other events may lie between the tokens; only the zun-token ones are compared, in the order
  // they arrived.
  for (const auto& event : program.events())
    if (event["event"] == "zun-token") {
      EXPECT_EQ(event["payload"]["id"], "turn-1");
      deltas.push_back(event["payload"]["delta"]);
    }
  EXPECT_EQ(deltas, (std::vector<std::string>{"One, ", "two, ", "three."}));
  // The trailing space in the pattern makes sure the model name ends there.
  EXPECT_NE(program.log().find("[zun] turn model=qwen3:8b "), std::string::npos) << program.log();
}

}  // namespace
