// The minisign readers take the publisher's key from the build and signatures from the update
// server. Whatever they accept must verify (or be refused) without reading past the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = updater::parse_public_key(text);
  auto signature = updater::parse_signature(text);
  if (signature) {
    updater::PublicKey same_id;
    same_id.key_id = signature->key_id;
    (void)updater::verify(same_id, *signature, text);
    (void)updater::key_id_text(signature->key_id);
  }
  if (key) (void)updater::key_id_text(key->key_id);
  return 0;
}
