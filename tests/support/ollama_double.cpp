#include "tests/support/ollama_double.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {
namespace {

using core::Json;

std::string model_of(const httplib::Request& req) {
  const Json body = Json::parse(req.body, nullptr, false);
  return body.is_object() && body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>()
                                                                                   : std::string();
}

}  // namespace

OllamaDouble::OllamaDouble() { install(); }

OllamaDouble::OllamaDouble(int port) : server_(port) { install(); }

std::string OllamaDouble::base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

void OllamaDouble::install() {
  auto& raw = server_.raw();
  raw.Get("/api/tags", [this](const httplib::Request&, httplib::Response& res) {
    std::function<bool()> up;
    int status = 0;
    Json list = Json::array();
    {
      std::lock_guard lock(mutex_);
      up = up_;
      status = tags_status_;
      for (const auto& name : models_) list.push_back({{"name", name}, {"size", 5'200'000'000LL}});
    }
    if (up && !up()) status = 503;
    if (status != 200) {
      res.status = status;
      return;
    }
    res.set_content(Json{{"models", list}}.dump(), "application/json");
  });
  raw.Post("/api/show", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (show_reply_) {
      res.status = show_reply_->first;
      res.set_content(show_reply_->second, "application/json");
      return;
    }
    const std::string model = model_of(req);
    auto it = capabilities_.find(model);
    if (it == capabilities_.end()) {
      res.status = 404;
      res.set_content(Json{{"error", "model '" + model + "' not found"}}.dump(), "application/json");
      return;
    }
    res.set_content(Json{{"capabilities", it->second}, {"details", {{"family", "qwen3"}}}}.dump(), "application/json");
  });
  raw.Post("/api/generate", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    res.status = generate_reply_.first;
    res.set_content(generate_reply_.second, "application/json");
  });
  raw.Post("/api/chat", [this](const httplib::Request&, httplib::Response& res) {
    Chat chat;
    {
      std::lock_guard lock(mutex_);
      chat = chat_;
    }
    res.status = chat.status;
    if (!chat.body.empty() || chat.lines.empty()) {
      res.set_content(chat.body, "application/json");
      return;
    }
    res.set_chunked_content_provider("application/x-ndjson", [this, chat](std::size_t, httplib::DataSink& sink) {
      for (const auto& line : chat.lines) {
        if (line.delay.count() > 0) server_.wait_for_stop(line.delay);
        const std::string bytes = line.bytes + "\n";
        if (!sink.write(bytes.data(), bytes.size())) return false;
      }
      if (chat.cut) return false;  // no closing chunk: the answer breaks off
      sink.done();
      return true;
    });
  });
}

void OllamaDouble::set_models(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  models_ = std::move(names);
}

void OllamaDouble::set_tags_status(int status) {
  std::lock_guard lock(mutex_);
  tags_status_ = status;
}

void OllamaDouble::answer_tags_when(std::function<bool()> up) {
  std::lock_guard lock(mutex_);
  up_ = std::move(up);
}

void OllamaDouble::set_capabilities(const std::string& model, std::vector<std::string> capabilities) {
  std::lock_guard lock(mutex_);
  capabilities_[model] = std::move(capabilities);
}

void OllamaDouble::set_show_reply(int status, std::string body) {
  std::lock_guard lock(mutex_);
  show_reply_ = {status, std::move(body)};
}

void OllamaDouble::set_generate_reply(int status, std::string body) {
  std::lock_guard lock(mutex_);
  generate_reply_ = {status, std::move(body)};
}

void OllamaDouble::set_chat(Chat chat) {
  std::lock_guard lock(mutex_);
  chat_ = std::move(chat);
}

std::vector<std::string> OllamaDouble::bodies(std::string_view path) const {
  std::vector<std::string> out;
  for (const auto& request : server_.requests())
    if (request.path == path) out.push_back(request.body);
  return out;
}

std::string OllamaDouble::content(std::string_view text) {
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
