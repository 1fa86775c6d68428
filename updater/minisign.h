#pragma once
// Readers of minisign public keys and signatures, and their verification (Ed25519 with
// libsodium). Both readers take untrusted text and never read past it.
//  - Public key file: "untrusted comment: ...\n" + base64("Ed" + key id (8) + key (32)).
//  - Signature file: "untrusted comment: ...\n" + base64(algorithm + key id (8) + signature
//    (64)) + "\n" + "trusted comment: ...\n" + base64(global signature (64)). The algorithm
//    "Ed" signs the file itself, "ED" its BLAKE2b-512 hash; the global signature covers the
//    signature bytes followed by the trusted comment.
//  Lines end with "\n" (a "\r" before it is dropped); a final line break is optional.

#include <array>
#include <string>
#include <string_view>

#include "core/result.h"

namespace updater {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

enum class SignatureAlgorithm { legacy, prehashed };

struct Signature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<unsigned char, 64> global_signature{};
};

core::Result<PublicKey> parse_public_key(std::string_view file_text);
core::Result<Signature> parse_signature(std::string_view file_text);

// The key id as minisign prints it: a little-endian number in upper-case hex, no leading zeros.
std::string key_id_text(const std::array<unsigned char, 8>& key_id);

// Checks that `key` made the signature over `data` and the global signature over the
// trusted comment; answers the trusted comment, which is only meaningful after this.
core::Result<std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace updater
