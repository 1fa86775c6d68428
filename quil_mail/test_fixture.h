/*
 * Runs a small HTTPS mail provider inside the test process and points the mail settings at it. A
 * request passes through handle, which applies the delay, splits the target, serves an answer
 * placed by the test or checks the token, and then hands over to the Gmail or the Graph routes.
 * Those read and change the mailboxes the test filled, under one mutex shared with the test's own
 * thread. MailTest ties the double, the test CA, the keychain and the settings to the lifetime of
 * one test; mail and accounts must be added before the code under test asks for them.
 */
#pragma once
// Shared set-up of the mail tests: an HTTPS double standing in for the Gmail API (v1) and
// Microsoft Graph (v1.0) mail resources on one loopback server with a test CA, connected
// OAuth accounts in the in-memory keychain, and mail settings pointing at the double.
//
// The double keeps a small mailbox per provider and answers the resources the connector
// uses, in their published shapes: Gmail's messages list (q, maxResults, pageToken), message
// (format full or metadata with metadataHeaders), attachment, thread, modify and send; Graph's
// folder and message lists ($filter, $top, $skip, $select, $orderby, $expand with a next
// link), message, PATCH, move and reply. Ids in paths are read form-decoded. Every request is
// recorded (target as sent, headers, body). A request without one of the accepted Bearer
// tokens gets 401. A test may answer any path its own way instead (`answer`).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "url/form.h"
#include "oauth/providers.h"
#include "oauth/store.h"
#include "platform/keychain.h"
#include "platform/testing/memory_keychain.h"
#include "quil_mail/settings.h"
#include "tests/support/env.h"
#include "tests/support/http_server.h"
#include "tests/support/test_ca.h"
#include "vault/vault.h"

namespace quil_mail::testing {

using core::Json;

// An answer a test puts in place of the double's own.
struct Answer {
  enum class Shape {
    whole,       // the body, complete
    cut,         // a longer body announced, the connection closed after `body`
    stall_body,  // the head and `body`, then silence until the double is destroyed
    stall_head,  // silence before anything, until the double is destroyed
  };
  int status = 200;
  std::string body;
  Shape shape = Shape::whole;
  std::vector<std::pair<std::string, std::string>> headers{};
};

// A Gmail payload part with text data (URL-safe base64, as Gmail sends it).
inline Json gmail_part(const std::string& mime_type, const std::string& text) {
  // The size is that of the text before encoding, not of the base64 data.
  return {{"mimeType", mime_type}, {"filename", ""}, {"body", {{"size", text.size()}, {"data", core::base64url_unpadded(text)}}}};
}

// A Gmail message in its "full" form: headers From, To, Subject, Date, Message-ID (and the
// extra ones given), a multipart/alternative payload holding `parts`.
inline Json gmail_message(const std::string& id, const std::string& thread, const std::string& subject,
                          const std::string& internal_date, std::vector<std::string> labels,
                          std::vector<Json> parts = {},
                          std::vector<std::pair<std::string, std::string>> extra_headers = {}) {
  // The Date header is the same for every message. Ordering in the messages list follows
  // internal_date instead, which must be a decimal number in a string because the list converts it
  // with stoll.
  Json headers = Json::array({
      {{"name", "From"}, {"value", "Ada <ada@example.com>"}},
      {{"name", "To"}, {"value", "me@example.com"}},
      {{"name", "Subject"}, {"value", subject}},
      {{"name", "Date"}, {"value", "Tue, 14 Nov 2023 22:13:20 +0000"}},
      {{"name", "Message-ID"}, {"value", "<" + id + "@mail.example.com>"}},
  });
  for (auto& [name, value] : extra_headers) headers.push_back({{"name", name}, {"value", value}});
  // The default text part is added only when the caller gave no parts, so a test that passes its
  // own gets exactly those.
  if (parts.empty()) parts.push_back(gmail_part("text/plain", "Body of " + id));
  return {{"id", id},
          {"threadId", thread},
          {"labelIds", labels},
          {"snippet", "Snippet of " + id},
          {"internalDate", internal_date},
          {"payload", {{"mimeType", "multipart/alternative"}, {"filename", ""}, {"headers", headers}, {"parts", parts}}}};
}

// A Graph message; `folder` is a well-known folder name ("inbox", "archive", "sentitems").
inline Json graph_message(const std::string& id, const std::string& conversation, const std::string& subject,
                          const std::string& received, const std::string& folder = "inbox") {
  // Messages start unread and unflagged. The folder name is stored as the parent folder id, and
  // folder lists compare it with the path segment, so both must be spelled alike.
  return {{"id", id},
          {"conversationId", conversation},
          {"parentFolderId", folder},
          {"subject", subject},
          {"bodyPreview", "Preview of " + id},
          {"receivedDateTime", received},
          {"isRead", false},
          {"flag", {{"flagStatus", "notFlagged"}}},
          {"from", {{"emailAddress", {{"name", "Bob"}, {"address", "bob@contoso.com"}}}}},
          {"toRecipients", Json::array({{{"emailAddress", {{"name", ""}, {"address", "me@contoso.com"}}}}})},
          {"replyTo", Json::array()},
          {"internetMessageId", "<" + id + "@contoso.com>"},
          {"body", {{"contentType", "text"}, {"content", "Body of " + id}}},
          {"attachments", Json::array()}};
}

class ProviderDouble {
 public:
  explicit ProviderDouble(const testsupport::TestCa& ca) : server_(ca) {
    // One handler takes every path for the three methods and does its own routing, because the
    // paths must be split before they are decoded. It captures this, so the double has to stay at
    // the same address while the server runs.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.raw().Get(".*", handler).Post(".*", handler).Patch(".*", handler);
  }

