/*
 * Serves model listings, model details and one unstreamed chat message from state that the test
 * sets. Server threads enter handle, which tries the overrides first, newest first, and then the
 * built-in routes. One mutex guards the models, the reply and the overrides; built-in answers are
 * made while holding it, so each sees a consistent state. Received requests are kept by the server
 * and filtered by path on demand.
 */
#include "tests/support/ollama_draft_double.h"

namespace testsupport {

OllamaDraftDouble::OllamaDraftDouble() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.raw().Get(".*", handler).Post(".*", handler);
}

std::string OllamaDraftDouble::base() const {
  std::string url = server_.url("");
  // Cuts the trailing character, so that paths such as /api/chat can be appended without a doubled
  // slash.
  url.pop_back();
  return url;
}

void OllamaDraftDouble::set_models(std::vector<OllamaModel> models) {
  std::lock_guard lock(mutex_);
  models_ = std::move(models);
}

void OllamaDraftDouble::set_reply(std::string content, std::optional<core::Json> tool_calls) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(content);
  // Replaced along with the content: leaving tool_calls out clears those of an earlier reply.
  tool_calls_ = std::move(tool_calls);
}

void OllamaDraftDouble::answer(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  // Appended, never replaced; the backwards search in handle makes the last entry for a path
  // count.
  overrides_.emplace_back(path, Override{status, std::move(body), false});
}

void OllamaDraftDouble::stall(const std::string& path) {
  std::lock_guard lock(mutex_);
  overrides_.emplace_back(path, Override{200, "{}", true});
}

std::vector<RecordedRequest> OllamaDraftDouble::requests(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

std::vector<core::Json> OllamaDraftDouble::bodies(const std::string& path) const {
  std::vector<core::Json> out;
  // Parsing does not throw, so a malformed body keeps its place in the order.
  for (auto& r : requests(path)) out.push_back(core::Json::parse(r.body, nullptr, false, true));
  return out;
}

core::Json OllamaDraftDouble::model_entry(const OllamaModel& m) const {
  core::Json entry = {{"name", m.name},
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
  if (m.remote_host) entry["remote_host"] = *m.remote_host;
  if (m.remote_model) entry["remote_model"] = *m.remote_model;
  return entry;
}

void OllamaDraftDouble::handle(const httplib::Request& req, httplib::Response& res) {
  // A unique_lock, because the override branch has to let go of it early.
  std::unique_lock lock(mutex_);
  for (auto it = overrides_.rbegin(); it != overrides_.rend(); ++it) {
    if (it->first != req.path) continue;
    // A copy, since another thread may append to overrides_ and move its elements once the lock is
    // released.
    const Override o = it->second;
    // Must come before the wait: a stalled request that kept the mutex would block the setters and
    // other requests until the server stops.
    lock.unlock();
    if (o.stall) server_.wait_for_stop();
    res.status = o.status;
    res.set_content(o.body, "application/json");
    return;
  }
  // A GET's empty body parses to a value that is no object, without throwing; the routes below
  // check for that before reading "model".
  const auto body = core::Json::parse(req.body, nullptr, false, true);
  if (req.method == "GET" && req.path == "/api/tags") {
    core::Json models = core::Json::array();
    for (const auto& m : models_) models.push_back(model_entry(m));
    res.set_content(core::dump_compact(core::Json{{"models", models}}), "application/json");
    return;
  }
  if (req.method == "POST" && req.path == "/api/show") {
    const std::string name = body.is_object() ? body.value("model", "") : "";
    for (const auto& m : models_) {
      if (m.name != name) continue;
      core::Json show = model_entry(m);
      // The details answer carries the name only under "model", unlike an entry of the list.
      show.erase("name");
      show["modelfile"] = "FROM " + m.name;
      show["parameters"] = "";
      show["template"] = "{{ .Prompt }}";
      show["model_info"] = {{"general.architecture", m.architecture}, {"general.parameter_count", 8'000'000'000}};
      res.set_content(core::dump_compact(show), "application/json");
      return;
    }
    res.status = 404;
    res.set_content(R"({"error":"model ')" + name + R"(' not found"})", "application/json");
    return;
  }
  if (req.method == "POST" && req.path == "/api/chat") {
    // Until set_reply is called the content is an empty string, which is still a complete answer.
    core::Json message = {{"role", "assistant"}, {"content", reply_}};
    if (tool_calls_) message["tool_calls"] = *tool_calls_;
    const std::string model = body.is_object() ? body.value("model", "") : "";
    res.set_content(core::dump_compact(core::Json{{"model", model},
                                                  {"created_at", "2025-01-01T00:00:00Z"},
                                                  {"message", message},
                                                  {"done", true},
                                                  {"done_reason", "stop"},
                                                  {"total_duration", 1'000'000},
                                                  {"eval_count", 12}}),
                    "application/json");
    return;
  }
  res.status = 404;
  res.set_content("404 page not found", "text/plain");
}

}  // namespace testsupport
