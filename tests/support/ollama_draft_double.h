#pragma once
// A stand-in for the local Ollama service, from its published HTTP API, on plain HTTP at a free
// loopback port: GET /api/tags (the installed models with their details, remote_host and
// remote_model for models Ollama only proxies), POST /api/show (a model's details and
// model_info) and unstreamed POST /api/chat (one assistant message). Every request is
// recorded; a test may answer any path its own way, or let it stall.
//
//   testsupport::OllamaDraftDouble ollama;
//   ollama.set_models({{.name = "qwen3:8b"}});
//   ollama.set_reply("Draft text");
//   ... point the code under test at ollama.base() ...
//   core::Json sent = ollama.bodies("/api/chat").at(0);

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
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

class OllamaDraftDouble {
 public:
  OllamaDraftDouble();

  // "http://127.0.0.1:PORT"
  std::string base() const;

  void set_models(std::vector<OllamaModel> models);
  // The assistant message's content in /api/chat answers; `tool_calls` goes beside it when set.
  void set_reply(std::string content, std::optional<core::Json> tool_calls = std::nullopt);
  // This path is answered with `status` and `body` as they stand from now on.
  void answer(const std::string& path, int status, std::string body);
  // This path answers only when the double is destroyed.
  void stall(const std::string& path);

  std::vector<RecordedRequest> requests(const std::string& path) const;
  // The JSON bodies of the requests to `path`, in order (null for one that is no JSON).
  std::vector<core::Json> bodies(const std::string& path) const;

 private:
  struct Override {
    int status = 200;
    std::string body;
    bool stall = false;
  };
  void handle(const httplib::Request& req, httplib::Response& res);
  core::Json model_entry(const OllamaModel& m) const;

  HttpServer server_;
  mutable std::mutex mutex_;
  std::vector<OllamaModel> models_;
  std::string reply_ = "";
  std::optional<core::Json> tool_calls_;
  std::vector<std::pair<std::string, Override>> overrides_;
};

}  // namespace testsupport
