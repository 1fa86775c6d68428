/*
 * Sends one HTTP request and reads the answer as strict JSON, folding whatever goes wrong into two
 * failure kinds.
 */
#include "quil_mail/ollama.h"

#include "core/http.h"

namespace quil_mail {

core::Result<core::Json, OllamaFailure> ollama_request(const OllamaRequest& r) {
  core::HttpRequest req;
  req.method = r.method;
  req.url = r.url;
  if (!r.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = r.body;
  req.timeout = r.timeout;
  req.follow_redirects = false;
  req.max_body = r.max_answer;
  auto answer = core::http_send(req);
  // too_large means that the service did answer, only beyond max_answer, so it counts as invalid.
  if (!answer)
    return std::unexpected(answer.error().kind == core::HttpErrorKind::too_large ? OllamaFailure::invalid
                                                                                : OllamaFailure::unreachable);
  // With redirects off, a 3xx answer passes this test and its body is parsed.
  if (answer->status >= 400) return std::unexpected(OllamaFailure::unreachable);
  auto parsed = core::parse_strict(answer->body);
  if (!parsed) return std::unexpected(OllamaFailure::invalid);
  return std::move(*parsed);
}

}  // namespace quil_mail
