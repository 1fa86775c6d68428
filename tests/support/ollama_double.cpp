/*
 * Answers a small part of the Ollama HTTP API from state that the test sets. Each GET or POST runs
 * through handle, which looks for an override of the path first and falls back to the built-in
 * routes. Setters and handlers run on different threads and share the state under mutex_; tags and
 * chat copy what they need and let go of the lock before they call back or send. A stalled request
 * waits on released_ until its path is released or the double is destroyed.
 */
#include "tests/support/ollama_double.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace testsupport {
namespace {

using core::Json;

// Parses without exceptions: a malformed body, or one whose "model" is absent or no string, gives
// an empty name, so the route still answers.
std::string model_of(const httplib::Request& req) {
  const Json body = Json::parse(req.body, nullptr, false);
  return body.is_object() && body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>()
                                                                                   : std::string();
}

Json model_entry(const OllamaModel& m) {
  Json entry = {{"name", m.name},
                {"model", m.name},
                {"modified_at", "2025-01-01T00:00:00Z"},
                {"size", 4'920'000'000},
                {"digest", "sha256:0000"},
                {"details",
                 {{"parent_model", ""},
                  {"format", m.format},
                  {"family", m.family},
                  {"families", {m.family}},
                  {"parameter_size", "8.0B"},
                  {"quantization_level", "Q4_K_M"}}}};
  // The remote keys are left out entirely when unset, rather than sent as null, so a local model's
  // entry has no trace of them.
  if (m.remote_host) entry["remote_host"] = *m.remote_host;
  if (m.remote_model) entry["remote_model"] = *m.remote_model;
  return entry;
}

}  // namespace

OllamaDouble::OllamaDouble() { install(); }

OllamaDouble::OllamaDouble(int port, std::size_t threads) : server_(port, threads) { install(); }

OllamaDouble::~OllamaDouble() {
  {
    // Set under the mutex so that a stalled handler cannot check its condition just before the
    // change and then sleep through the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();  // before the server joins its handlers
}

std::string OllamaDouble::base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

void OllamaDouble::install() {
  // One catch-all handler for both methods keeps the routing in handle, where overrides can apply
  // to any path, known or not.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.raw().Get(".*", handler).Post(".*", handler);
}

void OllamaDouble::handle(const httplib::Request& req, httplib::Response& res) {
  std::optional<Override> override;
  {
    std::lock_guard lock(mutex_);
    // Searches backwards so the newest entry wins: after answer(p, 500, ...) and answer(p, 200,
    // ...), p gives 200. The entry is copied because the list may change once the lock is
    // released.
    for (auto it = overrides_.rbegin(); it != overrides_.rend() && !override; ++it)
      if (it->first == req.path) override = it->second;
  }
  if (override && override->stall) {
    std::unique_lock lock(mutex_);
    ++stalled_;
    // Waits for the path's stall entries to disappear, so releasing another path wakes this thread
    // but it goes back to sleep. An answer() added later for the same path serves new requests,
    // while those already held still wait for release().
    released_.wait(lock, [&] {
      return stopping_ || std::none_of(overrides_.begin(), overrides_.end(),
                                       [&](const auto& o) { return o.first == req.path && o.second.stall; });
    });
    --stalled_;
    if (!stopping_) {
      // handle locks mutex_ again, and the mutex is not recursive, so it must be unlocked before
      // the call. The second pass may find an older or newer answer() for the path, or reach the
      // built-in routes.
      lock.unlock();
      return handle(req, res);  // released: answered as though it had never stalled
    }
  }
  // Also reached by a stalled request when the double is stopping; it then sends the stall's own
  // 200 "{}".
  if (override) {
    res.status = override->status;
    res.set_content(override->body, "application/json");
    return;
  }
  if (req.method == "GET" && req.path == "/api/tags") return tags(res);
  if (req.method == "POST" && req.path == "/api/show") return show(model_of(req), res);
  if (req.method == "POST" && req.path == "/api/generate") return res.set_content("{}", "application/json");
  if (req.method == "POST" && req.path == "/api/chat") return chat(model_of(req), res);
  res.status = 404;
  res.set_content("404 page not found", "text/plain");
}

void OllamaDouble::tags(httplib::Response& res) {
  std::function<bool()> up;
  Json list = Json::array();
  {
    std::lock_guard lock(mutex_);
    // Copied so that the callback runs without the lock and may itself call setters such as
    // set_models. The model list is taken before the callback runs, so models it adds show up from
    // the next request on.
    up = up_;
    for (const auto& model : models_) list.push_back(model_entry(model));
  }
  if (up && !up()) {
    res.status = 503;
    return;
  }
  res.set_content(core::dump_compact(Json{{"models", list}}), "application/json");
}

void OllamaDouble::show(const std::string& model, httplib::Response& res) {
  // Held to the end, because the two iterators point into members that a setter could replace.
  std::lock_guard lock(mutex_);
  const auto listed = std::find_if(models_.begin(), models_.end(), [&](const auto& m) { return m.name == model; });
  const auto capabilities = capabilities_.find(model);
  if (listed == models_.end() && capabilities == capabilities_.end()) {
    res.status = 404;
    res.set_content(core::dump_compact(Json{{"error", "model '" + model + "' not found"}}), "application/json");
    return;
  }
  // A model known only through set_capabilities gets the default details under its own name.
  const OllamaModel m = listed != models_.end() ? *listed : OllamaModel{.name = model};
  Json shown = model_entry(m);
  shown.erase("name");
  shown["modelfile"] = "FROM " + m.name;
  shown["parameters"] = "";
  shown["template"] = "{{ .Prompt }}";
  shown["model_info"] = {{"general.architecture", m.architecture}, {"general.parameter_count", 8'000'000'000}};
  if (capabilities != capabilities_.end()) shown["capabilities"] = capabilities->second;
  res.set_content(core::dump_compact(shown), "application/json");
}

void OllamaDouble::chat(const std::string& model, httplib::Response& res) {
  Chat chat;
  std::optional<Reply> reply;
  {
    std::lock_guard lock(mutex_);
    // Copies both under one lock, so a request never mixes the state before and after a setter
    // call. A reply, when present, takes precedence over the chat.
    chat = chat_;
    reply = reply_;
  }
  if (reply) {
    Json message = {{"role", "assistant"}, {"content", reply->content}};
    if (reply->tool_calls) message["tool_calls"] = *reply->tool_calls;
    res.set_content(core::dump_compact(Json{{"model", model},
                                            {"created_at", "2025-01-01T00:00:00Z"},
                                            {"message", message},
                                            {"done", true},
                                            {"done_reason", "stop"},
                                            {"total_duration", 1'000'000},
                                            {"eval_count", 12}}),
                    "application/json");
    return;
  }
  res.status = chat.status;
  // A body replaces the lines, and a chat with neither gives its status with empty content, since
  // there is nothing to stream.
  if (!chat.body.empty() || chat.lines.empty()) {
    res.set_content(chat.body, "application/json");
    return;
  }
  // The provider runs after this method has returned, so it owns a copy of the chat; a later
  // set_chat does not alter an answer under way. It sends all the lines in a single call.
  res.set_chunked_content_provider("application/x-ndjson", [this, chat](std::size_t, httplib::DataSink& sink) {
    for (const auto& line : chat.lines) {
      if (line.delay.count() > 0) server_.wait_for_stop(line.delay);
      const std::string bytes = line.bytes + "\n";
      // A failed write means the client has gone, so the remaining lines and their delays are
      // skipped.
      if (!sink.write(bytes.data(), bytes.size())) return false;
    }
    if (chat.cut) return false;  // no closing chunk: the answer breaks off
    sink.done();
    return true;
  });
}

void OllamaDouble::set_models(std::vector<std::string> names) {
  std::vector<OllamaModel> models;
  for (auto& name : names) models.push_back({.name = std::move(name)});
  std::lock_guard lock(mutex_);
  models_ = std::move(models);
}

void OllamaDouble::set_models(std::initializer_list<OllamaModel> models) {
  std::lock_guard lock(mutex_);
  // The elements of an initializer list are const, so they are copied here, not moved.
  models_.assign(models);
}

void OllamaDouble::answer_tags_when(std::function<bool()> up) {
  std::lock_guard lock(mutex_);
  up_ = std::move(up);
}

void OllamaDouble::set_capabilities(const std::string& model, std::vector<std::string> capabilities) {
  std::lock_guard lock(mutex_);
  capabilities_[model] = std::move(capabilities);
}

void OllamaDouble::set_chat(Chat chat) {
  std::lock_guard lock(mutex_);
  chat_ = std::move(chat);
  // Needed because chat looks at reply_ first: a reply left from an earlier set_reply would hide
  // the new lines.
  reply_.reset();
}

void OllamaDouble::set_reply(std::string content, std::optional<core::Json> tool_calls) {
  std::lock_guard lock(mutex_);
  reply_ = Reply{std::move(content), std::move(tool_calls)};
}

void OllamaDouble::answer(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  overrides_.emplace_back(path, Override{status, std::move(body), false});
}

void OllamaDouble::stall(const std::string& path) {
  std::lock_guard lock(mutex_);
  // The 200 "{}" goes out only if the double is destroyed while the request is held.
  overrides_.emplace_back(path, Override{200, "{}", true});
}

void OllamaDouble::release(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    // Removes every stall on the path, however often it was stalled, but keeps its fixed answers.
    std::erase_if(overrides_, [&](const auto& o) { return o.first == path && o.second.stall; });
  }
  released_.notify_all();
}

std::size_t OllamaDouble::stalled() const {
  std::lock_guard lock(mutex_);
  return stalled_;
}

std::vector<RecordedRequest> OllamaDouble::requests(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& request : server_.requests())
    if (request.path == path) out.push_back(std::move(request));
  return out;
}

std::vector<std::string> OllamaDouble::bodies(std::string_view path) const {
  std::vector<std::string> out;
  for (auto& request : requests(path)) out.push_back(std::move(request.body));
  return out;
}

std::vector<Json> OllamaDouble::json_bodies(std::string_view path) const {
  std::vector<Json> out;
  // An unparsable body still adds an entry, so indexes match those of bodies().
  for (const auto& body : bodies(path)) out.push_back(Json::parse(body, nullptr, false, true));
  return out;
}

std::string OllamaDouble::content(std::string_view text) {
  // Marked not done, so a stream needs a done() line after it; chat() adds the line feed.
  return Json{{"model", "m"}, {"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}}.dump();
}

std::string OllamaDouble::tool_call(std::string_view name, const Json& arguments) {
  return Json{{"model", "m"},
              {"message",
               {{"role", "assistant"},
                {"content", ""},
                {"tool_calls", Json::array({{{"function", {{"name", name}, {"arguments", arguments}}}}})}}},
              {"done", false}}
      .dump();
}

// The durations are in nanoseconds: done(12, 300'000'000) reports 12 tokens in 0.3 s, or 40 per
// second.
std::string OllamaDouble::done(long eval_count, long eval_duration_ns, long prompt_eval_count, long load_duration_ns) {
  return Json{{"model", "m"},
              {"message", {{"role", "assistant"}, {"content", ""}}},
              {"done", true},
              {"done_reason", "stop"},
              {"eval_count", eval_count},
              {"eval_duration", eval_duration_ns},
              {"prompt_eval_count", prompt_eval_count},
              {"load_duration", load_duration_ns}}
      .dump();
}

std::string unused_loopback_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("unused_loopback_url: no socket");
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then writes the chosen
  // port back into the same struct, in network byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("unused_loopback_url: cannot bind");
  }
  const int port = ntohs(address.sin_port);
  ::close(fd);  // bound but never listening, then released: connections are refused
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace testsupport
