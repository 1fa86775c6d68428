#pragma once
// Enrollment at the user's relay with a one-time setup code: the relay's address, its
// anonymous key and a device token stored in the relay's keychain service. Only the token's
// digest leaves the device.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace os {

inline constexpr const char* kSetupIncomplete = "That setup code isn\u2019t complete. Copy it again.";
inline constexpr const char* kBadSetupCode = "bad setup code";
inline constexpr const char* kRelayUnreachable = "Couldn\u2019t reach the relay. Check the internet connection.";
inline constexpr const char* kSetupExpired =
    "That setup code expired or was already used. Request a new code and try again.";
inline constexpr const char* kRelayRefused = "The relay refused the setup code.";
inline constexpr const char* kSetupFileName = "relay-setup.json";

struct EnrollSettings {
  std::chrono::milliseconds timeout{20'000};  // the whole exchange
  // A PEM file of the only CAs to trust, instead of the system's.
  std::optional<std::string> ca_file{};
};

struct SetupCode {
  std::string url;  // https, without trailing "/"
  std::string anon, code;
};
// A pasted setup code: URL-safe base64 without its "=", else standard base64, of one JSON
// object with the three texts. kSetupIncomplete or kBadSetupCode when refused.
core::Result<SetupCode> decode_setup_code(std::string_view code);
// The setup file's JSON text read the same way (kBadSetupCode when refused).
core::Result<SetupCode> read_setup(std::string_view json_text);

// <home>/Library/Application Support/com.velmarix.tolvekos/relay-setup.json
std::filesystem::path setup_file();

// true once enrolled; false when no code was given (or a blank one) and no setup file can be
// read; every other outcome an error text. The relay's answer to "…/rest/v1/rpc/qv_enroll"
// decides: 2xx stores "url", "anon" and "token" in that order and removes the setup file; 400
// and above removes the setup file and refuses; a redirect refuses and keeps the file (the
// code was not spent); no answer stores and removes nothing.
core::Result<bool> qv_provision(const EnrollSettings& settings, const std::optional<std::string>& code);

}  // namespace os
