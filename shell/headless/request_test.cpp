#include "shell/headless/request.h"

#include <gtest/gtest.h>

#include <string>

namespace shell::headless {
namespace {

using core::Json;

// What the whole-line reading makes of a call line, to hold the one-pass reading to.
struct Reference {
  std::string id, cmd;
  Json args;
  std::optional<std::string> webview, origin;
};

std::optional<Reference> read_in_full(std::string_view line) {
  auto parsed = core::parse_strict(line);
  if (!parsed || !parsed->is_object() || !parsed->contains("id") || !parsed->contains("cmd")) return std::nullopt;
  if (!core::only_keys(*parsed, {"id", "cmd", "args", "webview", "origin"})) return std::nullopt;
  Json& j = *parsed;
  if (!j["cmd"].is_string() || !(j["id"].is_number() || j["id"].is_string())) return std::nullopt;
  Reference r{std::string(member_text(line, "id")), j["cmd"], j.contains("args") ? j["args"] : Json::object(), {}, {}};
  if (j.contains("webview")) r.webview = j["webview"];
  if (j.contains("origin")) r.origin = j["origin"];
  return r;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The one-pass reading either leaves a line to the full one or reads it exactly as the full
// one does; it takes the plain calls a client writes.
TEST(ReadCall, AgreesWithTheFullReadingOrLeavesTheLine) {
  struct Case {
    std::string line;
    bool one_pass;
  } cases[] = {
      {R"({"id":1,"cmd":"plugin:app|version"})", true},
      {R"({"id":"a-7","cmd":"app_log","args":{"line":"h\u00e9llo ü"}})", true},
      {R"( { "cmd" : "x" , "args" : [1, {"a":null}] , "id" : -42 } )"
       "\r",
       true},
      {R"({"id":0,"cmd":"x","webview":"pane","origin":"https://example.com/p"})", true},
      {R"({"id":123456789012345678,"cmd":"x","args":"text"})", true},
      {R"({"id":1234567890123456789,"cmd":"x"})", false},  // longer than the plain integers
      {R"({"id":1.5,"cmd":"x"})", false},
      {R"({"id":1e2,"cmd":"x"})", false},
      {R"({"id":01,"cmd":"x"})", false},
      {R"({"id":-,"cmd":"x"})", false},
      {R"({"id":"\u0041","cmd":"x"})", false},
      {R"({"\u0069d":1,"cmd":"x"})", false},
      {R"({"id":1,"cmd":"caf\u00e9"})", false},
      {"{\"id\":1,\"cmd\":\"caf\xc3\xa9\"}", false},
      {R"({"id":1,"cmd":"x","id":2})", false},
      {R"({"id":1,"cmd":"x","args":{},"args":{}})", false},
      {R"({"id":1,"cmd":"x","args":{"a":1,"a":2}})", false},
      {R"({"id":1,"cmd":"x","args":{"a":})", false},
      {R"({"id":1,"cmd":"x","args":"unterminated})", false},
      {R"({"id":1,"cmd":"x","extra":1})", false},
      {R"({"id":1,"asset":"/index.html"})", false},
      {R"({"id":1,"cmd":"x","webview":""})", false},
      {R"({"id":1,"cmd":7})", false},
      {R"({"id":1})", false},
      {R"({"cmd":"x"})", false},
      {R"({"id":1,"cmd":"x"} trailing)", false},
      {R"({"id":1,"cmd":"x"},)", false},
      {"\xef\xbb\xbf{\"id\":1,\"cmd\":\"x\"}", false},
      {"[1]", false},
      {std::string(R"({"id":1,"cmd":"x","args":5)") + '\0' + R"(ne:"x"})", false},
      {"", false},
      // The depth limit counts the line's own object: 511 levels of arguments are the most.
      {R"({"id":1,"cmd":"x","args":)" + nested(511) + "}", true},
      {R"({"id":1,"cmd":"x","args":)" + nested(512) + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 120));
    const auto call = read_call(c.line);
    EXPECT_EQ(call.has_value(), c.one_pass);
    if (!call) continue;
    const auto full = read_in_full(c.line);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(call->id, full->id);
    EXPECT_EQ(call->cmd, full->cmd);
    EXPECT_EQ(call->args, full->args);
    EXPECT_EQ(call->webview, full->webview);
    EXPECT_EQ(call->origin, full->origin);
  }
}

TEST(ReadRequest, LeavesEveryOtherLineToTheFullReading) {
  EXPECT_TRUE(std::holds_alternative<Call>(read_request(R"({"id":1,"cmd":"x"})")));
  const auto line = read_request(R"({"id":[1,2],"cmd":"x"})");
  ASSERT_TRUE(std::holds_alternative<Line>(line));
  EXPECT_EQ(std::get<Line>(line).id_text, "[1,2]");
  // Too deep for any reading: refused with the reader's own text, not taken as a call.
  const auto deep = read_request(R"({"id":1,"cmd":"x","args":)" + nested(512) + "}");
  ASSERT_TRUE(std::holds_alternative<Line>(deep));
  ASSERT_FALSE(std::get<Line>(deep).parsed.has_value());
  EXPECT_NE(std::get<Line>(deep).parsed.error().find("nested deeper than 512 levels"), std::string::npos);
}

}  // namespace
}  // namespace shell::headless
