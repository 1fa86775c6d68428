// The real program's start-up with and without a usable settings file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "core/json.h"
#include "core/process.h"
#include "tests/support/env.h"
#include "whatsapp_web/settings.h"

namespace whatsapp_web {
namespace {

namespace fs = std::filesystem;

class WhatsappProgramTest : public testsupport::IsolatedTest {
 protected:
  fs::path file = env.home() / "Library" / "Application Support" / "com.velmarix.tolvekos" /
                  "whatsapp-web-native.json";

  // Runs the program with one call and keeps its input open for a second, so a status task
  // that starts has emitted by the time it ends; answers the events it printed.
  std::vector<core::Json> run_once() {
    auto result = core::run_process(
        {.program = "/bin/sh",
         .args = {"-c", R"({ printf '%s\n' "$1"; sleep 1; } | "$0")", TOLVEKOS_BINARY,
                  R"({"id":1,"cmd":"plugin:app|version"})"},
         .env_changes = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
         .timeout = std::chrono::seconds(60)});
    std::vector<core::Json> events;
    EXPECT_TRUE(result) << result.error();
    if (!result) return events;
    EXPECT_EQ(result->exit_code, 0) << result->err;
    std::istringstream lines(result->out);
    for (std::string line; std::getline(lines, line);) {
      auto value = core::parse_strict(line);
      if (value && value->contains("event")) events.push_back(*value);
    }
    return events;
  }

  std::string content() const {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

bool has_status(const std::vector<core::Json>& events) {
  for (const auto& event : events)
    if (event["event"] == "whatsapp-status") return true;
  return false;
}

TEST_F(WhatsappProgramTest, FirstStartCreatesTheFileAndASecondKeepsIt) {
  EXPECT_TRUE(has_status(run_once()));
  std::string first = content();
  auto settings = parse_settings(first);
  ASSERT_TRUE(settings) << first;
  EXPECT_FALSE(store_id_all_zero(*settings));
  EXPECT_FALSE(settings->previews_enabled || settings->ever_linked || settings->restore_session ||
               settings->shabbat_hold);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);

  run_once();
  EXPECT_EQ(content(), first);
}

TEST_F(WhatsappProgramTest, AnInvalidFileIsLeftAloneAndNoStatusIsSent) {
  fs::create_directories(file.parent_path());
  const std::string invalid =
      "{\"storeId\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],\"previewsEnabled\":false,\"theme\":1}";
  std::ofstream(file, std::ios::binary) << invalid;

  EXPECT_FALSE(has_status(run_once()));
  EXPECT_EQ(content(), invalid);
}

}  // namespace
}  // namespace whatsapp_web
