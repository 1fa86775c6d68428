#include "whatsapp_web/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace whatsapp_web {
namespace {

const std::string kIds = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";

TEST(WhatsappSettings, EncodesCompactInKeyOrder) {
  Settings s;
  for (std::size_t i = 0; i < kStoreIdSize; ++i) s.store_id[i] = static_cast<std::uint8_t>(i + 1);
  s.ever_linked = true;
  s.restore_session = true;
  EXPECT_EQ(encode_settings(s),
            "{\"storeId\":" + kIds +
                ",\"previewsEnabled\":false,\"everLinked\":true,\"restoreSession\":true,\"shabbatHold\":false}");
  EXPECT_EQ(parse_settings(encode_settings(s)), s);
}

TEST(WhatsappSettings, MissingFlagsAreFalseAndAnyOrderIsRead) {
  auto only_id = parse_settings(" {\"storeId\":" + kIds + "}\n");
  ASSERT_TRUE(only_id) << only_id.error();
  EXPECT_FALSE(only_id->previews_enabled || only_id->ever_linked || only_id->restore_session ||
               only_id->shabbat_hold);
  EXPECT_EQ(only_id->store_id[15], 16);

  auto reordered = parse_settings("{\"shabbatHold\":true,\"storeId\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255]}");
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_TRUE(reordered->shabbat_hold);
  EXPECT_EQ(reordered->store_id[15], 255);
}

TEST(WhatsappSettings, RefusesFilesOutsideTheRules) {
  const std::string ids15 = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]";
  const std::string ids17 = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]";
  const char* refused[] = {
      "",
      "not json",
      "[]",
      "{}",
      "{\"previewsEnabled\":true}",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_settings(text)) << text;

  const std::string more[] = {
      "{\"storeId\":" + ids15 + "}",
      "{\"storeId\":" + ids17 + "}",
      "{\"storeId\":[256,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}",
      "{\"storeId\":[-1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}",
      "{\"storeId\":[1.0,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}",
      "{\"storeId\":[\"1\",2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}",
      "{\"storeId\":\"0102030405060708090a0b0c0d0e0f10\"}",
      "{\"storeId\":null}",
      "{\"storeId\":" + kIds + ",\"extra\":1}",
      "{\"storeId\":" + kIds + ",\"previewsEnabled\":\"true\"}",
      "{\"storeId\":" + kIds + ",\"everLinked\":null}",
      "{\"storeId\":" + kIds + ",\"shabbatHold\":1}",
      "{\"storeId\":" + kIds + ",\"storeId\":" + kIds + "}",
      "{\"storeId\":" + kIds + ",\"restoreSession\":false,\"restoreSession\":true}",
      "{\"storeId\":" + kIds + "} {}",
  };
  for (const auto& text : more) EXPECT_FALSE(parse_settings(text)) << text;
}

TEST(WhatsappSettings, DefaultsAreRandomWithFlagsOff) {
  Settings a = Settings::defaults();
  Settings b = Settings::defaults();
  EXPECT_NE(a.store_id, b.store_id);
  EXPECT_FALSE(store_id_all_zero(a));
  EXPECT_FALSE(a.previews_enabled || a.ever_linked || a.restore_session || a.shabbat_hold);
  EXPECT_TRUE(store_id_all_zero(Settings{}));
}

}  // namespace
}  // namespace whatsapp_web
