#pragma once
// A stand-in for the local model service (Ollama), from its public HTTP API, on loopback:
// GET /api/tags, POST /api/show, /api/generate and /api/chat (a stream of JSON lines). What
// it answers is set per test and can change between requests; every request is recorded.
//
//   testsupport::OllamaDouble ollama;                  // a free port; OllamaDouble(11434) for a fixed one
//   ollama.set_models({"qwen3:8b"});
//   ollama.set_chat({.lines = {{OllamaDouble::content("Hello. ")}, {OllamaDouble::done(12, 300'000'000)}}});
//   settings.base_url = ollama.base_url();
//   ... ollama.bodies("/api/chat") ...
//
// "Down" is a port nobody listens on: unused_loopback_url(). Pulling a model is the `ollama`
// program's work, not HTTP: put a FakeTool where the code looks for the program, and let
// answer_tags_when() turn the double's 503 on /api/tags into answers once it was started.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "tests/support/http_server.h"

namespace testsupport {

class OllamaDouble {
 public:
  struct Line {
    std::string bytes;                     // written as it stands, then a line feed
    std::chrono::milliseconds delay{0};    // waited before the line is sent
  };
  struct Chat {
    int status = 200;
    std::vector<Line> lines{};
    bool cut = false;         // the connection is dropped after the lines, with no proper end
    std::string body{};       // the whole answer instead of lines, for an error status
  };

  OllamaDouble();
  explicit OllamaDouble(int port);
  OllamaDouble(const OllamaDouble&) = delete;
  OllamaDouble& operator=(const OllamaDouble&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  HttpServer& server() { return server_; }

  // /api/tags: {"models":[{"name": ...}, ...]} in this order, or `status` with no body when it
  // is not 200. With answer_tags_when, 503 until `up` answers true.
  void set_models(std::vector<std::string> names);
  void set_tags_status(int status);
  void answer_tags_when(std::function<bool()> up);

  // /api/show: {"capabilities": [...]} for the model named in the request, 404 with
  // {"error":"model 'x' not found"} for another; or one status and body for every request.
  void set_capabilities(const std::string& model, std::vector<std::string> capabilities);
  void set_show_reply(int status, std::string body);

  // /api/generate: the status and body of every answer (200 "{}" until set).
  void set_generate_reply(int status, std::string body);

  // /api/chat: every request gets this answer.
  void set_chat(Chat chat);

  // The bodies received on a path, oldest first.
  std::vector<std::string> bodies(std::string_view path) const;

  // Lines as the service streams them.
  static std::string content(std::string_view text);
  static std::string tool_call(std::string_view name, const core::Json& arguments);
  static std::string done(long eval_count, long eval_duration_ns, long prompt_eval_count = 7,
                          long load_duration_ns = 2'500'000);

 private:
  void install();

  HttpServer server_;
  mutable std::mutex mutex_;
  std::vector<std::string> models_;
  int tags_status_ = 200;
  std::function<bool()> up_;
  std::map<std::string, std::vector<std::string>> capabilities_;
  std::optional<std::pair<int, std::string>> show_reply_;
  std::pair<int, std::string> generate_reply_{200, "{}"};
  Chat chat_;
};

// "http://127.0.0.1:PORT" for a port that was free a moment ago and has nobody listening.
std::string unused_loopback_url();

}  // namespace testsupport
