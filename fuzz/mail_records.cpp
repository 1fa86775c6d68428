// Provider answers (Gmail and Graph JSON) become mail records whatever their shape: no member
// of an unexpected kind may throw or end the process, and every record writes out as JSON
// that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "quil_mail/records.h"
#include "quil_mail/threads.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = core::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  for (const auto& body : {quil_mail::gmail_body(*parsed, "a@example.com"), quil_mail::graph_body(*parsed, "a@example.com")}) {
    core::OrderedJson out = quil_mail::redacted(body);
    if (!core::parse_strict(core::dump_compact(out))) std::abort();
  }
  return 0;
}
