// The request protocol over an in-memory store.

#include "helpers/pendrel/pendrel.h"

#include <gtest/gtest.h>

#include "helpers/pendrel/memory_store.h"

namespace pendrel {
namespace {

using core::Json;
using namespace std::chrono_literals;

// The text must be a valid RFC 3339 time, because the result is dereferenced unchecked.
core::TimePoint at(std::string_view rfc3339) { return *core::parse_rfc3339(rfc3339); }

// The components are byte values over 255, so the reply should show the same bytes again, #1badf8.
Calendar work() { return {"src/work", "Work", "iCloud", {0x1b / 255.0, 0xad / 255.0, 0xf8 / 255.0}, true}; }
// Read-only, with a single grey component: 0.5 times 255 is 127.5, cut to 127, so each pair reads
// 7f.
Calendar holidays() { return {"src/holidays", "Holidays", "Subscribed", {0.5}, false}; }

// Sends request text through execute to a store in memory that starts with one writable and one
// read-only calendar. A test sets the store's fields and the options first, then compares the
// reply and what the store recorded.
class Execute : public testing::Test {
 protected:
  Execute() { store.calendar_list = {work(), holidays()}; }

  // The reply is compared as text, so the order of its keys is checked along with their values.
  std::string reply(std::string_view request) { return core::dump_compact(execute(request, store, loop, options)); }