  // "https://localhost:PORT": the base of both APIs.
  std::string base() const {
    // The last character is dropped so that paths starting with "/" can be appended directly.
    std::string url = server_.url("");
    url.pop_back();
    return url;
  }

  void accept_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    tokens_.insert(token);
  }
  void add_gmail(Json message) {
    std::lock_guard lock(mutex_);
    gmail_.push_back(std::move(message));
  }
  void add_gmail_attachment(const std::string& message_id, const std::string& attachment_id, const std::string& data) {
    std::lock_guard lock(mutex_);
    // Data is kept raw and encoded when it is asked for; adding the same pair of ids again
    // replaces it.
    gmail_attachments_[{message_id, attachment_id}] = data;
  }
  void add_graph(Json message) {
    std::lock_guard lock(mutex_);
    graph_.push_back(std::move(message));
  }
  // Requests for this path (as decoded, without the query) get `answer` from now on.
  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mutex_);
    // A later answer for the same path replaces the earlier one, which lets one test go through
    // several cases on a single path.
    answers_[path] = std::move(a);
  }
  // Each metadata request waits this long before it is answered.
  void metadata_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    metadata_delay_ = delay;
  }
  // Every request waits this long before it is looked at.
  void delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
  }
  // Metadata requests are held until `in_flight` of them run at once or `total` have come, so
  // that a test sees the concurrency of a group without depending on timing.
  void hold_metadata(int in_flight, int total) {
    std::lock_guard lock(mutex_);
    hold_ = {in_flight, total};
  }
  int max_metadata_in_flight() const {
    std::lock_guard lock(mutex_);
    // This is a peak over the double's whole life and is never reset, so it can be read after the
    // requests have finished.
    return max_in_flight_;
  }

  std::vector<testsupport::RecordedRequest> requests() const { return server_.requests(); }
  // The requests whose decoded path starts with `prefix`.
  std::vector<testsupport::RecordedRequest> requests(const std::string& prefix) const {
    // The match is by prefix, so "/probe" would also return requests for "/probe/x".
    std::vector<testsupport::RecordedRequest> out;
    for (auto& r : server_.requests())
      if (r.path.starts_with(prefix)) out.push_back(r);
    return out;
  }
  Json gmail(const std::string& id) const {
    // The message is returned as a copy, so a test can inspect it while other requests change the
    // mailbox. An unknown id gives JSON null.
    std::lock_guard lock(mutex_);
    for (const auto& m : gmail_)
      if (m["id"] == id) return m;
    return nullptr;
  }
  Json graph(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& m : graph_)
      if (m["id"] == id) return m;
    return nullptr;
  }

 private:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  static std::string decode_segment(const std::string& text) {
    // The segment is dressed up as the value of a form field so that the form decoder can be
    // reused: "a%2Fb+c" becomes "a/b c".
    auto pairs = url::decode_form("x=" + text);
    return pairs.empty() ? std::string() : pairs[0].second;
  }
  static std::string value_of(const Pairs& pairs, const std::string& name, const std::string& fallback = "") {
    // The first match wins. A parameter that may repeat, such as metadataHeaders, has to be read
    // by going through the pairs instead.
    for (const auto& [n, v] : pairs)
      if (n == name) return v;
    return fallback;
  }
  static void send(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(core::dump_compact(body), "application/json");
  }
  static void not_found(httplib::Response& res) {
    send(res, 404, {{"error", {{"code", 404}, {"message", "Requested entity was not found."}}}});
  }

  void give(const Answer& a, httplib::Response& res) {
    using Shape = Answer::Shape;
    // Blocks this handler until the server is told to stop, so the client sees neither status nor
    // headers within its time limit.
    if (a.shape == Shape::stall_head) server_.wait_for_stop();
    res.status = a.status;
    for (const auto& [name, value] : a.headers) res.set_header(name, value);
    if (a.shape == Shape::whole || a.shape == Shape::stall_head) {
      res.set_content(a.body, "application/json");
      return;
    }
    const bool stall = a.shape == Shape::stall_body;
    // The announced length is 100 bytes more than will be sent, so a body of 1 byte is declared as
    // 101 and the client knows that it is incomplete. The body is copied into the callback because
    // httplib calls it after the handler has returned, when the answer passed in is gone.
    res.set_content_provider(a.body.size() + 100, "application/json",
                             [this, body = a.body, stall](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write(body.data(), body.size());
                               if (stall) server_.wait_for_stop();
                               // Returning false makes httplib give up on the rest and close the
                               // connection, which is what cuts the body short.
                               return false;
                             });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::chrono::milliseconds wait{0};
    {
      // The delay is copied under the lock and slept without it; sleeping with the lock held would
      // make parallel requests wait one after another.
      std::lock_guard lock(mutex_);
      wait = delay_;
    }
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    const auto q = req.target.find('?');
    // The path is split in its encoded form and each segment decoded afterwards. An id holding a
    // slash thus stays in one piece: "/v1.0/me/messages/a%2Fb" gives "v1.0", "me", "messages" and
    // "a/b".
    const std::string raw_path = req.target.substr(0, q);
    const Pairs params = q == std::string::npos ? Pairs{} : url::decode_form(req.target.substr(q + 1));
    std::vector<std::string> seg;
    // Starting at 1 skips the leading slash. The loop also runs when at equals the length, so a
    // path ending in a slash yields an empty last segment.
    for (std::size_t at = 1; at <= raw_path.size();) {
      const auto slash = std::min(raw_path.find('/', at), raw_path.size());
      seg.push_back(decode_segment(raw_path.substr(at, slash - at)));
      at = slash + 1;
    }
    std::optional<Answer> own;
    bool allowed = false;
    {
      std::lock_guard lock(mutex_);
      // The answer is copied out so that the lock is free before give runs. A stalling answer may
      // block until the server stops and would otherwise hold up every other request and the test
      // itself.
      if (auto it = answers_.find(req.path); it != answers_.end()) own = it->second;
      const std::string auth = req.get_header_value("Authorization");
      allowed = auth.starts_with("Bearer ") && tokens_.count(auth.substr(7));
    }
    // Answers placed by a test come before the token check, so they are given even to a request
    // with an unknown token.
    if (own) return give(*own, res);
    if (!allowed) return send(res, 401, {{"error", {{"code", 401}, {"message", "Invalid Credentials"}}}});

    // Gives the segments after the prefix, or nothing when the prefix does not match. With
    // "gmail", "v1", "users", "me" removed, a thread request is left as "threads" and its id.
    auto rest = [&](std::initializer_list<const char*> prefix) -> std::optional<std::vector<std::string>> {
      if (seg.size() < prefix.size()) return std::nullopt;
      std::size_t i = 0;
      for (const char* p : prefix)
        if (seg[i++] != p) return std::nullopt;
      return std::vector<std::string>(seg.begin() + static_cast<long>(prefix.size()), seg.end());
    };
    if (auto r = rest({"gmail", "v1", "users", "me"})) return gmail_route(req, *r, params, res);
    if (auto r = rest({"v1.0", "me"})) return graph_route(req, *r, params, raw_path, res);
    not_found(res);
  }

  // ---- Gmail ----

  // "in:inbox", "is:starred", "-in:sent" ... as label tests.
  static bool matches_query(const Json& m, const std::string& q) {
    static const std::map<std::string, std::string> labels = {{"inbox", "INBOX"}, {"sent", "SENT"},   {"drafts", "DRAFT"},
                                                              {"trash", "TRASH"}, {"spam", "SPAM"},   {"starred", "STARRED"},
                                                              {"unread", "UNREAD"}};
    std::size_t at = 0;
    // Terms are joined by "and": the first one that fails rejects the message. Terms outside the
    // table are skipped and so do not narrow the list.
    while (at < q.size()) {
      auto end = std::min(q.find(' ', at), q.size());
      std::string term = q.substr(at, end - at);
      at = end + 1;
      if (term.empty()) continue;
      const bool negated = term.starts_with('-');
      if (negated) term.erase(0, 1);
      const auto colon = term.find(':');
      // For a term without a colon, npos + 1 wraps to 0 and the whole term is looked up; the next
      // line then discards it. The word before the colon is not examined, so "is:inbox" means the
      // same as "in:inbox".
      auto label = labels.find(term.substr(colon + 1));
      if (colon == std::string::npos || label == labels.end()) continue;
      const auto& ids = m["labelIds"];
      const bool has = std::find(ids.begin(), ids.end(), label->second) != ids.end();
      // A plain term needs the label and a negated one needs its absence. For "-in:sent" on a sent
      // message both values are true, so the message is rejected.
      if (has == negated) return false;
    }
    return true;
  }

  void gmail_route(const httplib::Request& req, const std::vector<std::string>& r, const Pairs& params,
                   httplib::Response& res) {
    // A unique_lock, because the metadata branch has to release the mutex before it waits.
    std::unique_lock lock(mutex_);
    if (req.method == "GET" && r.size() == 1 && r[0] == "messages") {
      std::vector<Json> found;
      for (const auto& m : gmail_)
        if (matches_query(m, value_of(params, "q"))) found.push_back(m);
      // Newest first, compared as numbers because dates of different lengths would sort wrongly as
      // text. Messages with equal dates keep the order in which they were added.
      std::stable_sort(found.begin(), found.end(), [](const Json& a, const Json& b) {
        return std::stoll(a["internalDate"].get<std::string>()) > std::stoll(b["internalDate"].get<std::string>());
      });
      const std::size_t max = std::stoul(value_of(params, "maxResults", "100"));
      const std::string token = value_of(params, "pageToken");
      // A page token is "p" followed by the offset of the next page. With five messages and
      // maxResults 2, the pages start at 0, "p2" and "p4"; the last has no token, since 4 + 2 is
      // not below 5.
      const std::size_t offset = token.empty() ? 0 : std::stoul(token.substr(1));
      Json out = {{"resultSizeEstimate", found.size()}};
      // The "messages" key appears only once an entry is added, so an empty page has no such key
      // at all.
      for (std::size_t i = offset; i < found.size() && i < offset + max; ++i)
        out["messages"].push_back({{"id", found[i]["id"]}, {"threadId", found[i]["threadId"]}});
      if (offset + max < found.size()) out["nextPageToken"] = "p" + std::to_string(offset + max);
      return send(res, 200, out);
    }
    // This has to be tested before the branch for single messages, which would take "send" for a
    // message id. The mail is acknowledged with a new id but not added to the mailbox.
    if (req.method == "POST" && r.size() == 2 && r[0] == "messages" && r[1] == "send") {
      const auto body = Json::parse(req.body, nullptr, false);
      return send(res, 200, {{"id", "sent-" + std::to_string(++sent_)}, {"threadId", body.value("threadId", "")},
                             {"labelIds", {"SENT"}}});
    }
    if (r.size() >= 2 && r[0] == "messages") {
      // Points into the mailbox, so it may be used only while the lock is held.
      Json* m = nullptr;
      for (auto& candidate : gmail_)
        if (candidate["id"] == r[1]) m = &candidate;
      if (!m) return not_found(res);
      if (req.method == "GET" && r.size() == 2) {
        // Any other format, or none, gives the complete message.
        if (value_of(params, "format") != "metadata") return send(res, 200, *m);
        Json headers = Json::array();
        // Going through the message's headers on the outside keeps them in their stored order,
        // whatever order the request names them in. A request that names none gets none.
        for (const auto& h : (*m)["payload"]["headers"])
          for (const auto& [name, value] : params)
            if (name == "metadataHeaders" && ascii_lower(value) == ascii_lower(h["name"].get<std::string>()))
              headers.push_back(h);
        // Copied before the lock is released, because another thread could then add mail and move
        // the elements that m points to.
        Json meta = *m;
        meta["payload"] = {{"mimeType", (*m)["payload"]["mimeType"]}, {"headers", headers}};
        // metadata_answer locks the same mutex, which is not recursive, so keeping it here would
        // deadlock.
        lock.unlock();
        return send(res, 200, metadata_answer(std::move(meta)));
      }
      if (req.method == "GET" && r.size() == 4 && r[2] == "attachments") {
        auto data = gmail_attachments_.find({r[1], r[3]});
        if (data == gmail_attachments_.end()) return not_found(res);
        return send(res, 200, {{"size", data->second.size()}, {"data", core::base64url_unpadded(data->second)}});
      }
      if (req.method == "POST" && r.size() == 3 && r[2] == "modify") {
        const auto body = Json::parse(req.body, nullptr, false);
        auto& labels = (*m)["labelIds"];
        // Removals come before additions, so a label named in both lists ends up present. A label
        // the message already has is not added twice.
        for (const auto& l : body.value("removeLabelIds", Json::array()))
          labels.erase(std::remove(labels.begin(), labels.end(), l), labels.end());
        for (const auto& l : body.value("addLabelIds", Json::array()))
          if (std::find(labels.begin(), labels.end(), l) == labels.end()) labels.push_back(l);
        return send(res, 200, {{"id", (*m)["id"]}, {"threadId", (*m)["threadId"]}, {"labelIds", labels}});
      }
    }
    if (req.method == "GET" && r.size() == 2 && r[0] == "threads") {
      Json thread = {{"id", r[1]}, {"historyId", "1"}, {"messages", Json::array()}};
      for (const auto& m : gmail_)
        if (m["threadId"] == r[1]) thread["messages"].push_back(m);
      // A thread exists only through its messages, so an id that none of them carries gives 404.
      if (thread["messages"].empty()) return not_found(res);
      return send(res, 200, thread);
    }
    not_found(res);
  }

  // Counts the request in flight while it waits as told.
  Json metadata_answer(Json meta) {
    std::unique_lock lock(mutex_);
    ++in_flight_;
    ++metadata_started_;
    // The peak is updated before any waiting, so requests that overlap are counted together even
    // if they are released at different moments.
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    changed_.notify_all();
    // The wait ends after ten seconds at the latest, so code that never reaches the expected
    // concurrency gives a wrong count and not a hanging test.
    if (hold_)
      changed_.wait_for(lock, std::chrono::seconds(10), [&] {
        // The test uses the peak and not the current count, so the gate stays open once reached.
        // With a hold of 4 and 10, three requests wait, the fourth releases them and later ones
        // pass straight through. The total frees a group that never gets that many at once.
        return max_in_flight_ >= hold_->first || metadata_started_ >= hold_->second;
      });
    const auto delay = metadata_delay_;
    // The sleep happens without the lock so that other requests can enter and be counted
    // meanwhile.
    lock.unlock();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    lock.lock();
    --in_flight_;
    return meta;
  }

  static std::string ascii_lower(std::string s) {
    for (auto& c : s)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
  }

  // ---- Graph ----

  // $expand=attachments(...) keeps name and size of each attachment; without it there are none.
  static Json graph_view(const Json& m, const Pairs& params) {
    Json out = m;
    const bool expand = value_of(params, "$expand").starts_with("attachments");
    if (expand) {
      Json attachments = Json::array();
      for (const auto& a : m["attachments"]) {
        // Only the type, name and size are copied, so an attachment's other fields, such as its
        // content, do not show up in a view.
        Json kept = {{"@odata.type", "#microsoft.graph.fileAttachment"}};
        for (const char* key : {"name", "size"})
          if (a.contains(key)) kept[key] = a[key];
        attachments.push_back(kept);
      }
      out["attachments"] = attachments;
    } else {
      // Removed before $select is applied, so naming attachments there without $expand brings
      // nothing back.
      out.erase("attachments");
    }
    const std::string select = value_of(params, "$select");
    if (!select.empty()) {
      Json picked = {{"@odata.etag", "W/\"1\""}};
      std::size_t at = 0;
      while (at <= select.size()) {
        const auto comma = std::min(select.find(',', at), select.size());
        const std::string key = select.substr(at, comma - at);
        // A selected name that the message lacks is left out without an error.
        if (out.contains(key)) picked[key] = out[key];
        at = comma + 1;
      }
      // Expanded attachments are kept even when $select does not name them.
      if (expand) picked["attachments"] = out["attachments"];
      out = picked;
    }
    return out;
  }

  // The conversation id of "conversationId eq '...'" with '' read as one quote.
  static std::optional<std::string> conversation_filter(const std::string& filter) {
    // The filter has to begin with this condition. Whatever follows the closing quote is ignored
    // here, so further conditions can be joined on after it. Without the condition or without a
    // closing quote the result is empty, and the caller then does not filter by conversation.
    const std::string start = "conversationId eq '";
    if (!filter.starts_with(start)) return std::nullopt;
    std::string id;
    for (std::size_t i = start.size(); i < filter.size(); ++i) {
      if (filter[i] == '\'') {
        // Two quotes in a row stand for one and do not end the id: "conversationId eq 'a''b'"
        // gives a'b.
        if (i + 1 < filter.size() && filter[i + 1] == '\'') {
          id += '\'';
          ++i;
          continue;
        }
        return id;
      }
      id += filter[i];
    }
    return std::nullopt;
  }

  void graph_route(const httplib::Request& req, const std::vector<std::string>& r, const Pairs& params,
                   const std::string& raw_path, httplib::Response& res) {
    // Held for the whole request, which works because nothing called below locks this mutex again.
    std::lock_guard lock(mutex_);
    const bool folder_list = r.size() == 3 && r[0] == "mailFolders" && r[2] == "messages";
    if (req.method == "GET" && (folder_list || (r.size() == 1 && r[0] == "messages"))) {
      const std::string filter = value_of(params, "$filter");
      const auto conversation = conversation_filter(filter);
      std::vector<Json> found;
      // The folder test comes first in its condition because r[1] exists only in a folder list;
      // the plain "messages" path has a single segment.
      for (const auto& m : graph_)
        if ((!folder_list || m["parentFolderId"] == r[1]) &&
            (!conversation || m["conversationId"] == *conversation) &&
            (filter.find("flag/flagStatus eq 'flagged'") == std::string::npos ||
             m["flag"]["flagStatus"] == "flagged"))
          found.push_back(m);
      // The times are compared as text, which gives the right order only while all of them share
      // one format and time zone. Without this exact $orderby the messages stay in the order they
      // were added.
      if (value_of(params, "$orderby") == "receivedDateTime desc")
        std::stable_sort(found.begin(), found.end(),
                         [](const Json& a, const Json& b) { return a["receivedDateTime"] > b["receivedDateTime"]; });
      const std::size_t top = std::stoul(value_of(params, "$top", "10"));
      const std::size_t skip = std::stoul(value_of(params, "$skip", "0"));
      Json out = {{"@odata.context", base() + "/v1.0/$metadata#users('me')/messages"}, {"value", Json::array()}};
      for (std::size_t i = skip; i < found.size() && i < skip + top; ++i) out["value"].push_back(graph_view(found[i], params));
      // With 25 matches and $top 10, the links lead to $skip 10 and then 20; the third page has
      // none, since 20 + 10 is not below 25.
      if (skip + top < found.size()) {
        // The link repeats the request's other parameters so that filter, order and selection hold
        // on every page. The old $skip is dropped because value_of reads the first one it finds,
        // and the next request would otherwise get the same page again.
        Pairs next;
        for (const auto& p : params)
          if (p.first != "$skip") next.push_back(p);
        next.emplace_back("$skip", std::to_string(skip + top));
        // The path goes back in its encoded form, so ids with escaped characters survive the round
        // trip.
        out["@odata.nextLink"] = base() + raw_path + "?" + url::encode_form(next);
      }
      return send(res, 200, out);
    }
    if (r.size() >= 2 && r[0] == "messages") {
      Json* m = nullptr;
      for (auto& candidate : graph_)
        if (candidate["id"] == r[1]) m = &candidate;
      if (!m) return send(res, 404, {{"error", {{"code", "ErrorItemNotFound"}, {"message", "Not found."}}}});
      if (req.method == "GET" && r.size() == 2) return send(res, 200, graph_view(*m, params));
      if (req.method == "PATCH" && r.size() == 2) {
        // A merge patch changes only the fields named, also inside objects, and a null removes a
        // field. The change is made to the stored message, so later lists and the test see it.
        m->merge_patch(Json::parse(req.body, nullptr, false));
        // With no parameters the view holds every field except the attachments.
        return send(res, 200, graph_view(*m, {}));
      }
      // The message keeps its id and only its folder changes, so it leaves one folder list and
      // appears in the other.
      if (req.method == "POST" && r.size() == 3 && r[2] == "move") {
        (*m)["parentFolderId"] = Json::parse(req.body, nullptr, false).value("destinationId", "");
        return send(res, 201, graph_view(*m, {}));
      }
      // A reply is accepted with 202 and no body. Nothing is stored, so a test has to look at the
      // recorded requests to see what was sent.
      if (req.method == "POST" && r.size() == 3 && r[2] == "reply") {
        res.status = 202;
        return;
      }
    }
    send(res, 400, {{"error", {{"code", "BadRequest"}, {"message", "Unsupported request."}}}});
  }

  testsupport::HttpServer server_;
  // Guards the fields below, which both server threads and the test's thread use. It is mutable so
  // that const readers can lock it.
  mutable std::mutex mutex_;
  // Signalled when a metadata request starts, to wake those held back by hold_.
  std::condition_variable changed_;
  std::set<std::string> tokens_;
  std::vector<Json> gmail_;
  std::map<std::pair<std::string, std::string>, std::string> gmail_attachments_;
  std::vector<Json> graph_;
  std::map<std::string, Answer> answers_;
  std::chrono::milliseconds metadata_delay_{0};
  std::chrono::milliseconds delay_{0};
  std::optional<std::pair<int, int>> hold_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  // Counts the metadata requests begun so far and, unlike in_flight_, never goes down; it is
  // compared with the total of a hold.
  int metadata_started_ = 0;
  int sent_ = 0;
};

