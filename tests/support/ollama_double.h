#pragma once
// A stand-in for the local model service (Ollama), from its public HTTP API, on loopback:
// GET /api/tags (the installed models with their details, remote_host and remote_model for
// models it only proxies), POST /api/show (capabilities, details and model_info),
// /api/generate, and /api/chat, either streamed as JSON lines or as one unstreamed answer.
// What it answers is set per test and can change between requests; every request is recorded.
//
//   testsupport::OllamaDouble ollama;                  // a free port; OllamaDouble(11434) for a fixed one
//   ollama.set_models({"qwen3:8b"});                   // or records: set_models({{.name = "qwen3:8b"}})
//   ollama.set_chat({.lines = {{OllamaDouble::content("Hello. ")}, {OllamaDouble::done(12, 300'000'000)}}});
//   ollama.set_reply("Draft text");                    // or one unstreamed answer instead
//   settings.base_url = ollama.base_url();
//   ... ollama.bodies("/api/chat") ... ollama.json_bodies("/api/chat").at(0)["model"] ...
//
// "Down" is a port nobody listens on: unused_loopback_url(). Pulling a model is the `ollama`
// program's work, not HTTP: put a FakeTool where the code looks for the program, and let
// answer_tags_when() turn the double's 503 on /api/tags into answers once it was started.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "tests/support/http_server.h"

namespace testsupport {

struct OllamaModel {
  std::string name;
  std::string format = "gguf";
  std::string family = "llama";
  std::string architecture = "llama";  // model_info "general.architecture" of /api/show
  std::optional<std::string> remote_host{};
  std::optional<std::string> remote_model{};
};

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
  // On this port (0: a free one), serving `threads` requests at once (0: the server's default).
  explicit OllamaDouble(int port, std::size_t threads = 0);
  ~OllamaDouble();
  OllamaDouble(const OllamaDouble&) = delete;
  OllamaDouble& operator=(const OllamaDouble&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  HttpServer& server() { return server_; }

  // /api/tags: {"models":[...]} in this order, each with its details. A name alone gets the
  // defaults of OllamaModel. With answer_tags_when, 503 with no body until `up` answers true.
  // Records come as a braced list: that overload wins over names for {{.name = ...}} and {}.
  void set_models(std::vector<std::string> names);
  void set_models(std::initializer_list<OllamaModel> models);
  void answer_tags_when(std::function<bool()> up);

  // /api/show for a model that set_models or set_capabilities named: its details and
  // model_info, with "capabilities" when they were set; 404 {"error":"model 'x' not found"}
  // for another.
  void set_capabilities(const std::string& model, std::vector<std::string> capabilities);

  // /api/chat: set_chat streams lines, set_reply answers one unstreamed message with `content`
  // (and `tool_calls` beside it when given); whichever was called last holds.
  void set_chat(Chat chat);
  void set_reply(std::string content, std::optional<core::Json> tool_calls = std::nullopt);

  // This path is answered with `status` and `body` as they stand from now on, before anything
  // above; the newest wins. /api/generate answers 200 "{}" until told otherwise.
  void answer(const std::string& path, int status, std::string body);
  // This path answers only when it is released (as though it had never stalled) or, with the
  // stall's answer, when the double is destroyed.
  void stall(const std::string& path);
  void release(const std::string& path);
  // Requests held by a stall right now.
  std::size_t stalled() const;

  // The requests received on a path, oldest first; their bodies as sent, or parsed (null for
  // one that is no JSON).
  std::vector<RecordedRequest> requests(std::string_view path) const;
  std::vector<std::string> bodies(std::string_view path) const;
  std::vector<core::Json> json_bodies(std::string_view path) const;

  // Lines as the service streams them.
  static std::string content(std::string_view text);
  static std::string tool_call(std::string_view name, const core::Json& arguments);
  static std::string done(long eval_count, long eval_duration_ns, long prompt_eval_count = 7,
                          long load_duration_ns = 2'500'000);

 private:
  struct Override {
    int status = 200;
    std::string body;
    bool stall = false;
  };
  struct Reply {
    std::string content;
    std::optional<core::Json> tool_calls;
  };
  void install();
  void handle(const httplib::Request& req, httplib::Response& res);
  void tags(httplib::Response& res);
  void show(const std::string& model, httplib::Response& res);
  void chat(const std::string& model, httplib::Response& res);

  HttpServer server_;
  mutable std::mutex mutex_;
  std::condition_variable released_;  // a stall was released, or the double is going
  std::size_t stalled_ = 0;
  bool stopping_ = false;
  std::vector<OllamaModel> models_;
  std::function<bool()> up_;
  std::map<std::string, std::vector<std::string>> capabilities_;
  Chat chat_;
  std::optional<Reply> reply_;
  std::vector<std::pair<std::string, Override>> overrides_;
};

// "http://127.0.0.1:PORT" for a port that was free a moment ago and has nobody listening.
std::string unused_loopback_url();

}  // namespace testsupport
