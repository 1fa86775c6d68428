#include "whatsapp_web/settings.h"

#include <fmt/core.h>

#include <algorithm>

#include "core/json.h"
#include "core/random.h"

namespace whatsapp_web {

namespace {

constexpr const char* kStoreId = "storeId";
constexpr const char* kPreviewsEnabled = "previewsEnabled";
constexpr const char* kEverLinked = "everLinked";
constexpr const char* kRestoreSession = "restoreSession";
constexpr const char* kShabbatHold = "shabbatHold";

core::Status read_flag(const core::OrderedJson& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_boolean()) return core::fail(fmt::format("{} is not a boolean", key));
  out = it->get<bool>();
  return {};
}

}  // namespace

Settings Settings::defaults() {
  Settings settings;
  std::string bytes = core::random_bytes(kStoreIdSize);
  for (std::size_t i = 0; i < kStoreIdSize; ++i)
    settings.store_id[i] = static_cast<std::uint8_t>(bytes[i]);
  return settings;
}

std::string encode_settings(const Settings& settings) {
  core::OrderedJson store = core::OrderedJson::array();
  for (std::uint8_t byte : settings.store_id) store.push_back(byte);
  core::OrderedJson object = core::OrderedJson::object();
  object[kStoreId] = std::move(store);
  object[kPreviewsEnabled] = settings.previews_enabled;
  object[kEverLinked] = settings.ever_linked;
  object[kRestoreSession] = settings.restore_session;
  object[kShabbatHold] = settings.shabbat_hold;
  return core::dump_compact(object);
}

core::Result<Settings> parse_settings(std::string_view text) {
  core::OrderedJson object = TRY(core::parse_strict_ordered(text));
  if (!object.is_object()) return core::fail("not a JSON object");
  TRY(core::only_keys(object, {kStoreId, kPreviewsEnabled, kEverLinked, kRestoreSession, kShabbatHold}));

  Settings settings;
  auto store = object.find(kStoreId);
  if (store == object.end()) return core::fail("storeId is missing");
  if (!store->is_array() || store->size() != kStoreIdSize)
    return core::fail(fmt::format("storeId is not an array of {} numbers", kStoreIdSize));
  for (std::size_t i = 0; i < kStoreIdSize; ++i) {
    const core::OrderedJson& item = (*store)[i];
    // The parser keeps every non-negative integer as unsigned; negatives and 1.0 are refused.
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255)
      return core::fail(fmt::format("storeId[{}] is not an integer from 0 to 255", i));
    settings.store_id[i] = static_cast<std::uint8_t>(item.get<std::uint64_t>());
  }
  TRY(read_flag(object, kPreviewsEnabled, settings.previews_enabled));
  TRY(read_flag(object, kEverLinked, settings.ever_linked));
  TRY(read_flag(object, kRestoreSession, settings.restore_session));
  TRY(read_flag(object, kShabbatHold, settings.shabbat_hold));
  return settings;
}

bool store_id_all_zero(const Settings& settings) {
  return std::all_of(settings.store_id.begin(), settings.store_id.end(),
                     [](std::uint8_t b) { return b == 0; });
}

}  // namespace whatsapp_web
