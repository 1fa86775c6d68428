// The four commands through the router, with the provider double and a fake calendar helper.

#include "quil_calendar/commands.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "dispatch/router.h"
#include "quil_calendar/bodies.h"
#include "quil_calendar/helper.h"
#include "quil_calendar/test_fixture.h"
#include "shell/testing/test_backend.h"

namespace quil_calendar {
namespace {

using core::Json;

// Puts the real command rows behind a router and sends each call through a test app, so argument
// decoding is tested along with the bodies. The app's closure uses `router` through `this`;
// declaring the router first means it is built before the app and destroyed after it.
class Commands : public testing::CalendarTest {
 protected:
  shelltest::Outcome call(const std::string& name, Json args = Json::object()) { return app.call(name, std::move(args)); }

  dispatch::Router router{commands()};
  shelltest::TestApp app{[this](shell::AppHandle& a, shell::Invoke& c) { return router.handle(a, c); }};
};

// Makes `count` calendar-list entries with consecutive ids starting at `from`, so two calls can
// stand for two pages. Only index 0 is an owner: (0, 250) gives g0 writable and g1 to g249
// read-only, and (250, 1) gives just g250 as a reader.
Json google_calendars(int from, int count) {
  Json items = Json::array();
  for (int i = from; i < from + count; ++i)
    items.push_back({{"id", "g" + std::to_string(i)}, {"summary", "G"}, {"accessRole", i == 0 ? "owner" : "reader"}});
  return items;
}

// Lists calendars from two usable accounts, one account with the wrong grant and the Mac helper. A
// source that fails adds a line to `errors` while the calendars of the others are still returned.
TEST_F(Commands, ListAcrossAccountsAndTheHelper) {
  connect_google("ada@example.com");
  // This account is connected with a mail scope only, so it must yield the reconnect message and
  // no calendars.
  connect("google", "mail@example.com", "https://mail.google.com/");
  connect_microsoft("bob@contoso.com");
  // The first page is full and carries a token, so the listing has to send a second request with
  // pageToken=p2 to find g250.
  answer("GET /calendar/v3/users/me/calendarList?maxResults=250", 200,
         Json{{"items", google_calendars(0, 250)}, {"nextPageToken", "p2"}}.dump());
  answer("GET /calendar/v3/users/me/calendarList?maxResults=250&pageToken=p2", 200,
         Json{{"items", google_calendars(250, 1)}}.dump());
  answer("GET /v1.0/me/calendars?$top=100", 200, R"({"value":[{"id":"m1","name":"Outlook","canEdit":true,"color":"x"}]})");

  auto got = call("quil_calendar_list");
  ASSERT_TRUE(got.ok) << got.value;
  const auto& calendars = got.value["calendars"];
  // 250 from the first Google page, 1 from the second and 1 from Microsoft. The Microsoft calendar
  // therefore sits last, at index 251.
  ASSERT_EQ(calendars.size(), 252u);
  EXPECT_EQ(core::dump_compact(calendars[0]),
            R"({"provider":"google","account":"ada@example.com","id":"g0","name":"G","color":"","writable":true})");
  EXPECT_EQ(calendars[250]["id"], "g250");
  // Graph answered with the color "x", but Microsoft calendars get the fixed kMicrosoftColor
  // instead.
  EXPECT_EQ(calendars[251]["color"], "#a66bff");
  EXPECT_EQ(got.value["errors"],
            core::OrderedJson::array({"mail@example.com: Reconnect mail@example.com and approve calendar permissions. "
                                      "This account's existing grant is missing the required scope.",
                                      "Mac Calendar helper is not installed. Run build:native, then rebuild TolvekOS."}));
  EXPECT_EQ(got.value["macPermissionRequired"], false);
  // Only the tokens of the two calendar accounts may appear. A request bearing the mail account's
  // token would mean its scope was not checked before sending.
  for (const auto& r : requests()) {
    EXPECT_TRUE(r.header("Authorization") == "Bearer token-ada@example.com" ||
                r.header("Authorization") == "Bearer token-bob@contoso.com")
        << r.target;
  }

  // Until here no helper was present, which gave the second error above. From here on the fake one
  // answers, and its calendars come after the providers' own.
  auto tool = fake_helper();
  tool->prints(R"({"calendars":[{"provider":"mac","account":"iCloud","id":"m","name":"Home","color":"#1badf8","writable":false}],"permissionRequired":false})");
  got = call("quil_calendar_list");
  EXPECT_EQ(got.value["calendars"].back()["name"], "Home");
  // The record lacks its other fields. It is dropped without an error of its own, so the one error
  // left is the mail account's, and the permission flag from the same answer is still used.
  tool->prints(R"({"calendars":[{"provider":"mac"}],"permissionRequired":true})");
  got = call("quil_calendar_list");
  EXPECT_EQ(got.value["calendars"].size(), 252u) << "an incomplete Mac record lists none";
  EXPECT_EQ(got.value["errors"].size(), 1u);
  EXPECT_EQ(got.value["macPermissionRequired"], true);
}

// Passes an empty calendar list, so an accepted range answers with empty arrays and a refused one
// with its message.
TEST_F(Commands, EventsRangeChecks) {
  // Offsets count when the ends are compared: 01:00+02:00 on 1 March is 23:00Z on 28 February,
  // before the start. Length is measured in whole days: 1 March to 3 May is 63 days and refused,
  // while 62 days and 23 hours passes. The year 2500 lies past 2262, where a signed 64-bit count
  // of nanoseconds since 1970 ends, and is reported as a bad end, not as a bad range.
  const struct {
    const char* start;
    const char* end;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"2025-03-01T00:00:00.500Z", "2025-03-02T00:00:00Z", nullptr},
      {"2025-03-01T00:00:00", "2025-03-02T00:00:00Z", kBadRangeStart},
      {"2025-03-01T00:00:00Z", "tomorrow", kBadRangeEnd},
      {"2025-03-01T00:00:00Z", "2025-03-01T00:00:00Z", kBadRange},
      {"2025-03-01T00:00:00Z", "2025-03-01T01:00:00+02:00", kBadRange},
      {"2025-03-01T00:00:00Z", "2025-05-03T00:00:00Z", kBadRange},   // 63 days
      {"1677-09-22T00:00:00Z", "2262-04-10T00:00:00Z", kBadRange},   // further apart than nanoseconds reach
      {"2025-03-01T00:00:00Z", "2500-01-01T00:00:00Z", kBadRangeEnd},
      {"2025-03-01T00:00:00Z", "2025-05-02T23:00:00Z", nullptr},     // 62 days and 23 hours
      {"2025-03-01T00:00:00Z", "2025-05-02T23:59:59.900Z", nullptr},  // the fraction is dropped
  };
  for (const auto& c : cases) {
    auto got = call("quil_calendar_events", {{"calendars", Json::array()}, {"start", c.start}, {"end", c.end}});
    // A failed call leaves its error text in `value`, so the same field is compared in both
    // branches.
    if (c.error) EXPECT_EQ(got.value, c.error) << c.end;
    else EXPECT_EQ(core::dump_compact(got.value), R"({"events":[],"errors":[]})") << c.end;
  }
  EXPECT_TRUE(requests().empty());
}

// Reads one Google, two Microsoft and one Mac calendar in a single call. The Microsoft calendar
// named Broken fails, and the test checks that the events of the other three still arrive.
TEST_F(Commands, EventsAcrossProviders) {
  connect_google("ada@example.com");
  connect_microsoft("bob@contoso.com");
  // The caller's range goes out with its own offset, percent-encoded: "+02:00" becomes %2B02%3A00,
  // since a bare plus in a query can be read as a space. Items b and c are marked cancelled in two
  // different ways, and both must be left out.
  answer("GET /calendar/v3/calendars/ada%40example.com/events?singleEvents=true&orderBy=startTime&maxResults=2500"
         "&timeMin=2025-03-01T00%3A00%3A00%2B02%3A00&timeMax=2025-03-08T00%3A00%3A00Z",
         200,
         R"({"items":[{"id":"a","summary":"One","start":{"dateTime":"2025-03-02T10:00:00+02:00"},"end":{"dateTime":"2025-03-02T11:00:00+02:00"}},
                      {"id":"b","status":"cancelled"},{"id":"c","isCancelled":true}]})");
  // The id "AAM/==" must be escaped to stay one path segment. The all-day event d1 shows why the
  // view alone is not enough: read in UTC it starts at 15:00 on 3 March, which is midnight on 4
  // March in Tokyo (UTC+9). Cutting the day from that text would place it a day early.
  answer("GET /v1.0/me/calendars/AAM%2F%3D%3D/calendarView?startDateTime=2025-03-01T00%3A00%3A00%2B02%3A00"
         "&endDateTime=2025-03-08T00%3A00%3A00Z&$top=1000",
         200,
         R"({"value":[{"id":"t1","subject":"Timed","start":{"dateTime":"2025-03-03T08:00:00.0000000"},"end":{"dateTime":"2025-03-03T09:00:00.0000000"}},
                      {"id":"d1","isAllDay":true,"originalStartTimeZone":"Tokyo Standard Time","start":{"dateTime":"2025-03-03T15:00:00.0000000"},"end":{"dateTime":"2025-03-04T15:00:00.0000000"}},
                      {"id":"x","isCancelled":true},{"id":"y","status":"cancelled"}]})");
  // The second read of d1, in its own zone, gives midnight times, so the days cut from them are 4
  // and 5 March.
  answer("GET /v1.0/me/calendars/AAM%2F%3D%3D/events/d1", 200,
         R"({"id":"d1","isAllDay":true,"subject":"Holiday","start":{"dateTime":"2025-03-04T00:00:00.0000000"},"end":{"dateTime":"2025-03-05T00:00:00.0000000"}})");
  answer("GET /v1.0/me/calendars/broken/calendarView", 500, "");
  auto tool = fake_helper();
  tool->prints(R"({"events":[{"id":"k","calendarId":"mac1","provider":"mac","account":"iCloud","title":"Mac","start":"2025-03-05","end":"2025-03-06","allDay":true,"timeZone":"Europe/Paris","location":"","writable":true,"recurring":false}]})");

  const Json calendars = Json::array({
      {{"provider", "google"}, {"account", "ada@example.com"}, {"id", "ada@example.com"}, {"name", "Ada"}, {"color", ""}, {"writable", true}},
      {{"provider", "microsoft"}, {"account", "bob@contoso.com"}, {"id", "broken"}, {"name", "Broken"}, {"color", ""}, {"writable", true}},
      {{"provider", "microsoft"}, {"account", "bob@contoso.com"}, {"id", "AAM/=="}, {"name", "Bob"}, {"color", ""}, {"writable", false}},
      {{"provider", "mac"}, {"account", "iCloud"}, {"id", "mac1"}, {"name", "Mac"}, {"color", ""}, {"writable", true}},
  });
  auto got = call("quil_calendar_events",
                  {{"calendars", calendars}, {"start", "2025-03-01T00:00:00+02:00"}, {"end", "2025-03-08T00:00:00Z"}});
  ASSERT_TRUE(got.ok) << got.value;
  // Joins id, start and end into one string per event, so a single comparison covers which events
  // came back, their order and their times.
  std::vector<std::string> seen;
  for (const auto& e : got.value["events"])
    seen.push_back(e["id"].get<std::string>() + " " + e["start"].get<std::string>() + " " + e["end"].get<std::string>());
  // The timed Graph event gains a "Z" because its text had no offset, Google's times keep theirs,
  // and d1 shows the days from the second read.
  EXPECT_EQ(seen, (std::vector<std::string>{"a 2025-03-02T10:00:00+02:00 2025-03-02T11:00:00+02:00",
                                            "t1 2025-03-03T08:00:00.0000000Z 2025-03-03T09:00:00.0000000Z",
                                            "d1 2025-03-04 2025-03-05", "k 2025-03-05 2025-03-06"}));
  EXPECT_EQ(got.value["errors"], core::OrderedJson::array({"Broken: Calendar provider request failed (HTTP 500)"}));
  // Event 1 is t1. It is read-only because the calendar passed in the call says so; the provider's
  // event carries no such field.
  EXPECT_EQ(got.value["events"][1]["writable"], false);
  EXPECT_EQ(tool->calls().at(0).stdin_data,
            R"({"action":"events","calendarId":"mac1","end":"2025-03-08T00:00:00Z","start":"2025-03-01T00:00:00+02:00"})");
  // Only the second read of d1 may ask for Tokyo time. The other requests, Google's included,
  // carry the UTC preference, which is what makes adding "Z" to Graph times correct.
  bool refetched = false;
  for (const auto& r : requests()) {
    if (r.target == "/v1.0/me/calendars/AAM%2F%3D%3D/events/d1") {
      refetched = true;
      EXPECT_EQ(r.header("Prefer"), "outlook.timezone=\"Tokyo Standard Time\"");
    } else {
      EXPECT_EQ(r.header("Prefer"), "outlook.timezone=\"UTC\"") << r.target;
    }
  }
  EXPECT_TRUE(refetched);

  // A zone from the provider that would break the header fails that calendar, sending nothing.
  answer("GET /v1.0/me/calendars/AAM%2F%3D%3D/calendarView?startDateTime=2025-03-01T00%3A00%3A00%2B02%3A00"
         "&endDateTime=2025-03-08T00%3A00%3A00Z&$top=1000",
         200, R"({"value":[{"id":"d1","isAllDay":true,"originalStartTimeZone":"UTC\r\nX-Evil: 1"}]})");
  // This event record lacks its other fields. Here that fails the calendar with a message, whereas
  // an incomplete record in the calendar listing is dropped without one.
  tool->prints(R"({"events":[{"id":"k"}]})");
  got = call("quil_calendar_events",
             {{"calendars", Json::array({calendars[2], calendars[3]})}, {"start", "2025-03-01T00:00:00+02:00"}, {"end", "2025-03-08T00:00:00Z"}});
  EXPECT_EQ(got.value["errors"], core::OrderedJson::array({"Bob: Invalid provider time zone", "Mac: Invalid Mac calendar events"}));
}

