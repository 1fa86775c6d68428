/*
 * Turns the text of minisign key and signature files into fixed-size arrays and checks Ed25519
 * signatures with them. Both readers split the text into an exact number of lines, decode the
 * base64 and test its length before they copy slices out. Reading proves nothing about who signed:
 * that takes verify(), which compares the key ids, checks the signature over the data and then the
 * one over the trusted comment, and hands the comment back when both hold.
 */
#include "updater/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/base64.h"

namespace updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Exactly `count` lines, or nothing.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text, std::size_t count) {
  // One final line break is dropped, not several: for a count of 2, "a\nb\n" passes, while
  // "a\nb\n\n" leaves an empty third line and is refused.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  while (true) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Stopping here keeps the list at count + 1 entries at most, however long the input is.
    if (lines.size() > count) return std::nullopt;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (lines.size() != count) return std::nullopt;
  return lines;
}

// Reads N bytes whatever the length of the view, so callers must have checked the decoded size
// first.
template <std::size_t N>
void copy_to(std::array<unsigned char, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

bool init_sodium() {
  // The static runs sodium_init once, even when several threads arrive together. It answers 0 on
  // success and 1 when the library was already initialised, so a negative value is the failure.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

core::Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text, 2);
  if (!lines) return core::fail("not a minisign public key: it must be two lines");
  if (!(*lines)[0].starts_with(kUntrusted))
    return core::fail("not a minisign public key: the first line is not an untrusted comment");
  auto bytes = core::base64_decode((*lines)[1]);
  if (!bytes) return core::fail(fmt::format("not a minisign public key: {}", bytes.error()));
  // The size is 2 + 8 + 32 = 42 bytes: the algorithm letters, the key id and the key. The slices
  // below therefore start at 2 and 10.
  if (bytes->size() != 42 || !bytes->starts_with("Ed"))
    return core::fail("not a minisign public key: the key line is not an Ed25519 key");
  PublicKey key;
  copy_to(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_to(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

core::Result<Signature> parse_signature(std::string_view file_text) {
  auto lines = split_lines(file_text, 4);
  if (!lines) return core::fail("not a minisign signature: it must be four lines");
  if (!(*lines)[0].starts_with(kUntrusted))
    return core::fail("not a minisign signature: the first line is not an untrusted comment");
  auto bytes = core::base64_decode((*lines)[1]);
  if (!bytes) return core::fail(fmt::format("not a minisign signature: {}", bytes.error()));
  // Here the size is 2 + 8 + 64 = 74 bytes; testing it now keeps the slices below within the
  // decoded bytes.
  if (bytes->size() != 74) return core::fail("not a minisign signature: the signature line has the wrong length");
  Signature sig;
  if (bytes->starts_with("Ed")) {
    sig.algorithm = SignatureAlgorithm::legacy;
  } else if (bytes->starts_with("ED")) {
    sig.algorithm = SignatureAlgorithm::prehashed;
  } else {
    return core::fail("not a minisign signature: unknown signature algorithm");
  }
  copy_to(sig.key_id, std::string_view(*bytes).substr(2, 8));
  copy_to(sig.signature, std::string_view(*bytes).substr(10, 64));
  if (!(*lines)[2].starts_with(kTrusted))
    return core::fail("not a minisign signature: the third line is not a trusted comment");
  sig.trusted_comment = std::string((*lines)[2].substr(kTrusted.size()));
  auto global = core::base64_decode((*lines)[3]);
  if (!global) return core::fail(fmt::format("not a minisign signature: global signature: {}", global.error()));
  if (global->size() != 64) return core::fail("not a minisign signature: the global signature has the wrong length");
  copy_to(sig.global_signature, *global);
  return sig;
}

std::string key_id_text(const std::array<unsigned char, 8>& key_id) {
  std::uint64_t id = 0;
  // Goes from the last byte to the first, so that the first byte ends up lowest: 01 02 followed by
  // six zero bytes gives 0x0201, printed as "201".
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) id = id << 8 | *it;
  return fmt::format("{:X}", id);
}

core::Result<std::string> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (!init_sodium()) return core::fail("the signature library could not be initialised");
  // Compared before the signature, so that a file signed with another key is reported with both
  // ids and not as a mismatch with the data.
  if (key.key_id != sig.key_id)
    return core::fail(fmt::format("the signature was made with key {}, not with the trusted key {}",
                                  key_id_text(sig.key_id), key_id_text(key.key_id)));

  // Declared outside the branch because `message` may point into it until the signature check
  // below.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  unsigned long long message_size = data.size();
  if (sig.algorithm == SignatureAlgorithm::prehashed) {
    static_assert(crypto_generichash_BYTES_MAX == 64);  // BLAKE2b-512
    crypto_generichash(hash.data(), hash.size(), message, message_size, nullptr, 0);
    message = hash.data();
    message_size = hash.size();
  }
  if (crypto_sign_verify_detached(sig.signature.data(), message, message_size, key.key.data()) != 0)
    return core::fail("the signature does not match the file");

  // The comment is joined directly to the 64 signature bytes, which ties it to this signature: a
  // comment moved over from another signature by the same key fails the check.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return core::fail("the trusted comment of the signature was altered");
  return sig.trusted_comment;
}

}  // namespace updater
