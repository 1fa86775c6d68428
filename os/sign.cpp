/*
 * Signs queue actions and job approvals for the relay with one Ed25519 key kept as hexadecimal
 * text in a keychain item. Each command gets its pair from load_or_create, which parses the stored
 * item or, when there is none, stores a new document and parses that one, so both ways end in
 * key_from_document. The signing commands then join the ids, hashes and time with '|' and sign the
 * result. Shared between calls are the libsodium start-up result and the first-use mutex;
 * sodium_ready must succeed before key work begins.
 */
#include "os/sign.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "core/random.h"
#include "vault/vault.h"

namespace os {
namespace {

// 16 head bytes, 32 of seed, 3 in the middle and 32 of public key; the stored text is twice as
// long, 166 digits.
constexpr std::size_t kDocumentSize = 83;
// The first two arcs share one byte, 1 * 40 + 3 = 0x2b; 101 and 112 follow as 0x65 and 0x70.
constexpr unsigned char kEd25519[] = {0x2b, 0x65, 0x70};  // 1.3.101.112

// A text holding key material, wiped when it goes.
struct Wiped {
  std::string text;
  // Unlike a plain memset before destruction, sodium_memzero is not optimised away.
  ~Wiped() { sodium_memzero(text.data(), text.size()); }
};

core::Status sodium_ready() {
  // Runs once per process, so a failed start is remembered. sodium_init gives 1 when the library
  // was already started, hence only negative values count as failure.
  static const int status = sodium_init();
  if (status < 0) return core::fail("the signing library could not start");
  return {};
}

std::string hex(std::span<const unsigned char> bytes) {
  return core::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One DER element with a short-form length, read strictly from the front of `in`.
struct Element {
  unsigned char tag = 0;
  std::string_view value;
};
std::optional<Element> take(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  const auto tag = static_cast<unsigned char>(in[0]);
  const auto length = static_cast<unsigned char>(in[1]);
  // From 0x80 on the length byte announces a long form. The subtraction cannot wrap, as at least
  // two bytes are known to be there.
  if (length >= 0x80 || in.size() - 2 < length) return std::nullopt;  // only what this document holds
  // The value is a view into the caller's buffer, which has to outlive the element.
  Element e{tag, in.substr(2, length)};
  in.remove_prefix(2 + std::size_t{length});
  return e;
}

// The document of the table: SEQUENCE { INTEGER 1, SEQUENCE { OID Ed25519 }, OCTET STRING
// { OCTET STRING seed }, [1] BIT STRING-like { 0x00, public key } }.
std::string document_of(std::span<const unsigned char, 32> seed, std::span<const unsigned char, 32> public_key) {
  // The lengths are fixed by the layout: 0x51 = 81 is the whole document less its own two header
  // bytes, 0x22 = 34 is the inner string with its header, 0x20 = 32 is the seed.
  static constexpr unsigned char kHead[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                            0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  // 0x21 = 33 counts the zero byte and the 32 key bytes after it.
  static constexpr unsigned char kMiddle[] = {0x81, 0x21, 0x00};
  std::string out;
  // With the full size reserved the string never reallocates, which would leave a copy of the seed
  // in freed memory that nobody wipes.
  out.reserve(kDocumentSize);
  out.append(reinterpret_cast<const char*>(kHead), sizeof kHead);
  out.append(reinterpret_cast<const char*>(seed.data()), seed.size());
  out.append(reinterpret_cast<const char*>(kMiddle), sizeof kMiddle);
  out.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
  return out;
}

std::mutex& first_use() {
  static std::mutex lock;  // a leaf: held across the keychain calls of load_or_create only
  return lock;
}

core::Result<std::int64_t> clock_seconds(const core::Clock& clock) {
  const std::int64_t seconds = core::unix_seconds(clock.now());
  if (seconds < 0) return core::fail("the system clock is set before 1970");
  return seconds;
}

}  // namespace

core::Status put(std::string_view key, std::string_view value) {
  auto stored = vault::set(vault::kRelayService, key, value);
  if (!stored) return core::fail(std::string(platform::describe(stored.error())));
  return {};
}

// Moving an array copies it, so the source's secret half has to be wiped here. A moved-from pair
// must not sign any more.
KeyPair::KeyPair(KeyPair&& other) noexcept : secret_(other.secret_), public_(other.public_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

KeyPair::~KeyPair() { sodium_memzero(secret_.data(), secret_.size()); }

std::string KeyPair::sign(std::string_view message) const {
  std::string signature(crypto_sign_BYTES, '\0');
  // No length is asked for, as a detached Ed25519 signature has a fixed size. The result is raw
  // bytes; the commands turn it into hexadecimal.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret_.data());
  return signature;
}

std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return hex(digest);
}

// Empty text decodes to empty bytes without an error; it is key_from_document that refuses them.
core::Result<std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return core::fail(kBadKey);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      // The digits before the bad one may already be decoded key bytes, so they are wiped before
      // the string is freed.
      sodium_memzero(out.data(), out.size());
      return core::fail(kInvalidDigit);
    }
    // The shift binds tighter than the or: "4f" gives 4 << 4 | 15 = 0x4f.
    out[i] = static_cast<char>(high << 4 | low);
  }
  return out;
}