Json edit_for(const std::string& provider, Json changes = Json::object()) {
  Json e = {{"calendar", {{"provider", provider}, {"account", provider == "google" ? "ada@example.com" : "bob@contoso.com"},
                          {"id", "cal/1"}, {"name", "C"}, {"color", ""}, {"writable", true}}},
            {"title", "  Plan  "}, {"start", "2025-03-01T09:00:00+01:00"}, {"end", "2025-03-01T10:00:00+01:00"},
            {"allDay", false}, {"timeZone", "Europe/Paris"}, {"location", "Here"}};
  e.update(changes);
  return e;
}

// Saves new and existing events, timed and all-day. Before writing, a save reads the calendar
// again to learn whether it can still be written to, so each calendar needs a GET answer as well
// as one for the write.
TEST_F(Commands, SaveToTheProviders) {
  connect_google("ada@example.com");
  connect_microsoft("bob@contoso.com");
  answer("GET /calendar/v3/users/me/calendarList/cal%2F1", 200, R"({"accessRole":"writer"})");
  answer("POST /calendar/v3/calendars/cal%2F1/events", 200, R"({"id":"new-g"})");
  // An edit with an id is sent as a PATCH to that event, with "ev?1" escaped so that the question
  // mark does not start a query. The answer has no id, which must give a null id with ok still
  // true.
  answer("PATCH /calendar/v3/calendars/cal%2F1/events/ev%3F1", 200, R"({"kind":"no id"})");
  answer("GET /v1.0/me/calendars/cal%2F1", 200, R"({"canEdit":true})");
  answer("POST /v1.0/me/calendars/cal%2F1/events", 201, R"({"id":"new-m"})");

  EXPECT_EQ(core::dump_compact(call("quil_calendar_save", {{"edit", edit_for("google")}}).value), R"({"id":"new-g","ok":true})");
  // The title goes out trimmed, and Google gets the times as entered together with the zone.
  EXPECT_EQ(requests().back().body,
            R"({"end":{"dateTime":"2025-03-01T10:00:00+01:00","timeZone":"Europe/Paris"},"location":"Here",)"
            R"("start":{"dateTime":"2025-03-01T09:00:00+01:00","timeZone":"Europe/Paris"},"summary":"Plan"})");
  auto got = call("quil_calendar_save",
                  {{"edit", edit_for("google", {{"id", "ev?1"}, {"allDay", true}, {"start", "2025-03-01"}, {"end", "2025-03-02"}})}});
  EXPECT_EQ(core::dump_compact(got.value), R"({"id":null,"ok":true})");
  EXPECT_EQ(requests().back().method, "PATCH");
  // An all-day Google event uses "date" in place of "dateTime" and sends no zone.
  EXPECT_EQ(requests().back().body, R"({"end":{"date":"2025-03-02"},"location":"Here","start":{"date":"2025-03-01"},"summary":"Plan"})");

  EXPECT_EQ(call("quil_calendar_save", {{"edit", edit_for("microsoft")}}).value["id"], "new-m");
  // Graph gets the instant in UTC: 09:00+01:00 becomes 08:00 and 10:00+01:00 becomes 09:00, both
  // labelled UTC in place of the edit's zone.
  EXPECT_EQ(requests().back().body,
            R"({"end":{"dateTime":"2025-03-01T09:00:00","timeZone":"UTC"},"isAllDay":false,"location":{"displayName":"Here"},)"
            R"("start":{"dateTime":"2025-03-01T08:00:00","timeZone":"UTC"},"subject":"Plan"})");
  call("quil_calendar_save", {{"edit", edit_for("microsoft", {{"allDay", true}, {"start", "2025-03-01"}, {"end", "2025-03-02"}})}});
  // All-day times are not shifted: they are midnight in the edit's own zone. Converting them to
  // UTC would move midnight in Paris to 23:00 on the day before.
  EXPECT_EQ(requests().back().body,
            R"({"end":{"dateTime":"2025-03-02T00:00:00","timeZone":"Europe/Paris"},"isAllDay":true,"location":{"displayName":"Here"},)"
            R"("start":{"dateTime":"2025-03-01T00:00:00","timeZone":"Europe/Paris"},"subject":"Plan"})");
  for (const auto& r : requests()) EXPECT_EQ(r.header("Prefer"), "outlook.timezone=\"UTC\"");

  // Turned read-only since the listing: read, refused, nothing written.
  answer("GET /calendar/v3/users/me/calendarList/cal%2F1", 200, R"({"accessRole":"reader"})");
  answer("GET /v1.0/me/calendars/cal%2F1", 200, R"({"canEdit":false})");
  // requests() keeps growing over the test, so the count is taken here. Two refused saves may add
  // just two entries, one GET each.
  const auto before = requests().size();
  EXPECT_EQ(call("quil_calendar_save", {{"edit", edit_for("google")}}).value, kProviderReadOnly);
  EXPECT_EQ(call("quil_calendar_save", {{"edit", edit_for("microsoft", {{"id", "e"}})}}).value, kProviderReadOnly);
  EXPECT_EQ(requests().size(), before + 2);
  for (std::size_t i = before; i < requests().size(); ++i) EXPECT_EQ(requests()[i].method, "GET");
}

