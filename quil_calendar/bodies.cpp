/*
 * Lists calendars, reads their events and saves edits across two web services and a local helper
 * process for the Mac's own calendars. The provider name picks the path: "mac" goes to the helper,
 * "google" to the Google addresses, and any other name to Graph. Web calls first get a token
 * through token_for(), then send requests whose items are turned into the common calendar and
 * event records. TRY passes a failure up to the caller; the two listings catch it per account or
 * calendar and carry on, while saving stops at the first one.
 */
#include "quil_calendar/bodies.h"

#include <fmt/format.h>

#include <chrono>

#include "core/text.h"
#include "core/time.h"
#include "url/form.h"
#include "oauth/tokens.h"
#include "oauth/store.h"
#include "quil_calendar/convert.h"
#include "quil_calendar/helper.h"
#include "quil_calendar/provider.h"

namespace quil_calendar {
namespace {

using core::Json;
using core::OrderedJson;
using url::form_encode;

std::string error_line(std::string_view who, std::string_view text) { return fmt::format("{}: {}", who, text); }

// The scope check comes first, so an account without calendar rights fails here and no token is
// asked for.
core::Result<std::string> token_for(const std::string& provider, const std::string& account) {
  TRY(oauth::require_scopes(provider, account, "calendar"));
  return oauth::access_token(provider, account);
}

// One failed page fails the whole account, and list_calendars() then reports it as a single error
// line.
core::Result<std::vector<CalendarSource>> account_calendars(const std::string& provider, const std::string& account) {
  const std::string token = TRY(token_for(provider, account));
  const auto s = settings();
  const bool google = provider == "google";
  const std::string url = google ? s->google_base + "/calendar/v3/users/me/calendarList?maxResults=250"
                                 : s->graph_base + "/v1.0/me/calendars?$top=100";
  std::vector<CalendarSource> out;
  for (const auto& item : TRY(pages(url, token, google))) out.push_back(provider_calendar(item, provider, account));
  return out;
}

// Either provider's mark, whichever sent the item.
bool is_cancelled(const Json& item) { return text_member(item, "status") == "cancelled" || true_member(item, "isCancelled"); }

core::Result<std::vector<CalendarEvent>> mac_events(const CalendarSource& c, const std::string& start,
                                                    const std::string& end) {
  const Json reply = TRY(helper(Json{{"action", "events"}, {"calendarId", c.id}, {"start", start}, {"end", end}}));
  auto list = reply.is_object() ? reply.find("events") : reply.end();
  // An answer that is not an object, lacks "events" or holds something other than an array there
  // ends in the same error. An empty array is fine and gives no events.
  if (list == reply.end() || !list->is_array()) return core::fail(kBadMacEvents);
  std::vector<CalendarEvent> out;
  for (const auto& item : *list) {
    auto event = read_event(item);
    // One unreadable event rejects the calendar's whole answer, so the user sees an error and not
    // a list with silent gaps.
    if (!event) return core::fail(kBadMacEvents);
    out.push_back(std::move(*event));
  }
  return out;
}

core::Result<std::vector<CalendarEvent>> provider_events(const CalendarSource& c, const std::string& start,
                                                         const std::string& end) {
  const std::string token = TRY(token_for(c.provider, c.account));
  const auto s = settings();
  const bool google = c.provider == "google";
  // Calendar ids can hold characters such as '#', which would cut the address short if left as
  // they are. The times need encoding as well: the '+' of an offset like +02:00 would be read as a
  // space in a query.
  const std::string id = form_encode(c.id);
  const std::string url =
      google ? fmt::format("{}/calendar/v3/calendars/{}/events?singleEvents=true&orderBy=startTime&maxResults=2500"
                           "&timeMin={}&timeMax={}",
                           s->google_base, id, form_encode(start), form_encode(end))
             : fmt::format("{}/v1.0/me/calendars/{}/calendarView?startDateTime={}&endDateTime={}&$top=1000",
                           s->graph_base, id, form_encode(start), form_encode(end));
  std::vector<CalendarEvent> out;
  for (const auto& listed : TRY(pages(url, token, google))) {
    // Skipped before the block below, so a cancelled all-day event costs no second request.
    if (is_cancelled(listed)) continue;
    // Points at the listed item or at its replacement. The replacement is declared outside the if
    // block because it must live until normal_event() has read it.
    const Json* item = &listed;
    Json again;
    // Graph gives an all-day event's days right only in the zone it was made in.
    if (!google && true_member(listed, "isAllDay")) {
      // Without a zone there is nothing to ask again with, and the listed version is used.
      if (const std::string zone = text_member(listed, "originalStartTimeZone"); !zone.empty()) {
        const std::string event_url =
            fmt::format("{}/v1.0/me/calendars/{}/events/{}", s->graph_base, id, form_encode(text_member(listed, "id")));
        // Costs one more request per all-day event, and a failure here fails the whole calendar.
        again = TRY(request_in_zone("GET", event_url, token, zone));
        item = &again;
      }
    }
    out.push_back(normal_event(*item, c));
  }
  return out;
}

OrderedJson events_json(const std::vector<CalendarEvent>& events) {
  // Starts as an explicit array so that no events gives [] and not null.
  OrderedJson list = OrderedJson::array();
  for (const auto& e : events) list.push_back(e);
  return list;
}

Json google_body(const EventEdit& e) {
  auto when = [&](const std::string& value) {
    // Google has no all-day flag: the member name decides. An all-day edit sends {"date":
    // "2024-05-01"}, a timed one sends "dateTime" together with its zone.
    return e.allDay ? Json{{"date", value}} : Json{{"dateTime", value}, {"timeZone", e.timeZone}};
  };
  return Json{{"summary", std::string(core::trim(e.title))},
              {"start", when(e.start)},
              {"end", when(e.end)},
              {"location", e.location}};
}

core::Result<Json> graph_body(const EventEdit& e) {
  // Timed edits are labelled UTC, so graph_time() has to return UTC for them. All-day edits keep
  // their own zone, since their days are only right there.
  const std::string zone = e.allDay ? e.timeZone : "UTC";
  return Json{{"subject", std::string(core::trim(e.title))},
              {"start", {{"dateTime", TRY(graph_time(e.start, e.allDay))}, {"timeZone", zone}}},
              {"end", {{"dateTime", TRY(graph_time(e.end, e.allDay))}, {"timeZone", zone}}},
              {"isAllDay", e.allDay},
              {"location", {{"displayName", e.location}}}};
}

}  // namespace

// Has no error result of its own: each failure becomes a line in "errors", and the calendars that
// could be read are still returned.
OrderedJson list_calendars() {
  OrderedJson calendars = OrderedJson::array();
  OrderedJson errors = OrderedJson::array();
  bool permission_required = false;
  for (const auto& [provider, account] : oauth::connected_accounts()) {
    auto listed = account_calendars(provider, account);
    if (!listed) {
      errors.push_back(error_line(account, listed.error()));
      continue;
    }
    for (const auto& c : *listed) calendars.push_back(c);
  }
  // The helper is asked even when every account failed. If it fails itself, its text is added
  // without a name in front and the permission flag stays false.
  auto reply = helper(Json{{"action", "calendars"}});
  if (!reply) {
    errors.push_back(reply.error());
  } else if (reply->is_object()) {
    permission_required = true_member(*reply, "permissionRequired");
    auto list = reply->find("calendars");
    if (list != reply->end()) {
      if (auto sources = shell::FromJson<std::vector<CalendarSource>>::read(*list))
        for (const auto& c : *sources) calendars.push_back(c);
    }
  }
  return OrderedJson{{"calendars", std::move(calendars)}, {"errors", std::move(errors)},
                     {"macPermissionRequired", permission_required}};
}

core::Result<OrderedJson> calendar_events(const std::vector<CalendarSource>& calendars, const std::string& start,
                                          const std::string& end) {
  const auto from = core::parse_rfc3339(start);
  if (!from) return core::fail(kBadRangeStart);
  const auto to = core::parse_rfc3339(end);
  if (!to) return core::fail(kBadRangeEnd);
  // Equal ends are refused too, so the span measured below is above zero.
  if (*from >= *to) return core::fail(kBadRange);
  // Far ends are told apart in whole seconds first: their nanoseconds apart do not fit.
  if (core::unix_seconds(*to) - core::unix_seconds(*from) > kMaxRangeSeconds + 1 ||
      std::chrono::duration_cast<std::chrono::seconds>(*to - *from).count() > kMaxRangeSeconds)
    return core::fail(kBadRange);

  std::vector<CalendarEvent> events;
  OrderedJson errors = OrderedJson::array();
  for (const auto& c : calendars) {
    auto read = c.provider == "mac" ? mac_events(c, start, end) : provider_events(c, start, end);
    if (!read) {
      errors.push_back(error_line(c.name, read.error()));
      continue;
    }
    // Events stay grouped in the order of the calendars given; they are not sorted across
    // calendars.
    events.insert(events.end(), read->begin(), read->end());
  }
  return OrderedJson{{"events", events_json(events)}, {"errors", std::move(errors)}};
}

core::Result<OrderedJson> save_event(const EventEdit& e) {
  TRY(validate_edit(e));
  // The helper does the whole save and its answer is returned as it is, so the steps below concern
  // web calendars only.
  if (e.calendar.provider == "mac")
    return core::to_ordered(TRY(helper(Json{{"action", "save"}, {"edit", Json(edit_to_json(e))}})));

  const bool google = e.calendar.provider == "google";
  const std::string token = TRY(token_for(e.calendar.provider, e.calendar.account));
  const auto s = settings();
  const std::string id = form_encode(e.calendar.id);
  const std::string calendar_url = google ? s->google_base + "/calendar/v3/users/me/calendarList/" + id
                                          : s->graph_base + "/v1.0/me/calendars/" + id;
  // Rights can change after the listing: nothing is written to a calendar that is no longer writable.
  const Json calendar = TRY(request_in_zone("GET", calendar_url, token, "UTC"));
  if (!provider_calendar(calendar, e.calendar.provider, e.calendar.account).writable)
    return core::fail(kProviderReadOnly);

  // Only the chosen body is built, so a time that graph_time() refuses cannot stop a Google save.
  // It still comes before the write, so such a failure leaves the calendar unchanged.
  const Json body = google ? google_body(e) : TRY(graph_body(e));
  std::string url = google ? s->google_base + "/calendar/v3/calendars/" + id + "/events"
                           : s->graph_base + "/v1.0/me/calendars/" + id + "/events";
  // An edit with an id changes that event with PATCH on /events/<id>; one without an id creates an
  // event with POST on /events.
  if (e.id) url += "/" + form_encode(*e.id);
  const Json answer = TRY(request_in_zone(e.id ? "PATCH" : "POST", url, token, "UTC", body));
  const auto saved = answer.is_object() ? answer.find("id") : answer.end();
  // The request has succeeded by now, so an answer without an id still gives ok, with a null id.
  return OrderedJson{{"id", saved != answer.end() ? core::to_ordered(*saved) : OrderedJson(nullptr)}, {"ok", true}};
}

core::Result<OrderedJson> calendar_permission() { return core::to_ordered(TRY(helper(Json{{"action", "permission"}}))); }

}  // namespace quil_calendar