  MemoryStore store;
  Loop loop;
  // Five seconds is an upper bound that an answered request should not come near. The system zone
  // differs from UTC, so a floating event read in the wrong one shows.
  Options options{.permission_wait = 5s, .loop_slice = 50ms, .system_zone = "Europe/Paris"};
};

// The cases show the order of the gates: the request's shape, then access, then the action's name.
// "Permission" with a capital is no known action, so it gives the unknown-action error with access
// and the need-access error without. A repeated key makes the whole request invalid.
TEST_F(Execute, RequestsAndAccess) {
  const std::string need = R"({"error":")" + std::string(kNeedAccess) + R"("})";
  const std::string invalid = R"({"error":")" + std::string(kInvalidRequest) + R"("})";
  const std::string unknown = R"({"error":")" + std::string(kUnknownAction) + R"("})";
  const struct {
    Access access;
    std::string request;
    std::string reply;
  } cases[] = {
      {Access::authorized, "", invalid},
      {Access::authorized, "[]", invalid},
      {Access::authorized, R"("calendars")", invalid},
      {Access::authorized, R"({"action":"calendars","action":"events"})", invalid},
      {Access::authorized, R"({"action":"calendars")", invalid},
      {Access::authorized, "{}", unknown},
      {Access::denied, "{}", need},
      {Access::authorized, R"({"action":5})", unknown},
      {Access::authorized, R"({"action":"Permission"})", unknown},
      {Access::denied, R"({"action":"Permission"})", need},
      {Access::denied, R"({"action":"events","calendarId":"src/work"})", need},
      {Access::denied, R"({"action":"save"})", need},
      {Access::not_determined, R"({"action":"calendars"})", R"({"calendars":[],"permissionRequired":true})"},
      {Access::write_only, R"({"action":"calendars"})", R"({"calendars":[],"permissionRequired":true})"},
      {Access::authorized, R"({"action":"permission"})", R"({"ok":true})"},
      {Access::authorized, std::string(kMaxRequest + 1, ' '), invalid},
  };
  for (const auto& c : cases) {
    store.status = c.access;
    EXPECT_EQ(reply(c.request), c.reply) << c.request.substr(0, 60);
  }
  // The one "permission" case here runs with access already granted, and that is answered without
  // asking.
  EXPECT_EQ(store.requests, 0) << "only the permission action may ask";
}

// The store answers from a thread of its own, so each reply depends on the callback's post
// reaching the loop that execute is turning.
TEST_F(Execute, PermissionWaitsForTheAnswer) {
  const std::string refused = R"({"error":")" + std::string(kNotGranted) + R"("})";
  const struct {
    Access access;
    MemoryStore::Answer answer;
    std::string reply;
  } cases[] = {
      {Access::not_determined, MemoryStore::Answer::grant, R"({"ok":true})"},
      {Access::write_only, MemoryStore::Answer::grant, R"({"ok":true})"},
      {Access::denied, MemoryStore::Answer::refuse, refused},
  };
  for (const auto& c : cases) {
    // Set anew for each case, since a grant leaves the store authorized and the next request would
    // then not be made.
    store.status = c.access;
    store.answer = c.answer;
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(reply(R"({"action":"permission"})"), c.reply);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, options.permission_wait) << "answered at once";
  }
  // One request for each case, the denied one included: any status but authorized leads to asking.
  EXPECT_EQ(store.requests, 3);
}

TEST_F(Execute, PermissionNeverAnsweredEndsAtTheLimit) {
  store.status = Access::not_determined;
  // The callback is dropped unused, so no work is posted and the wait can end only at its
  // deadline.
  store.answer = MemoryStore::Answer::never;
  options.permission_wait = 30ms;
  options.loop_slice = 5ms;
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(execute(R"({"action":"permission"})", store, loop, options), Json({{"error", kNotGranted}}));
  // Only the lower bound is tested, as a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 30ms);
}

TEST_F(Execute, CalendarsWithColoursAndMissingData) {
  // No account, no name and no colour: each must come back as an empty string, not as null or a
  // missing key.
  store.calendar_list.push_back({"src/bare", "", std::nullopt, {}, false});
  // 1.2 gives 306, which is 132 in hex and wider than two digits. -0.01 gives -2.55, cut to -2 and
  // printed as the unsigned fffffffe. 0.999 gives 254.745, cut to fe.
  store.calendar_list.push_back({"src/odd", "Odd", "x", {1.2, -0.01, 0.999}, true});
  EXPECT_EQ(reply(R"({"action":"calendars"})"),
            R"({"calendars":[)"
            R"({"account":"iCloud","color":"#1badf8","id":"src/work","name":"Work","provider":"mac","writable":true},)"
            R"({"account":"Subscribed","color":"#7f7f7f","id":"src/holidays","name":"Holidays","provider":"mac","writable":false},)"
            R"({"account":"","color":"","id":"src/bare","name":"","provider":"mac","writable":false},)"
            R"({"account":"x","color":"#132fffffffefe","id":"src/odd","name":"Odd","provider":"mac","writable":true}],)"
            R"("permissionRequired":false})");
}

TEST_F(Execute, EventsInTheRange) {
  // The event's zone is reported by name, while its start and end stay in UTC.
  Event timed{"e1", work(), "Standup", at("2025-03-03T08:00:00Z"), at("2025-03-03T08:15:00.250Z"), false, "America/New_York",
              std::nullopt, true};
  // Without a zone of its own it is read in Paris, where 23:00Z on 28 February is midnight of 1
  // March. Read in UTC, the days would be 28 February and 1 March.
  Event floating_all_day{"e2", work(), std::nullopt, at("2025-02-28T23:00:00Z"), at("2025-03-01T23:00:00Z"), true,
                         std::nullopt, "Home", false};
  Event elsewhere{"e3", holidays(), "Other", at("2025-03-03T08:00:00Z"), at("2025-03-03T09:00:00Z")};
  // MemoryStore lets an event without calendar or times through its filters, so event_json has to
  // fill each gap: empty strings, and not writable.
  Event broken{"", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  store.event_list = {timed, floating_all_day, elsewhere, broken};
  EXPECT_EQ(
      reply(R"({"action":"events","calendarId":"src/work","start":"2025-03-01T00:00:00+01:00","end":"2025-03-31T00:00:00Z"})"),
      R"({"events":[)"
      R"({"account":"iCloud","allDay":false,"calendarId":"src/work","end":"2025-03-03T08:15:00.250Z","id":"e1",)"
      R"("location":"","provider":"mac","recurring":true,"start":"2025-03-03T08:00:00.000Z","timeZone":"America/New_York",)"
      R"("title":"Standup","writable":true},)"
      R"({"account":"iCloud","allDay":true,"calendarId":"src/work","end":"2025-03-02","id":"e2","location":"Home",)"
      R"("provider":"mac","recurring":false,"start":"2025-03-01","timeZone":"Europe/Paris","title":"","writable":true},)"
      R"({"account":"","allDay":false,"calendarId":"","end":"","id":"","location":"","provider":"mac","recurring":false,)"
      R"("start":"","timeZone":"Europe/Paris","title":"","writable":false}]})");

  // In turn: an unknown calendar, a bare day as start, an unreadable end, a range that is empty
  // once offsets are applied (01:00+01:00 is 00:00Z), and an id that looks like a path and equals
  // no listed id.
  for (const char* bad : {R"({"action":"events","calendarId":"src/none","start":"2025-03-01T00:00:00Z","end":"2025-03-02T00:00:00Z"})",
                          R"({"action":"events","calendarId":"src/work","start":"2025-03-01","end":"2025-03-02T00:00:00Z"})",
                          R"({"action":"events","calendarId":"src/work","start":"2025-03-01T00:00:00Z","end":"x"})",
                          R"({"action":"events","calendarId":"src/work","start":"2025-03-01T01:00:00+01:00","end":"2025-03-01T00:00:00Z"})",
                          R"({"action":"events","calendarId":"../src/work","start":"2025-03-01T00:00:00Z","end":"2025-03-02T00:00:00Z"})"})
    EXPECT_EQ(reply(bad), R"({"error":")" + std::string(kInvalidRange) + R"("})") << bad;
}

Json save_request(Json edit) { return Json{{"action", "save"}, {"edit", std::move(edit)}}; }

// A valid edit for a new all-day event, for the cases to spoil one part at a time. The update
// replaces whole members, so a changed calendar loses its provider too.
Json edit(Json changes = Json::object()) {
  Json e = {{"id", nullptr},
            {"calendar", {{"id", "src/work"}, {"provider", "mac"}}},
            {"title", " Lunch "},
            {"start", "2025-03-01"},
            {"end", "2025-03-02"},
            {"allDay", true},
            {"timeZone", "Europe/Paris"},
            {"location", "Café"}};
  e.update(changes);
  return e;
}

// Cases with several faults pin down which check comes first. The read-only calendar wins over a
// missing event and an empty zone, the missing event wins over the zone, and the zone wins over a
// bad start.
TEST_F(Execute, SaveChecksInOrder) {
  store.event_list = {Event{"old", work(), "Old", at("2025-03-01T09:00:00Z"), at("2025-03-01T10:00:00Z")},
                      Event{"theirs", holidays(), "H", at("2025-03-01T09:00:00Z"), at("2025-03-01T10:00:00Z")},
                      Event{"orphan", std::nullopt, "O", at("2025-03-01T09:00:00Z"), at("2025-03-01T10:00:00Z")}};
  const struct {
    Json request;
    const char* error;
  } cases[] = {
      {Json{{"action", "save"}}, kCalendarUnavailable},
      {save_request(edit({{"calendar", "src/work"}})), kCalendarUnavailable},
      {save_request(edit({{"calendar", {{"id", "src/none"}}}})), kCalendarUnavailable},
      {save_request(edit({{"calendar", {{"id", "src/holidays"}}}, {"id", "missing"}, {"timeZone", ""}})), kCalendarUnavailable},
      {save_request(edit({{"id", "missing"}, {"timeZone", ""}})), kEventGone},
      {save_request(edit({{"id", "theirs"}})), kEventGone},
      {save_request(edit({{"id", "orphan"}})), kEventGone},
      {save_request(edit({{"timeZone", ""}, {"start", "bad"}})), kInvalidZone},
      {save_request(edit({{"timeZone", "Mars/Olympus"}})), kInvalidZone},
      {save_request(edit({{"end", "2025-03-01"}})), kInvalidFields},
      {save_request(edit({{"start", "2025-3-01"}})), kInvalidFields},
      {save_request(edit({{"title", "   "}})), kInvalidFields},
      {save_request(edit({{"title", "\n\t"}, {"allDay", false}, {"start", "2025-03-01T09:00:00Z"}, {"end", "2025-03-01T10:00:00Z"}})),
       kInvalidFields},
      {save_request(edit({{"allDay", "yes"}})), kInvalidFields},  // not a flag: the days are no RFC 3339 times
  };
  for (const auto& c : cases) EXPECT_EQ(execute(core::dump_compact(c.request), store, loop, options), Json({{"error", c.error}})) << c.request;
  // A refused edit must not have reached the store's save.
  EXPECT_TRUE(store.saved.empty());

  // The edit itself is valid here, so the failure can come only from the store.
  store.refuse_saves = true;
  EXPECT_EQ(execute(core::dump_compact(save_request(edit())), store, loop, options), Json({{"error", kSaveFailed}}));
}

TEST_F(Execute, SaveNewAndExisting) {
  EXPECT_EQ(reply(core::dump_compact(save_request(edit()))), R"({"id":"new-1","ok":true})");
  ASSERT_EQ(store.saved.size(), 1u);
  const Event& created = store.saved[0];
  // The blanks around the title are kept; trimming serves only the test for a blank title.
  EXPECT_EQ(created.title, " Lunch ");
  EXPECT_EQ(created.start, at("2025-02-28T23:00:00Z"));  // midnight in Paris
  EXPECT_EQ(created.end, at("2025-03-01T23:00:00Z"));
  EXPECT_TRUE(created.all_day);
  EXPECT_EQ(created.time_zone, "Europe/Paris");
  EXPECT_EQ(created.location, "Café");
  EXPECT_EQ(created.calendar->id, "src/work");

  // Start and end use different offsets and are compared as instants: 08:00Z to 09:30Z. Read as
  // plain clock times they would be half an hour apart.
  Json moved = edit({{"id", "new-1"}, {"allDay", false}, {"start", "2025-03-01T09:00:00+01:00"}, {"end", "2025-03-01T09:30:00Z"}});
  // Without the member, "Café" must be cleared, not kept.
  moved.erase("location");
  EXPECT_EQ(reply(core::dump_compact(save_request(moved))), R"({"id":"new-1","ok":true})");
  // The store logs each save, so there are two, though the second replaced the event with the same
  // id.
  ASSERT_EQ(store.saved.size(), 2u);
  EXPECT_EQ(store.saved[1].start, at("2025-03-01T08:00:00Z"));
  EXPECT_FALSE(store.saved[1].all_day);
  EXPECT_EQ(store.saved[1].location, "");
}

// Checks that day and day_string undo each other where a day has no midnight or is not 24 hours
// long, and that input outside the range or of another form gives none.
TEST(Dates, DaysAcrossZonesAndGaps) {
  // Santiago's clocks skip from midnight to one on the first Sunday of September.
  EXPECT_EQ(day("2024-09-08", "America/Santiago"), at("2024-09-08T04:00:00Z"));
  EXPECT_EQ(day_string(at("2024-09-08T04:00:00Z"), "America/Santiago"), "2024-09-08");
  // Clocks go forward on this day: it begins at UTC+1 and the next begins at UTC+2, so it lasts 23
  // hours. The two instants around 22:00Z test the exact border.
  EXPECT_EQ(day("2025-03-30", "Europe/Paris"), at("2025-03-29T23:00:00Z"));
  EXPECT_EQ(day("2025-03-31", "Europe/Paris"), at("2025-03-30T22:00:00Z"));
  EXPECT_EQ(day_string(at("2025-03-30T21:59:59Z"), "Europe/Paris"), "2025-03-30");
  EXPECT_EQ(day_string(at("2025-03-30T22:00:00Z"), "Europe/Paris"), "2025-03-31");
  EXPECT_EQ(day("2045-07-01", "Europe/Paris"), at("2045-06-30T22:00:00Z"));  // summer time past 2037
  EXPECT_EQ(day_string(at("2045-06-30T22:00:00Z"), "Europe/Paris"), "2045-07-01");
  EXPECT_EQ(day("2263-01-01", "UTC"), std::nullopt) << "past what a time point holds";
  EXPECT_EQ(day("1600-01-01", "UTC"), std::nullopt);
  EXPECT_EQ(day("2025-03-01", "Nowhere/City"), std::nullopt);
  // A full date-time is no day, just as date refuses a bare day further down.
  EXPECT_EQ(day("2025-03-01T00:00:00Z", "UTC"), std::nullopt);

  EXPECT_EQ(iso_time(at("2025-03-01T14:30:00Z")), "2025-03-01T14:30:00.000Z");
  // Digits past the millisecond are cut, not rounded: .123999 stays .123.
  EXPECT_EQ(iso_time(at("2025-03-01T15:30:00.123999+01:00")), "2025-03-01T14:30:00.123Z");
  EXPECT_EQ(date("2025-03-01T09:00:00Z"), date("2025-03-01T09:00:00.000Z"));
  EXPECT_EQ(date("2025-03-01"), std::nullopt);
}

}  // namespace
}  // namespace pendrel