// Saves through the helper first, then tries edits that must stop early. No provider account is
// connected, so requests() has to stay empty to the end.
TEST_F(Commands, SaveToTheMacAndRefusals) {
  auto tool = fake_helper();
  tool->prints(R"({"id":"k1","ok":true})");
  auto got = call("quil_calendar_save", {{"edit", edit_for("mac", {{"id", nullptr}})}});
  EXPECT_EQ(core::dump_compact(got.value), R"({"id":"k1","ok":true})");
  // The helper gets the edit as it was entered: the title keeps its spaces, the times keep their
  // offsets and the null id marks a new event.
  EXPECT_EQ(tool->calls().at(0).stdin_data,
            R"({"action":"save","edit":{"allDay":false,"calendar":{"account":"bob@contoso.com","color":"","id":"cal/1",)"
            R"("name":"C","provider":"mac","writable":true},"end":"2025-03-01T10:00:00+01:00","id":null,"location":"Here",)"
            R"("start":"2025-03-01T09:00:00+01:00","timeZone":"Europe/Paris","title":"  Plan  "}})");

  Json no_title = edit_for("mac");
  no_title.erase("title");
  // With no arguments the key `edit` itself is missing; in the next case it is present but lacks a
  // field. Both are refused while the arguments are decoded, before any save begins.
  EXPECT_EQ(call("quil_calendar_save").value,
            "invalid args `edit` for command `quil_calendar_save`: command quil_calendar_save missing required key edit");
  EXPECT_EQ(call("quil_calendar_save", {{"edit", no_title}}).value,
            "invalid args `edit` for command `quil_calendar_save`: missing field `title`");
  // The account "a" is not connected either, so getting the read-only message shows that the edit
  // is checked before the account is looked up.
  EXPECT_EQ(call("quil_calendar_save", {{"edit", edit_for("google", {{"calendar", {{"provider", "google"}, {"account", "a"},
                                          {"id", "x"}, {"name", "n"}, {"color", ""}, {"writable", false}}}})}}).value,
            "This calendar is read-only");
  // An account that was never connected gives the same message as one that lacks the scope.
  EXPECT_EQ(call("quil_calendar_save", {{"edit", edit_for("google")}}).value,
            "Reconnect ada@example.com and approve calendar permissions. This account's existing grant is missing the "
            "required scope.");
  // The single helper call is the successful save at the top; none of the refused edits reached
  // it.
  EXPECT_EQ(tool->calls().size(), 1u);
  EXPECT_TRUE(requests().empty());

  // An "error" member in the helper's answer becomes the failure text of the command, word for
  // word.
  tool->prints(R"({"error":"Calendar access was not granted. Enable Pendrel in System Settings → Privacy & Security → Calendars, then refresh."})");
  EXPECT_EQ(call("quil_calendar_permission").value,
            "Calendar access was not granted. Enable Pendrel in System Settings → Privacy & Security → Calendars, then refresh.");
}

// Calls on_worker directly with a throwing body, then with one that succeeds, to show that a
// stopped body does not affect the next call. The permission command then does the same through
// the router.
TEST_F(Commands, ABodyThatThrowsThenOneThatWorks) {
  EXPECT_EQ(on_worker([]() -> core::Result<core::OrderedJson> { throw std::runtime_error("boom"); }).error(), kWorkerStopped);
  EXPECT_EQ(core::dump_compact(on_worker([]() -> core::Result<core::OrderedJson> { return core::OrderedJson{{"ok", true}}; }).value()),
            R"({"ok":true})");
  auto tool = fake_helper();
  tool->prints(R"({"ok":true})");
  EXPECT_EQ(core::dump_compact(call("quil_calendar_permission").value), R"({"ok":true})");
}

}  // namespace
}  // namespace quil_calendar
