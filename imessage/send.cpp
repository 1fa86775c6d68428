/*
 * Sends a text to an existing chat by running an AppleScript against the Messages application.
 * send_message looks the chat up by row, send_target turns its guid, identifier, service and
 * participants into one recipient or a list of group ids, and send_script writes the script, with
 * outside text quoted by applescript_string. Success is judged by the script run alone, and the
 * returned record is built here, not read back from the database.
 */
#include "imessage/send.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "core/time.h"
#include "imessage/settings.h"
#include "imessage/store.h"
#include "quil_mail/redact.h"

namespace imessage {
namespace {

constexpr std::array<std::string_view, 4> kServices = {"any", "SMS", "RCS", "iMessage"};

// The guid's three fields: service, marker, identifier (which keeps any further semicolons).
std::vector<std::string_view> guid_fields(std::string_view guid) {
  // "iMessage;-;+15550100" gives three fields, while "abc" gives one, and send_target refuses
  // anything but three.
  std::vector<std::string_view> fields;
  while (fields.size() < 2) {
    const auto semicolon = guid.find(';');
    if (semicolon == std::string_view::npos) break;
    fields.push_back(guid.substr(0, semicolon));
    guid.remove_prefix(semicolon + 1);
  }
  fields.push_back(guid);
  return fields;
}

// The guid's own service wins. Only when it names none of these does the chat's service decide,
// and when that is unknown too, both are candidates. RCS goes under SMS.
std::vector<std::string_view> group_services(std::string_view guid_service, std::string_view chat_service) {
  if (guid_service == "iMessage") return {"iMessage"};
  if (guid_service == "SMS" || guid_service == "RCS") return {"SMS"};
  if (chat_service == "SMS" || chat_service == "RCS") return {"SMS"};
  if (chat_service == "iMessage") return {"iMessage"};
  return {"iMessage", "SMS"};
}

}  // namespace

core::Result<SendTarget> send_target(std::string_view guid, std::string_view chat_identifier,
                                     std::string_view service_name, const std::vector<std::string>& participants) {
  const auto fields = guid_fields(guid);
  const bool usable = fields.size() == 3 &&
                      std::find(kServices.begin(), kServices.end(), fields[0]) != kServices.end() &&
                      (fields[1] == "-" || fields[1] == "+") && !core::is_blank(fields[2]);
  if (!usable) return core::fail(kUnsupportedIdentifier);
  if (is_group(guid, participants.size())) {
    if (core::is_blank(chat_identifier)) return core::fail(kGroupWithoutIdentifier);
    GroupTarget group;
    // For a group with guid "any;+;chat1", service "RCS" gives the sole candidate "SMS;+;chat1";
    // an empty service gives "iMessage;+;chat1" and "SMS;+;chat1".
    for (std::string_view service : group_services(fields[0], service_name))
      group.candidates.push_back(std::string(service) + ";" + std::string(fields[1]) + ";" + std::string(fields[2]));
    return group;
  }
  // Order of preference: the chat's identifier, the first participant, then the last guid field,
  // which was checked above not to be blank.
  if (!core::is_blank(chat_identifier)) return DirectTarget{std::string(chat_identifier)};
  if (!participants.empty()) return DirectTarget{participants.front()};
  return DirectTarget{std::string(fields[2])};
}

std::string applescript_string(std::string_view text) {
  std::string out = "\"";
  // Without the escapes, a quote in a message would end the literal and the rest would be read as
  // script. Other characters pass unchanged, since UTF-8 never uses these five byte values inside
  // a longer character.
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string send_script(const SendTarget& target, std::string_view text) {
  const std::string t = applescript_string(text);
  std::vector<std::string> lines = {"tell application \"Messages\""};
  if (const auto* direct = std::get_if<DirectTarget>(&target)) {
    const std::string h = applescript_string(direct->handle);
    lines.push_back("try");
    lines.push_back("send " + t + " to participant " + h + " of account (1st account whose service type = iMessage)");
    lines.push_back("on error errorMessage number errorNumber");
    // These errors are raised again instead of trying SMS; for -1743 that lets send_error report
    // denied automation. Any other iMessage error leads to the second send.
    lines.push_back(
        "if errorNumber is -1743 or errorNumber is -128 or errorNumber is -1712 then error errorMessage number "
        "errorNumber");
    lines.push_back("send " + t + " to participant " + h + " of account (1st account whose service type = SMS)");
    lines.push_back("end try");
  } else {
    std::string candidates;
    for (const auto& c : std::get<GroupTarget>(target).candidates) {
      if (!candidates.empty()) candidates += ", ";
      candidates += applescript_string(c);
    }
    lines.push_back("set matchingIDs to {}");
    lines.push_back("repeat with candidateID in {" + candidates + "}");
    // The loop variable is a reference to a list item, so "contents of" is needed to compare and
    // store the id itself.
    lines.push_back(
        "if (count of (every chat whose id is (contents of candidateID))) is 1 then set end of matchingIDs to "
        "contents of candidateID");
    lines.push_back("end repeat");
    // No match or two matches stop the script before the send, so a group text does not go to a
    // chat picked by guesswork.
    lines.push_back("if (count of matchingIDs) is not 1 then error \"Open this exact group in Messages first\"");
    lines.push_back("set targetID to item 1 of matchingIDs");
    lines.push_back("send " + t + " to chat id targetID");
  }
  lines.push_back("end tell");
  return core::join(lines, "\n");
}

std::string send_error(std::string_view error_output) {
  if (core::decode_lossy(error_output).find("-1743") != std::string::npos) return kAutomationDenied;
  return kNotAccepted;
}

core::Result<core::OrderedJson> send_message(std::string_view chat_id, std::string_view text) {
  if (core::is_blank(text) || text.size() > kMaxMessageBytes) return core::fail(kWriteMessage);
  auto db = TRY(open_db());
  const std::int64_t row = TRY(chat_row_id(chat_id));

  auto st = db.prepare("SELECT guid,chat_identifier,service_name FROM chat WHERE ROWID=?1");
  if (!st || !st->bind(1, row)) return core::fail(kThreadGone);
  auto found = st->step();
  if (!found || !*found) return core::fail(kThreadGone);
  auto guid = st->text(0);
  auto identifier = st->text(1);
  auto service = st->text(2);
  // A failed query, a missing row and an unreadable column give the same error, as no target can
  // be built from them.
  if (!guid || !identifier || !service) return core::fail(kThreadGone);
  const auto handles = TRY(participants(db, row, true));
  const SendTarget target = TRY(send_target(*guid, *identifier, *service, handles));

  // A NUL cannot travel inside an AppleScript string.
  const std::string program = send_script(target, text);
  if (program.find('\0') != std::string::npos) return core::fail(kNotAccepted);
  auto ran = settings()->applescript_runner()->run(program);
  // A failure here means that the script could not be run to its end; one that ran and reported an
  // error is handled after the switch.
  if (!ran) {
    switch (ran.error().step) {
      case platform::ScriptStep::start: return core::fail(kCannotStart);
      case platform::ScriptStep::input: return core::fail(kInputUnavailable);
      case platform::ScriptStep::write: return core::fail(kCannotPass);
      case platform::ScriptStep::wait: return core::fail(kCannotFinish);
    }
  }
  if (!ran->success()) return core::fail(send_error(ran->error_output));

  // One clock reading serves both the id and the time, so the two agree.
  const auto now = core::system_clock().now();
  core::OrderedJson from;
  from["displayName"] = "Me";
  from["isMe"] = true;
  core::OrderedJson sent;
  sent["id"] = "imsg-out-" + std::to_string(core::unix_millis(now));
  sent["chatId"] = std::string(chat_id);
  sent["source"] = "imessage";
  // Only the returned copy is redacted; the script carried the text as written.
  sent["text"] = quil_mail::redact_mail_text(text);
  sent["at"] = core::rfc3339_utc(now);
  sent["direction"] = "outbound";
  sent["from"] = std::move(from);
  sent["status"] = "sent";
  return sent;
}

}  // namespace imessage
