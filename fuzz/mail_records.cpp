// Provider answers (Gmail and Graph JSON) become mail records whatever their shape: no member
// of an unexpected kind may throw or end the process, and every record writes out as JSON
// that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "quil_mail/records.h"
#include "quil_mail/request.h"
#include "quil_mail/threads.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = core::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  auto gmail = quil_mail::gmail_body(*parsed, "a@example.com");
  if (!gmail && gmail.error() != quil_mail::kUnreadable) std::abort();
  for (const auto& body : {gmail.value_or(quil_mail::MailBody{}), quil_mail::graph_body(*parsed, "a@example.com")}) {
    core::OrderedJson out = quil_mail::redacted(body);
    if (!core::parse_strict(core::dump_compact(out))) std::abort();
  }
  return 0;
}
