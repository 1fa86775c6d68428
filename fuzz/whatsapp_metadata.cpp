// The WhatsApp view's bridge messages are page text: whatever a page posts, reading it ends in
// a message within its limits or a refusal, without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.h"
#include "whatsapp_web/intake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto message = whatsapp_web::parse_metadata(body);
  if (!message) return 0;
  if (size > whatsapp_web::kMaxBody || message->unread > 9999) std::abort();
  if (const auto& n = message->notification) {
    const std::size_t sender = core::count_scalars(n->sender);
    if (sender < 1 || sender > 100) std::abort();
    if (n->preview && core::count_scalars(*n->preview) > 160) std::abort();
  }
  return 0;
}
