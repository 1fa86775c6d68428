/*
 * Turns a setup code into stored relay credentials. The code comes from the caller or, if that is
 * missing or blank, from the setup file; both end in read_setup, which checks the fields.
 * qv_provision then makes a fresh token, sends its digest to the relay and stores the token only
 * after the relay has agreed. The setup file is removed last, so a failed store leaves it for
 * another try.
 */
#include "os/enroll.h"

#include <system_error>

#include "core/base64.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "core/random.h"
#include "core/text.h"
#include "log/log.h"
#include "os/folders.h"
#include "os/sign.h"

namespace os {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSetupFileLimit = 1024 * 1024;
constexpr std::size_t kAnswerLimit = 64 * 1024;

// The URL-safe form is tried first, with "=" cut off because that decoder gets unpadded text. The
// standard form gets the text with its padding still on.
core::Result<std::string> decode_code(std::string_view code) {
  std::string_view trimmed = core::trim(code);
  std::string_view unpadded = trimmed;
  while (unpadded.ends_with('=')) unpadded.remove_suffix(1);
  auto bytes = core::base64url_decode(unpadded);
  if (!bytes) bytes = core::base64_decode(trimmed);
  if (!bytes) return core::fail(kSetupIncomplete);
  if (!core::is_valid_utf8(*bytes)) return core::fail(kBadSetupCode);
  return std::move(*bytes);
}

void remove_setup_file() {
  // The outcome is dropped because the file may well not exist, as after a pasted code.
  std::error_code ignored;
  fs::remove(setup_file(), ignored);
}

}  // namespace

core::Result<SetupCode> read_setup(std::string_view json_text) {
  auto value = core::parse_strict(json_text);
  if (!value || !value->is_object()) return core::fail(kBadSetupCode);
  // A missing field and one that is not a text both become empty, so the single check below
  // refuses either.
  auto field = [&](const char* name) -> std::string {
    auto it = value->find(name);
    return it != value->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  SetupCode setup{field("url"), field("anon"), field("code")};
  if (!setup.url.starts_with("https://") || setup.anon.empty() || setup.code.empty()) return core::fail(kBadSetupCode);
  while (setup.url.ends_with('/')) setup.url.pop_back();
  return setup;
}

core::Result<SetupCode> decode_setup_code(std::string_view code) { return read_setup(TRY(decode_code(code))); }

fs::path setup_file() { return home() / "Library/Application Support" / applog::kIdentifier / kSetupFileName; }

core::Result<bool> qv_provision(const EnrollSettings& settings, const std::optional<std::string>& code) {
  SetupCode setup;
  if (code && !core::is_blank(*code)) {
    setup = TRY(decode_setup_code(*code));
  } else {
    auto text = core::read_file(setup_file(), kSetupFileLimit);
    if (!text || !core::is_valid_utf8(*text)) return false;
    setup = TRY(read_setup(*text));
  }

  // 32 random bytes become 64 hex digits, and the digest below is taken over those digits, not
  // over the raw bytes.
  const std::string token = core::hex_lower(core::random_bytes(32));
  core::OrderedJson body = core::OrderedJson::object();
  body["p_code"] = setup.code;
  body["p_token_hash"] = sha256_hex(token);
  core::HttpRequest request{.method = "POST",
                            .url = setup.url + "/rest/v1/rpc/qv_enroll",
                            .headers = {{"apikey", setup.anon},
                                        {"Authorization", "Bearer " + setup.anon},
                                        {"Content-Type", "application/json"}},
                            .body = core::dump_compact(body),
                            .timeout = settings.timeout,
                            .max_body = kAnswerLimit,
                            .ca_file = settings.ca_file};
  auto answer = core::http_send(request);
  // An exchange can fail after the status has arrived. That status still decides, since the relay
  // may already have acted on the code.
  if (!answer && !answer.error().head_status) return core::fail(kRelayUnreachable);
  const long status = answer ? answer->status : *answer.error().head_status;
  if (status >= 400) {
    // Without a body the text is empty, so the refusal is the general one.
    const std::string said = answer ? core::decode_lossy(answer->body) : std::string();
    remove_setup_file();
    return core::fail(said.find("expired") != std::string::npos ? kSetupExpired : kRelayRefused);
  }
  // A redirect is no enrollment: the code was not spent, so the setup file stays.
  if (status >= 300) return core::fail(kRelayRefused);
  // A failing store returns here and keeps the items already written.
  TRY(put("url", setup.url));
  TRY(put("anon", setup.anon));
  TRY(put("token", token));
  remove_setup_file();
  return true;
}

}  // namespace os
