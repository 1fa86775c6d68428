/*
 * Reads one page of mail from Gmail or Microsoft Graph into MailMessage records. page() checks the
 * scope, gets a token, looks up the folder and hands over to the provider's own page function.
 * Gmail's list answer leads to one more request per message, run on groups of threads, while a
 * Graph answer already holds the messages. Both sides read the JSON through string() and
 * core::member, so a malformed member gives an empty value instead of a failure.
 */
#include "quil_mail/pages.h"

#include <chrono>
#include <cstdint>
#include <thread>

#include "core/text.h"
#include "core/time.h"
#include "oauth/store.h"
#include "oauth/tokens.h"
#include "quil_mail/html.h"
#include "quil_mail/request.h"

namespace quil_mail {
namespace {

using core::member;

struct Folder {
  std::string_view name;
  std::string_view gmail_query;
  std::string_view graph_path;
};

// Flagged mail has no folder path at Graph: it reads from all messages and graph_page adds a
// filter. Gmail's archive is what remains once inbox, sent, drafts, trash and spam are excluded.
constexpr Folder kFolders[] = {
    {"inbox", "in:inbox", "/v1.0/me/mailFolders/inbox/messages"},
    {"flagged", "is:starred", "/v1.0/me/messages"},
    {"archive", "-in:inbox -in:sent -in:drafts -in:trash -in:spam", "/v1.0/me/mailFolders/archive/messages"},
    {"sent", "in:sent", "/v1.0/me/mailFolders/sentitems/messages"},
};

// Asks for the four headers that gmail_message looks up; one not named here would read as empty
// there.
constexpr std::string_view kMetadataQuery =
    "?format=metadata&metadataHeaders=From&metadataHeaders=To&metadataHeaders=Subject&metadataHeaders=Date";
constexpr std::string_view kGraphSelect = "id,conversationId,from,toRecipients,subject,bodyPreview,receivedDateTime,isRead,flag";
// Graph expects the property in $orderby to come first in $filter as well, so a date bound that
// lets ordinary mail through stands before the flag test.
constexpr std::string_view kFlaggedFilter = "receivedDateTime ge 1900-01-01T00:00:00Z and flag/flagStatus eq 'flagged'";

const Folder* find_folder(std::string_view name) {
  for (const auto& f : kFolders)
    if (f.name == name) return &f;
  return nullptr;
}

// internalDate (milliseconds since 1970) as RFC 3339, when it lies within the time points
// we can hold.
std::optional<std::string> internal_date(const core::Json& message) {
  const auto& value = member(message, "internalDate");
  // Gmail writes this 64-bit number as a JSON string; a JSON number is turned down and
  // gmail_message falls back to the Date header.
  if (!value.is_string()) return std::nullopt;
  const auto ms = core::parse_int64(value.get_ref<const std::string&>());
  if (!ms) return std::nullopt;
  const auto instant = core::time_from_millis(*ms);
  if (!instant) return std::nullopt;
  return core::rfc3339_utc(*instant);
}

bool has_label(const core::Json& message, std::string_view label) {
  const auto& labels = member(message, "labelIds");
  if (!labels.is_array()) return false;
  for (const auto& l : labels)
    if (l.is_string() && l.get_ref<const std::string&>() == label) return true;
  return false;
}

core::Result<core::Json> fetch_metadata(const core::Json& entry, const std::string& token) {
  return request("GET", gmail_url("/gmail/v1/users/me/messages/" + segment(string(entry, "id")) + std::string(kMetadataQuery)),
                 token);
}

// The metadata of every listed message, kMetadataThreads at a time; the first failure of a
// group, in list order, is the page's. A thread that cannot be started throws out of here
// (after the group's started threads are joined).
core::Result<std::vector<MailMessage>> gmail_metadata(const core::Json& entries, const std::string& token,
                                                      std::string_view account) {
  std::vector<MailMessage> out;
  const std::size_t count = entries.size();
  for (std::size_t first = 0; first < count; first += kMetadataThreads) {
    const std::size_t n = std::min(kMetadataThreads, count - first);
    // Each thread writes only its own slot, so no lock is needed. An outer optional left empty
    // means the fetch threw; a filled one holds the answer or its error.
    std::vector<std::optional<core::Result<core::Json>>> results(n);
    {
      // The jthreads join at the end of this block, before results is read and while it is still
      // alive.
      std::vector<std::jthread> threads;
      threads.reserve(n);
      for (std::size_t i = 0; i < n; ++i)
        threads.emplace_back([&results, &entries, &token, i, at = first + i] {
          try {
            results[i] = fetch_metadata(entries[at], token);
          } catch (...) {
            // An exception that left the thread function would end the process, so it becomes an
            // empty slot, reported below as kRequestInterrupted.
            results[i].reset();
          }
        });
    }
    // Errors are looked for in the whole group before a message is built, and returning here keeps
    // later groups from starting.
    for (auto& r : results) {
      if (!r) return core::fail(kRequestInterrupted);
      if (!*r) return core::fail(r->error());
    }
    for (auto& r : results) out.push_back(gmail_message(**r, account));
  }
  return out;
}

core::Result<Page> gmail_page(const Folder& folder, std::string_view account, const std::string& token,
                              const std::optional<std::string>& cursor) {
  std::vector<std::pair<std::string, std::string>> pairs = {{"maxResults", "30"},
                                                            {"q", std::string(folder.gmail_query)}};
  if (cursor) pairs.emplace_back("pageToken", *cursor);
  const auto answer = TRY(request("GET", gmail_url("/gmail/v1/users/me/messages" + query(pairs)), token));
  Page out;
  const auto& entries = member(answer, "messages");
  if (entries.is_array() && !entries.empty()) out.messages = TRY(gmail_metadata(entries, token, account));
  out.next = string(answer, "nextPageToken");
  return out;
}

core::Result<Page> graph_page(const Folder& folder, std::string_view account, const std::string& token,
                              const std::optional<std::string>& cursor) {
  std::string address;
  if (cursor) {
    // The cursor comes from the caller and the request carries the token, so the link is checked
    // before use. It already holds its query, so folder and page size are not added again.
    address = TRY(graph_link(*cursor, kInvalidPage, kInvalidPageOrigin));
  } else {
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"$top", "30"}, {"$select", std::string(kGraphSelect)}, {"$orderby", "receivedDateTime desc"}};
    if (folder.name == "flagged") pairs.emplace_back("$filter", std::string(kFlaggedFilter));
    address = graph_url(std::string(folder.graph_path) + query(pairs));
  }
  const auto answer = TRY(request("GET", address, token));
  Page out;
  const auto& values = member(answer, "value");
  if (values.is_array())
    for (const auto& v : values) out.messages.push_back(graph_message(v, account));
  out.next = string(answer, "@odata.nextLink");
  return out;
}

}  // namespace

