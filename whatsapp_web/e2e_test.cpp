// The real program's start-up with and without a usable settings file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/json.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/program.h"
#include "whatsapp_web/settings.h"

namespace whatsapp_web {
namespace {

namespace fs = std::filesystem;

class WhatsappProgramTest : public testsupport::IsolatedTest {
 protected:
  fs::path file = env.home() / "Library" / "Application Support" / "com.velmarix.tolvekos" /
                  "whatsapp-web-native.json";
};

bool has_status(const std::vector<core::Json>& events) {
  for (const auto& event : events)
    if (event["event"] == "whatsapp-status") return true;
  return false;
}

TEST_F(WhatsappProgramTest, FirstStartCreatesTheFileAndASecondKeepsIt) {
  {
    testsupport::Program program(env);
    EXPECT_EQ(program.wait_event("whatsapp-status")["event"], "whatsapp-status");
    EXPECT_EQ(program.finish().code, 0);
  }
  std::string first = testsupport::slurp(file);
  auto settings = parse_settings(first);
  ASSERT_TRUE(settings) << first;
  EXPECT_FALSE(store_id_all_zero(*settings));
  EXPECT_FALSE(settings->previews_enabled || settings->ever_linked || settings->restore_session ||
               settings->shabbat_hold);
  EXPECT_EQ(testsupport::mode_of(file), 0600u);

  testsupport::Program second(env);
  EXPECT_EQ(second.finish().code, 0);
  EXPECT_EQ(testsupport::slurp(file), first);
}

TEST_F(WhatsappProgramTest, AnInvalidFileIsLeftAloneAndNoStatusIsSent) {
  fs::create_directories(file.parent_path());
  const std::string invalid =
      "{\"storeId\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],\"previewsEnabled\":false,\"theme\":1}";
  std::ofstream(file, std::ios::binary) << invalid;

  testsupport::Program program(env);
  EXPECT_EQ(program.call("plugin:app|version")["ok"], true);
  // A status task would have emitted by now: it sends its first status as it starts.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(program.finish().code, 0);
  EXPECT_FALSE(has_status(program.events()));
  EXPECT_EQ(testsupport::slurp(file), invalid);
}

}  // namespace
}  // namespace whatsapp_web
