/*
 * Turns a provider and message id into mail text, for Gmail and Graph alike. read_thread checks
 * the scope, gets a token and opens the one message through read_one, whose thread_id then drives
 * gmail_thread or graph_conversation. Gmail messages need two steps in a fixed order:
 * hydrate_gmail_text writes missing text into the JSON, then gmail_body reads it out, and both
 * measure the nesting before they recurse. Graph messages go straight to graph_body. Errors travel
 * up through TRY, so one failed request or unreadable message fails the whole read instead of
 * giving a partial conversation.
 */
#include "quil_mail/threads.h"

#include <algorithm>

#include "core/base64.h"
#include "core/text.h"
#include "oauth/store.h"
#include "oauth/tokens.h"
#include "quil_mail/html.h"
#include "quil_mail/pages.h"
#include "quil_mail/request.h"

namespace quil_mail {
namespace {

using core::member;

constexpr std::string_view kExpandAttachments = "attachments($select=name,size)";

// Anything but a non-negative integer counts as 0, so a missing size, 1.5 and -3 all become 0
// while 4 stays 4.
core::Json whole_size(const core::Json& size) {
  if (size.is_number_unsigned()) return size;
  if (size.is_number_integer() && size.get<std::int64_t>() >= 0) return size;
  return 0;
}

// Gmail's body data: URL-safe base64 whose padding may be present; what does not decode is
// no text at all.
std::string decode_part_data(std::string_view data) {
  while (data.ends_with('=')) data.remove_suffix(1);
  auto bytes = core::base64url_decode(data);
  return bytes ? core::decode_lossy(*bytes) : std::string();
}

// A quote inside an OData string literal is written twice: c'q becomes c''q. Left single, it would
// end the literal early and change the filter.
std::string doubled_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// Whether a part and its sub-parts nest no deeper than kMaxMimeDepth below it. Iterative, so
// it can look at any answer.
bool shallow_enough(const core::Json& part) {
  // The stack holds pointers into the caller's tree, which stays unmodified while they are in use.
  std::vector<std::pair<const core::Json*, int>> pending{{&part, 0}};
  while (!pending.empty()) {
    const auto [at, depth] = pending.back();
    pending.pop_back();
    if (!at->is_object()) continue;
    const auto parts = at->find("parts");
    if (parts == at->end() || !parts->is_array()) continue;
    // The part passed in is depth 0. A part at depth 32 may carry an empty "parts" array, but a
    // single entry would be depth 33 and fails the check.
    if (depth == kMaxMimeDepth && !parts->empty()) return false;
    for (const auto& p : *parts) pending.emplace_back(&p, depth + 1);
  }
  return true;
}

void walk_parts(const core::Json& part, std::vector<std::string>& plain, std::vector<std::string>& html,
                std::vector<Attachment>& attachments);

core::Status hydrate_parts(core::Json& part, std::string_view message_id, const std::string& token);

// An answer without a "messages" array yields an empty vector, not an error; read_thread then
// falls back to the opened message.
core::Result<std::vector<MailBody>> gmail_thread(const MailBody& opened, std::string_view account,
                                                 const std::string& token) {
  auto answer = TRY(request(
      "GET", gmail_url("/gmail/v1/users/me/threads/" + segment(opened.message.thread_id) + "?format=full"), token));
  std::vector<MailBody> bodies;
  if (!answer.is_object()) return bodies;
  auto it = answer.find("messages");
  if (it == answer.end() || !it->is_array()) return bodies;
  for (auto& message : *it) {
    const std::string id = string(message, "id");
    // Must come before gmail_body, which takes the message as const, fetches nothing and would
    // leave out text that Gmail keeps elsewhere.
    if (message.is_object())
      if (auto payload = message.find("payload"); payload != message.end()) TRY(hydrate_gmail_text(*payload, id, token));
    bodies.push_back(TRY(gmail_body(message, account)));
  }
  return bodies;
}

core::Result<std::vector<MailBody>> graph_conversation(const MailBody& opened, std::string_view account,
                                                       const std::string& token) {
  const std::string filter = "conversationId eq '" + doubled_quotes(opened.message.thread_id) + "'";
  std::string address = graph_url(
      "/v1.0/me/messages" + query({{"$filter", filter}, {"$top", "100"}, {"$expand", std::string(kExpandAttachments)}}));
  std::vector<MailBody> bodies;
  // The limit is tested only once a further link is present: a conversation ending on page 100
  // succeeds, and one that links to a page 101 fails without requesting it.
  for (int pages = 1;; ++pages) {
    const auto answer = TRY(request("GET", address, token));
    const auto& values = member(answer, "value");
    if (values.is_array())
      for (const auto& v : values) bodies.push_back(graph_body(v, account));
    const std::string next = string(answer, "@odata.nextLink");
    if (next.empty()) break;
    if (pages == kMaxConversationPages) return core::fail(kInvalidConversationPage);
    // The next request carries the token, so the link from the answer has to pass graph_link
    // before it becomes the address.
    address = TRY(graph_link(next, kInvalidConversationPage, kInvalidConversationOrigin));
  }
  // Sorting waits for the last page because the query asks for no order. Equal dates keep the
  // order in which they arrived.
  std::stable_sort(bodies.begin(), bodies.end(),
                   [](const MailBody& a, const MailBody& b) { return a.message.date < b.message.date; });
  return bodies;
}

}  // namespace

core::Result<std::string> clean_header(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; without it the view would end before
  // that character.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return core::fail(kInvalidHeader);
  return std::string(value);
}

namespace {

// Recursive, so callers go through mime_parts, which bounds the depth. A part with a filename is
// recorded as an attachment and ends that branch, even when it is text.
void walk_parts(const core::Json& part, std::vector<std::string>& plain, std::vector<std::string>& html,
                std::vector<Attachment>& attachments) {
  const std::string filename = string(part, "filename");
  if (!filename.empty()) {
    attachments.push_back({filename, whole_size(member(member(part, "body"), "size"))});
    return;
  }
  const auto& data = member(member(part, "body"), "data");
  if (data.is_string()) {
    // Undecodable data still pushes an empty string, so a broken plain part counts as present and
    // keeps gmail_body from using the HTML.
    std::string text = decode_part_data(data.get_ref<const std::string&>());
    const auto& type = member(part, "mimeType");
    if (type == "text/html")
      html.push_back(html_text(text));
    else if (type == "text/plain")
      plain.push_back(std::move(text));
  }
  // Sub-parts are visited whether or not this part had data of its own, which keeps texts in
  // document order.
  const auto& parts = member(part, "parts");
  if (parts.is_array())
    for (const auto& p : parts) walk_parts(p, plain, html, attachments);
}

core::Status hydrate_parts(core::Json& part, std::string_view message_id, const std::string& token) {
  if (!part.is_object()) return {};
  if (string(part, "filename").empty()) {
    const auto& type = member(part, "mimeType");
    const auto& body = member(part, "body");
    const auto& attachment_id = member(body, "attachmentId");
    // Fetches only for unnamed text parts without inline data; named ones are attachments whose
    // content is never read.
    if ((type == "text/html" || type == "text/plain") && !member(body, "data").is_string() &&
        attachment_id.is_string()) {
      const auto answer = TRY(request("GET",
                                      gmail_url("/gmail/v1/users/me/messages/" + segment(message_id) + "/attachments/" +
                                                segment(attachment_id.get_ref<const std::string&>())),
                                      token));
      // A string attachmentId means "body" is an object, so indexing it is valid. An answer
      // without string data leaves a value that walk_parts ignores.
      part["body"]["data"] = member(answer, "data");
    }
  }
  if (auto parts = part.find("parts"); parts != part.end() && parts->is_array())
    for (auto& p : *parts) TRY(hydrate_parts(p, message_id, token));
  return {};
}

}  // namespace

core::Status mime_parts(const core::Json& part, std::vector<std::string>& plain, std::vector<std::string>& html,
                        std::vector<Attachment>& attachments) {
  if (!shallow_enough(part)) return core::fail(kUnreadable);
  walk_parts(part, plain, html, attachments);
  return {};
}

core::Status hydrate_gmail_text(core::Json& part, std::string_view message_id, const std::string& token) {
  if (!shallow_enough(part)) return core::fail(kUnreadable);
  return hydrate_parts(part, message_id, token);
}

core::Result<MailBody> gmail_body(const core::Json& message, std::string_view account) {
  std::vector<std::string> plain, html;
  MailBody b;
  TRY(mime_parts(member(message, "payload"), plain, html, b.attachments));
  b.message = gmail_message(message, account);
  // The choice depends on whether a plain part was found, not on its text. Several parts are
  // joined by a blank line: "one" and "two" give "one\n\ntwo".
  b.body = core::join(plain.empty() ? html : plain, "\n\n");
  b.reply_to = header(message, "Reply-To");
  // An empty Reply-To is treated like a missing one.
  if (b.reply_to.empty()) b.reply_to = header(message, "From");
  b.message_id = header(message, "Message-ID");
  b.references = header(message, "References");
  return b;
}

MailBody graph_body(const core::Json& message, std::string_view account) {
  MailBody b;
  b.message = graph_message(message, account);
  const std::string content = string(member(message, "body"), "content");
  const bool is_html = core::ascii_iequals(string(member(message, "body"), "contentType"), "html");
  b.body = is_html ? html_text(content) : content;
  const auto& reply_to = member(message, "replyTo");
  // Only the first replyTo entry is used; an empty array falls back to the sender.
  b.reply_to = reply_to.is_array() && !reply_to.empty() ? graph_address(reply_to[0])
                                                        : graph_address(member(message, "from"));
  b.message_id = string(message, "internetMessageId");
  // Entries are kept even when malformed, with null for a missing name or size, unlike the Gmail
  // path where whole_size gives 0.
  const auto& attachments = member(message, "attachments");
  if (attachments.is_array())
    for (const auto& a : attachments) b.attachments.push_back({member(a, "name"), member(a, "size")});
  return b;
}

core::Result<MailBody> read_one(std::string_view provider, std::string_view account, std::string_view id,
                                const std::string& token) {
  if (provider == kGoogle) {
    auto answer = TRY(request("GET", gmail_url("/gmail/v1/users/me/messages/" + segment(id) + "?format=full"), token));
    // Indexing a JSON array or string by key would throw, so an answer or payload of the wrong
    // type is replaced by an empty object and gives an empty message.
    if (!answer.is_object()) answer = core::Json::object();
    auto& payload = answer["payload"];
    if (!payload.is_object()) payload = core::Json::object();
    TRY(hydrate_gmail_text(payload, id, token));
    return gmail_body(answer, account);
  }
  if (provider == kMicrosoft) {
    const auto answer = TRY(request(
        "GET", graph_url("/v1.0/me/messages/" + segment(id) + "?$expand=" + std::string(kExpandAttachments)), token));
    return graph_body(answer, account);
  }
  return core::fail(kUnsupportedProvider);
}

core::Result<std::vector<MailBody>> read_thread(std::string_view provider, std::string_view account,
                                                std::string_view id) {
  // Comes before the token and any mail request, so an account lacking the grant fails without
  // contacting the mail API.
  TRY(oauth::require_scopes(provider, account, "mail"));
  const std::string token = TRY(oauth::access_token(provider, account));
  auto opened = TRY(read_one(provider, account, id, token));
  // read_one has refused every other provider by now, so not Google means Microsoft here.
  auto bodies = TRY(provider == kGoogle ? gmail_thread(opened, account, token)
                                        : graph_conversation(opened, account, token));
  if (bodies.empty()) bodies.push_back(std::move(opened));
  return bodies;
}

}  // namespace quil_mail