std::string string(const core::Json& value, std::string_view name) {
  const auto& m = member(value, name);
  return m.is_string() ? m.get<std::string>() : std::string();
}

std::string header(const core::Json& message, std::string_view name) {
  const auto& headers = member(member(message, "payload"), "headers");
  if (!headers.is_array()) return "";
  for (const auto& h : headers) {
    const auto& n = member(h, "name");
    // The first matching name decides, so a value that is no string gives the empty text even when
    // a later header would match.
    if (n.is_string() && core::ascii_iequals(n.get_ref<const std::string&>(), name)) return string(h, "value");
  }
  return "";
}

std::string graph_address(const core::Json& recipient) {
  const auto& address = member(recipient, "emailAddress");
  const std::string name = string(address, "name");
  const std::string email = string(address, "address");
  return name.empty() ? email : name + " <" + email + ">";
}

MailMessage gmail_message(const core::Json& message, std::string_view account) {
  MailMessage m;
  m.id = string(message, "id");
  m.thread_id = string(message, "threadId");
  m.provider = kGoogle;
  m.account = account;
  m.from = header(message, "From");
  m.to = header(message, "To");
  m.subject = header(message, "Subject");
  // The snippet arrives with HTML character references, whereas Graph's bodyPreview is taken as it
  // is.
  m.preview = decode_entities(string(message, "snippet"));
  // The Date header is passed on as it was received, so m.date is not sure to be RFC 3339.
  m.date = internal_date(message).value_or(header(message, "Date"));
  m.unread = has_label(message, "UNREAD");
  m.flagged = has_label(message, "STARRED");
  return m;
}

MailMessage graph_message(const core::Json& message, std::string_view account) {
  MailMessage m;
  m.id = string(message, "id");
  m.thread_id = string(message, "conversationId");
  m.provider = kMicrosoft;
  m.account = account;
  m.from = graph_address(member(message, "from"));
  const auto& to = member(message, "toRecipients");
  if (to.is_array()) {
    for (std::size_t i = 0; i < to.size(); ++i) {
      // A malformed recipient keeps its place as empty text, giving for example "A, , B".
      if (i > 0) m.to += ", ";
      m.to += graph_address(to[i]);
    }
  }
  m.subject = string(message, "subject");
  m.preview = string(message, "bodyPreview");
  m.date = string(message, "receivedDateTime");
  const auto& is_read = member(message, "isRead");
  // A message counts as unread only on an explicit false; a missing or non-boolean isRead counts
  // as read.
  m.unread = is_read.is_boolean() && !is_read.get<bool>();
  m.flagged = string(member(message, "flag"), "flagStatus") == "flagged";
  return m;
}

core::Result<Page> page(std::string_view provider, std::string_view account, std::string_view folder,
                        const std::optional<std::string>& cursor) {
  TRY(oauth::require_scopes(provider, account, "mail"));
  const std::string token = TRY(oauth::access_token(provider, account));
  const Folder* f = find_folder(folder);
  if (!f) return core::fail(kUnknownFolder);
  if (provider == kGoogle) return gmail_page(*f, account, token, cursor);
  return graph_page(*f, account, token, cursor);
}

}  // namespace quil_mail
