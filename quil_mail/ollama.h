#pragma once
// One request to the local Ollama service, as the mail summaries and the message drafts make
// it: plain HTTP, no redirects, a time limit, the answer capped and read as JSON.

#include <chrono>
#include <cstddef>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace quil_mail {

enum class OllamaFailure {
  unreachable,  // no answer, a time-out, or a status of 400 or more
  invalid,      // an answer over the cap, or one that is no JSON
};

struct OllamaRequest {
  std::string url;
  std::string method = "GET";
  std::string body{};  // JSON text; none for an empty body
  std::chrono::milliseconds timeout{};
  std::size_t max_answer = 0;
};

core::Result<core::Json, OllamaFailure> ollama_request(const OllamaRequest& request);

}  // namespace quil_mail