// Stores a connected account whose token stays fresh for the test, in the keychain in force,
// and lets the double accept its token. Scopes default to everything the sign-in asks for.
inline bool connect_account(ProviderDouble& provider, std::string_view provider_name, const std::string& email,
                            const std::string& token, std::optional<std::string> scopes = std::nullopt) {
  oauth::OAuthTokenBundle bundle;
  bundle.access = token;
  bundle.provider = std::string(provider_name);
  // Any name other than kGoogle gets the Microsoft scopes. Passing scopes lets a test connect an
  // account that lacks a permission.
  bundle.scope = scopes.value_or(provider_name == oauth::kGoogle ? std::string(oauth::kGoogleScopes)
                                                                 : std::string(oauth::kMicrosoftScopes));
  bundle.refresh = "rt-" + token;
  bundle.expires_at = 4'000'000'000;
  // The double accepts the token whether or not storing the account succeeds; the return value
  // reports only the storing.
  provider.accept_token(token);
  return oauth::persist_bundle(bundle, "client-" + std::string(provider_name), email).has_value();
}

// Mail settings that send both providers to the double and trust only the test CA.
inline Settings double_settings(const ProviderDouble& provider, const testsupport::TestCa& ca) {
  Settings s;
  s.gmail_base = provider.base();
  s.graph_base = provider.base();
  s.ca_file = ca.ca_cert_path().string();
  // Shorter than the default of thirty seconds, so a test with an answer that never comes ends
  // sooner.
  s.timeout = std::chrono::seconds(10);
  return s;
}