core::Result<KeyPair> key_from_document(std::string_view document) {
  TRY(sodium_ready());
  std::string_view rest = document;
  auto outer = take(rest);
  // A non-empty rest means bytes after the outer sequence, which are refused too.
  if (!outer || outer->tag != 0x30 || !rest.empty()) return core::fail(kKeyMalformed);
  std::string_view body = outer->value;
  auto version = take(body);
  // Only the shape is checked here; the number waits until the seed has been read, so that
  // kKeyVersion1 is reported just for documents that are sound up to there.
  if (!version || version->tag != 0x02 || version->value.size() != 1) return core::fail(kKeyMalformed);
  auto algorithm = take(body);
  if (!algorithm || algorithm->tag != 0x30) return core::fail(kKeyMalformed);
  std::string_view algorithm_body = algorithm->value;
  auto oid = take(algorithm_body);
  if (!oid || oid->tag != 0x06 || !algorithm_body.empty()) return core::fail(kKeyMalformed);
  // Compared apart from the shape checks to give another key type its own error text.
  if (oid->value != std::string_view(reinterpret_cast<const char*>(kEd25519), sizeof kEd25519))
    return core::fail(kKeyNotEd25519);
  auto wrapped = take(body);
  if (!wrapped || wrapped->tag != 0x04) return core::fail(kKeyMalformed);
  std::string_view wrapped_body = wrapped->value;
  auto seed = take(wrapped_body);
  if (!seed || seed->tag != 0x04 || seed->value.size() != 32 || !wrapped_body.empty()) return core::fail(kKeyMalformed);
  if (version->value[0] == 0x00) return core::fail(kKeyVersion1);
  if (version->value[0] != 0x01) return core::fail(kKeyMalformed);
  auto public_key = take(body);
  if (!public_key || public_key->tag != 0x81 || public_key->value.size() != 33 || public_key->value[0] != 0 ||
      !body.empty())
    return core::fail(kKeyMalformed);

  KeyPair pair;
  // The pair is derived from the seed alone; the stored public key serves only for the comparison
  // below.
  crypto_sign_seed_keypair(pair.public_.data(), pair.secret_.data(),
                           reinterpret_cast<const unsigned char*>(seed->value.data()));
  // The + 1 steps over the leading zero byte of the 33-byte value.
  if (sodium_memcmp(pair.public_.data(), public_key->value.data() + 1, 32) != 0) return core::fail(kKeyMismatch);
  return pair;
}

core::Result<KeyPair> load_or_create() {
  TRY(sodium_ready());
  // Taken before the read: otherwise two first callers could both find no item and each store a
  // key of its own.
  std::lock_guard lock(first_use());
  auto stored = vault::get(vault::kRelayService, kSignKeyAccount);
  // A failed read must not pass for a missing item, or a locked keychain would lead to a new key.
  if (!stored) return core::fail(std::string(platform::describe(stored.error())));
  if (*stored) {
    const Wiped text{std::move(**stored)};
    const Wiped document{TRY(decode_hex(text.text))};
    return key_from_document(document.text);
  }
  std::array<unsigned char, 32> seed{};
  std::array<unsigned char, 32> public_key{};
  std::array<unsigned char, 64> secret{};
  core::random_fill(std::as_writable_bytes(std::span(seed)));
  crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
  const Wiped document{document_of(seed, public_key)};
  // Wiped before the store, so that an early return from a failed put leaves no seed on the stack.
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(secret.data(), secret.size());
  const Wiped text{core::hex_lower(document.text)};
  // A key that could not be stored is not handed out; its public key would be gone at the next
  // call.
  TRY(put(kSignKeyAccount, text.text));
  return key_from_document(document.text);
}

core::Result<std::string> qv_sign_pub() {
  const KeyPair pair = TRY(load_or_create());
  return hex(pair.public_key());
}

core::Result<core::OrderedJson> qv_sign_queue(const std::string& id, const std::string& item_id,
                                              const std::string& action, const std::string& note,
                                              const std::string& title, const std::string& status,
                                              const std::string& notes, const core::Clock& clock) {
  // Checked before the keychain is touched. The comparison is exact, so "Approve" is refused.
  if (action != "approve" && action != "decline" && action != "comment") return core::fail(kBadAction);
  const KeyPair pair = TRY(load_or_create());
  const std::int64_t ts = TRY(clock_seconds(clock));
  const std::string note_hash = sha256_hex(note);
  // Fields are joined as they are, without escaping; three empty ones give "||".
  const std::string item_hash = sha256_hex(title + "|" + status + "|" + notes);
  // The verifier has to rebuild this text byte for byte. The result carries the hashes and the
  // time, while item_id and action must come from the caller's own arguments.
  const std::string text = "qv-queue-v1|" + id + "|" + item_id + "|" + action + "|" + note_hash + "|" + item_hash +
                           "|" + std::to_string(ts);
  core::OrderedJson out = core::OrderedJson::object();
  out["id"] = id;
  out["note_hash"] = note_hash;
  out["item_hash"] = item_hash;
  out["sig"] = core::hex_lower(pair.sign(text));
  out["ts"] = ts;
  return out;
}

core::Result<core::OrderedJson> qv_sign_approval(const std::string& job_id, const std::string& summary,
                                                 const core::Clock& clock) {
  const KeyPair pair = TRY(load_or_create());
  const std::int64_t ts = TRY(clock_seconds(clock));
  const std::string summary_hash = sha256_hex(summary);
  // The leading tag differs from the queue text's, so a signature over one kind never fits the
  // other.
  const std::string text = "qv-approve-v1|" + job_id + "|" + summary_hash + "|" + std::to_string(ts);
  core::OrderedJson out = core::OrderedJson::object();
  out["summary_hash"] = summary_hash;
  out["sig"] = core::hex_lower(pair.sign(text));
  out["ts"] = ts;
  return out;
}

}  // namespace os
