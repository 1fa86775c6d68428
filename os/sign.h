#pragma once
// The device identity towards the relay: one Ed25519 key pair in the relay's keychain
// service, its public key, and signatures over the two fixed texts the front end attaches to
// queue actions and job approvals. The relay service's items are written with `put`.
//
// Nothing of the key stays in memory between calls: each call reads and parses the item, and
// wipes the key material before it returns. The private key never appears in a result, an
// error text or a log line.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"

namespace os {

inline constexpr const char* kSignKeyAccount = "sign_key";
inline constexpr const char* kBadAction = "bad action";
inline constexpr const char* kBadKey = "bad key";
inline constexpr const char* kInvalidDigit = "invalid digit found in string";
// Why a stored key document is refused.
inline constexpr const char* kKeyMalformed = "the stored signing key is not a well-formed key document";
inline constexpr const char* kKeyNotEd25519 = "the stored signing key is not an Ed25519 key";
inline constexpr const char* kKeyVersion1 = "the stored signing key is a version 1 document without its public key";
inline constexpr const char* kKeyMismatch = "the stored signing key's public key does not belong to its seed";

// Writes `value` as the secret of the relay service's item `key` (replacing or adding it);
// the keychain layer's text on failure.
core::Status put(std::string_view key, std::string_view value);

// An Ed25519 key pair, wiped when it goes.
class KeyPair {
 public:
  KeyPair() = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  KeyPair(KeyPair&& other) noexcept;
  KeyPair& operator=(KeyPair&&) = delete;
  ~KeyPair();

  const std::array<unsigned char, 32>& public_key() const { return public_; }
  // 64 bytes of signature over `message`.
  std::string sign(std::string_view message) const;

 private:
  friend core::Result<KeyPair> key_from_document(std::string_view document);
  std::array<unsigned char, 64> secret_{};  // seed and public key, as libsodium keeps them
  std::array<unsigned char, 32> public_{};
};

// The 83-byte document (PKCS#8 version 2 for Ed25519) read strictly, the public key checked
// against the seed; one of the kKey* texts when refused.
core::Result<KeyPair> key_from_document(std::string_view document);
// The stored text's bytes: kBadKey for an odd length, kInvalidDigit for a pair that is not
// two hexadecimal digits (either case).
core::Result<std::string> decode_hex(std::string_view text);

// The device key pair, created and stored on first use. One process-wide lock covers the
// read, the creation and the store, so concurrent first calls make one key; a damaged item is
// reported, never replaced. Lock order: that lock is taken before the keychain's own and no
// other lock of ours is taken under it.
core::Result<KeyPair> load_or_create();

// The commands. `clock` is read once per call, for the signed text and the result alike.
core::Result<std::string> qv_sign_pub();
core::Result<core::OrderedJson> qv_sign_queue(const std::string& id, const std::string& item_id,
                                              const std::string& action, const std::string& note,
                                              const std::string& title, const std::string& status,
                                              const std::string& notes, const core::Clock& clock = core::system_clock());
core::Result<core::OrderedJson> qv_sign_approval(const std::string& job_id, const std::string& summary,
                                                 const core::Clock& clock = core::system_clock());

// The lower-case hexadecimal SHA-256 of the text's bytes.
std::string sha256_hex(std::string_view text);

}  // namespace os
