// The room's commands through the real program, driven over its standard input and output.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/json.h"
#include "situation_room/bridge.h"
#include "situation_room/chair_prompt.h"
#include "situation_room/realtime.h"
#include "situation_room/room.h"
#include "situation_room/store.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/program.h"

namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace situation_room;

// The reply the program gives to its id-th call. Tests compare whole replies, so the id checks the
// order of the calls too.
Json ok(std::int64_t id, Json value) { return {{"id", id}, {"ok", true}, {"value", std::move(value)}}; }
Json error(std::int64_t id, std::string text) { return {{"id", id}, {"ok", false}, {"error", std::move(text)}}; }

// Each test starts its own program on the fixture's isolated environment, so ids begin at 1 and
// nothing stored by one test shows up in another.
class RoomProgramTest : public testsupport::IsolatedTest {};

TEST_F(RoomProgramTest, TranscriptsAreStoredAndListed) {
  testsupport::Program program(env);
  const Json session = {{"id", "situation-1767225600000-k3x9"},
                        {"startedAt", "2026-01-01T00:00:00.000Z"},
                        {"transcript", {{{"seat", "you"}, {"text", "Hello"}}}}};
  EXPECT_EQ(program.call("situation_room_store", {{"session", session}}), ok(1, true));
  // An id that would climb out of the folder is refused, and the history below shows that this
  // call stored nothing.
  EXPECT_EQ(program.call("situation_room_store", {{"session", {{"id", "../x"}}}}), error(2, kInvalidSessionId));
  EXPECT_EQ(program.call("situation_room_history"), ok(3, Json::array({session})));
  EXPECT_EQ(program.finish().code, 0);
}

TEST_F(RoomProgramTest, RefusalsBeforeAnyService) {
  // No helper beside the program: a copy of it alone, as a release without its helpers.
  testsupport::Program program(env, {.program = testsupport::program_copy(env.root() / "app").string()});
  EXPECT_EQ(program.call("situation_room_status"), error(1, kHelperMissing));
  // The offer and the model are both acceptable, so the missing confirmation alone causes the
  // refusal.
  EXPECT_EQ(program.call("situation_room_realtime_offer", {{"sdp", "v=0\r\nm=audio 9\r\n"}, {"model", "mini"}, {"paidConfirmed", false}}),
            error(2, kPaidSeatUnconfirmed));
  // The transcript is checked before the agent or its model is asked anything.
  const Json chair = {{"mode", "vuzevezor-aruz"}, {"question", ""}, {"recap", false}, {"zun", nullptr}};
  Json refused = chair;
  refused["transcript"] = Json::object();
  EXPECT_EQ(program.call("situation_room_chair", refused), error(3, kTranscriptRequired));
  // Seat names are case-sensitive: "you" passes and "Dot" does not, so one bad item refuses the
  // whole transcript.
  refused["transcript"] = Json::parse(R"([{"seat":"you","text":"Hi"},{"seat":"Dot","text":"Hello"}])");
  EXPECT_EQ(program.call("situation_room_chair", refused), error(4, kUnknownSeat));
  EXPECT_EQ(program.finish().code, 0);
}

TEST_F(RoomProgramTest, TheHelperBesideTheProgram) {
  // A copy of the program with the helper double beside it.
  const auto folder = env.root() / "app";
  const auto copy = testsupport::program_copy(folder);
  fs::copy_file(TOLVEKOS_MIRELO_DOUBLE, folder / "Mirelo");
  // The double's scripted status has to be in place before the program starts it.
  testsupport::spill(folder / "Mirelo.scenario",
                     Json{{"status", {{"active", true}, {"joined", {"dot"}}, {"revision", 3}}}}.dump());

  testsupport::Program program(env, {.program = copy.string()});
  const Json status = program.call("situation_room_status");
  ASSERT_EQ(status["ok"], true) << status;
  EXPECT_EQ(status["value"]["kokoroReady"], false);  // no local voice here
  EXPECT_EQ(status["value"]["ready"], false);
  // The helper's revision 3 is reported as graphRevision, while `revision` is the room's own count
  // and stands at 1 after the first status.
  EXPECT_EQ(status["value"]["graphRevision"], 3);
  EXPECT_EQ(status["value"]["revision"], 1);
  EXPECT_EQ(status["value"]["joined"], Json::parse(R"(["dot"])"));
  EXPECT_EQ(program.wait_event(std::string(kAudioEvent))["payload"], status["value"]);

  // Without a local voice the start is refused before the helper hears of it, as the request list
  // below confirms.
  EXPECT_EQ(program.call("situation_room_start", {{"options", {{"mode", "vuzevezor-aruz"}}}}), error(2, kRepairKokoro));
  EXPECT_EQ(program.call("situation_room_control", {{"request", {{"action", "end"}}}})["ok"], true);
  // The program is ended before the double's record of requests is read.
  EXPECT_EQ(program.finish().code, 0);

  std::vector<Json> received;
  std::istringstream lines(testsupport::slurp(folder / "Mirelo.requests"));
  for (std::string line; std::getline(lines, line);) received.push_back(Json::parse(line));
  // The helper's ids are counted apart from the program's: "end" is the program's third call but
  // the helper's request 2, because the refused start was never sent.
  EXPECT_EQ(received, (std::vector<Json>{{{"action", "status"}, {"id", 1}}, {{"action", "end"}, {"id", 2}}}));
}

}  // namespace
