// The stored signing key is text in the keychain that anything with access can change. Reading
// it must refuse whatever is not exactly the key document, and a document it accepts signs
// with the public key it holds.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "os/sign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Both ways in: the stored hexadecimal text, and the bytes as a document themselves.
  auto decoded = os::decode_hex(text);
  for (std::string_view document : {decoded ? std::string_view(*decoded) : std::string_view(), text}) {
    auto pair = os::key_from_document(document);
    if (!pair) continue;
    if (document.size() != 83) std::abort();
    const std::string signature = pair->sign("probe");
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                    reinterpret_cast<const unsigned char*>("probe"), 5,
                                    pair->public_key().data()) != 0)
      std::abort();
  }
  return 0;
}
