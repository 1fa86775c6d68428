#pragma once
// The WhatsApp view's settings record and its file, "whatsapp-web-native.json" in the data
// folder.
//  - The file is one compact JSON object: storeId (16 integers 0-255), previewsEnabled,
//    everLinked, restoreSession, shabbatHold, in that order.
//  - Reading is strict: storeId is required, each flag may be missing (false), any other key,
//    a repeated key or a value of another type refuses the whole file. A refused file is never
//    rewritten, so the user's store identifier is not replaced by a fresh one.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace whatsapp_web {

inline constexpr std::string_view kSettingsFileName = "whatsapp-web-native.json";
// Written beside the settings file and renamed over it.
inline constexpr std::string_view kSettingsTempName = "whatsapp-web-native.tmp";
inline constexpr std::size_t kStoreIdSize = 16;

struct Settings {
  // The bytes, in order, of the UUID that names the view's isolated website data store.
  // Never all zero; never changes once created.
  std::array<std::uint8_t, kStoreIdSize> store_id{};
  bool previews_enabled = false;
  bool ever_linked = false;
  bool restore_session = false;
  bool shabbat_hold = false;

  // A fresh random storeId from the kernel's CSPRNG and all four flags false. Cannot fail.
  static Settings defaults();

  bool operator==(const Settings&) const = default;
};

// The file's content: compact, keys in order, no final line feed.
std::string encode_settings(const Settings& settings);

// The file's rules; the error says what is wrong (for diagnostics only).
core::Result<Settings> parse_settings(std::string_view text);

bool store_id_all_zero(const Settings& settings);

}  // namespace whatsapp_web
