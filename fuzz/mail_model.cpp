// Ollama's model list decides which model reads mail. Whatever the answer holds, the choice
// is one of its listed names, never a cloud, embedding or proxied model.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"
#include "quil_mail/summary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = core::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const auto name = quil_mail::local_model_name(*parsed);
  if (!name) return 0;
  bool listed = false;
  for (const auto& entry : parsed->at("models")) {
    if (!entry.is_object() || entry.value("name", core::Json()) != *name) continue;
    for (const char* remote : {"remote_host", "remote_model"})
      if (entry.contains(remote) && entry[remote].is_string() && !entry[remote].get<std::string>().empty()) std::abort();
    listed = true;
    break;
  }
  std::string lower = *name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* word : {"cloud", "embed", "nomic", "bge"})
    if (lower.find(word) != std::string::npos) std::abort();
  if (!listed) std::abort();
  return 0;
}