inline constexpr const char* kGoogleAccount = "ada@example.com";
inline constexpr const char* kMicrosoftAccount = "bob@contoso.com";
inline constexpr const char* kGoogleToken = "at-google-ada";
inline constexpr const char* kMicrosoftToken = "at-ms-bob";

// Each test in its own environment, with the double, the in-memory keychain and settings
// pointing at the double. Accounts are added by the test.
class MailTest : public testsupport::IsolatedTest {
 protected:
  // By now the members are built, so the double is already listening and its address can go into
  // the settings.
  MailTest() {
    vault::set_keychain(keychain);
    set_settings(double_settings(provider, ca));
  }
  // The body runs before the members are destroyed, so neither the process-wide settings nor the
  // keychain slot still refers to this test's objects when they go.
  ~MailTest() override {
    set_settings(Settings{});
    vault::set_keychain(nullptr);
  }

  void connect(std::string_view provider_name, const std::string& email, const std::string& token,
               std::optional<std::string> scopes = std::nullopt) {
    // A failed assertion here leaves only this helper; the test body carries on with the failure
    // recorded.
    ASSERT_TRUE(connect_account(provider, provider_name, email, token, std::move(scopes)));
  }
  void connect_google(std::optional<std::string> scopes = std::nullopt) {
    connect(oauth::kGoogle, kGoogleAccount, kGoogleToken, std::move(scopes));
  }
  void connect_microsoft(std::optional<std::string> scopes = std::nullopt) {
    connect(oauth::kMicrosoft, kMicrosoftAccount, kMicrosoftToken, std::move(scopes));
  }

  // The same settings with another request time limit.
  void set_timeout(std::chrono::milliseconds timeout) {
    // Starts from a copy of the settings in force, so the double's address and CA are kept. Code
    // already holding a snapshot goes on with the old limit.
    Settings s = *settings();
    s.timeout = timeout;
    set_settings(std::move(s));
  }

  // Members are built in the order written: the CA needs the environment of the base class and the
  // double needs the CA, so ca has to stay above provider.
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  testsupport::TestCa ca{env.root() / "ca"};
  ProviderDouble provider{ca};
};

}  // namespace quil_mail::testing
