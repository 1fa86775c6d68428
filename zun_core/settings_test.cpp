/*
 * Exercises the settings file through its public functions, comparing both the bytes on disk and
 * the record read from them. One table covers merging and type defaults; separate tests cover a
 * reader racing a writer, the size limit, a write the system refuses and the order of the voice
 * reasons. The voice tests also change install and failure state that is not part of the fixture,
 * so it is put back by hand at the end.
 */
#include "zun_core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/files.h"

#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/privileges.h"
#include "zun_core/folders.h"
#include "zun_core/voice_state.h"

namespace zun_core {
namespace {

namespace fs = std::filesystem;
using core::Json;

class SettingsTest : public testsupport::IsolatedTest {
 protected:
  fs::path file() const { return app_dir() / "zun/settings.json"; }
  // The expected compact record, in the order settings_record() gives its members. The speed is
  // passed as text because the notation counts: an integer 2 in the file has to come back as 2.0.
  static std::string record(const char* voice, const char* model, const char* speed, const char* tts) {
    return std::string("{\"kokoroVoice\":\"") + voice + "\",\"model\":\"" + model + "\",\"speed\":" + speed +
           ",\"tts\":\"" + tts + "\"}";
  }
};

TEST_F(SettingsTest, WithoutAFileEveryValueIsItsDefault) {
  EXPECT_EQ(core::dump_compact(settings_record()), record("af_heart", "", "1.0", "auto"));
  EXPECT_EQ(settings(), Json::object());
  // Reading the defaults must not create the file.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsTest, SetMergesKnownMembersAndRewritesTheFile) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // the file's bytes, none for no file
    Json patch;
    std::string after;                  // the file's bytes
    std::string record;
  };
  // Each case pairs the bytes written with the record read, since the two can differ: a string
  // speed is stored as "fast" but reads as 1.0, and a null model is stored as null but reads as an
  // empty string.
  const std::vector<Case> cases = {
      {"tts and an unknown member", std::nullopt, {{"tts", "apple"}, {"colour", "red"}},
       "{\n  \"tts\": \"apple\"\n}", record("af_heart", "", "1.0", "apple")},
      {"an integer speed", std::nullopt, {{"speed", 2}}, "{\n  \"speed\": 2\n}", record("af_heart", "", "2.0", "auto")},
      {"a string speed", std::nullopt, {{"speed", "fast"}}, "{\n  \"speed\": \"fast\"\n}",
       record("af_heart", "", "1.0", "auto")},
      {"a null patch", std::string(R"({"model":"m"})"), nullptr, "{\n  \"model\": \"m\"\n}",
       record("af_heart", "m", "1.0", "auto")},
      {"an empty patch creates the file", std::nullopt, Json::object(), "{}", record("af_heart", "", "1.0", "auto")},
      {"a file holding an array", std::string("[1,2]"), {{"tts", "apple"}}, "[\n  1,\n  2\n]",
       record("af_heart", "", "1.0", "auto")},
      {"an invalid file", std::string("{not json"), {{"tts", "apple"}}, "{\n  \"tts\": \"apple\"\n}",
       record("af_heart", "", "1.0", "apple")},
      {"a hand-written member kept and sorted at every level",
       std::string(R"({"zeta":{"b":1,"a":[{"y":1,"x":2}]},"tts":"apple","kokoroVoice":7})"),
       {{"kokoroVoice", ""}, {"model", nullptr}},
       "{\n  \"kokoroVoice\": \"\",\n  \"model\": null,\n  \"tts\": \"apple\",\n  \"zeta\": {\n    \"a\": [\n"
       "      {\n        \"x\": 2,\n        \"y\": 1\n      }\n    ],\n    \"b\": 1\n  }\n}",
       record("", "", "1.0", "apple")},
      {"a wrong-typed tts reads as the default", std::nullopt, {{"tts", 5}}, "{\n  \"tts\": 5\n}",
       record("af_heart", "", "1.0", "auto")},
      {"a file that is not UTF-8 reads as empty", std::string("{\"tts\":\"\xff\"}"), {{"model", "m"}},
       "{\n  \"model\": \"m\"\n}", record("af_heart", "m", "1.0", "auto")},
  };
  for (const auto& c : cases) {
    // Without this the members stored by one case would be merged into the next.
    fs::remove(file());
    if (c.before) {
      // The folder is made here only for a case that brings its own file; otherwise settings_set
      // has to manage with what is there.
      fs::create_directories(file().parent_path());
      testsupport::spill(file(), *c.before);
    }
    auto result = settings_set(c.patch);
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_EQ(core::dump_compact(*result), c.record) << c.what;
    EXPECT_EQ(testsupport::slurp(file()), c.after) << c.what;
    // The answer of settings_set and a later read must agree, so the record cannot be a mere echo
    // of the patch.
    EXPECT_EQ(core::dump_compact(settings_record()), c.record) << c.what;
  }
  EXPECT_EQ(fs::directory_iterator(file().parent_path())->path(), file()) << "no temporary left beside";
}

TEST_F(SettingsTest, TheRecordComesFromOneVersionOfTheFile) {
  fs::create_directories(file().parent_path());
  // All four members differ between the versions, so a record put together from two reads, such as
  // a1 with b2, equals neither expected text.
  const std::string versions[2][2] = {
      {R"({"kokoroVoice":"a1","model":"a2","speed":1.5,"tts":"apple"})", record("a1", "a2", "1.5", "apple")},
      {R"({"kokoroVoice":"b1","model":"b2","speed":0.5,"tts":"auto"})", record("b1", "b2", "0.5", "auto")}};
  // The file has to exist before the first read; a record of defaults would be counted as mixed.
  ASSERT_TRUE(core::replace_file(file(), versions[0][0]));
  std::atomic<bool> reading{true};
  std::thread writer([&] {
    for (int round = 0; reading; ++round) (void)core::replace_file(file(), versions[round % 2][0]);
  });
  // Only the first mismatch is kept as the example, while mixed goes on counting all of them.
  int mixed = 0;
  std::string example;
  for (int call = 0; call < 3000; ++call) {
    const std::string got = core::dump_compact(settings_record());
    if (got != versions[0][1] && got != versions[1][1] && mixed++ == 0) example = got;
  }
  // The writer loops until this is false, so it must be cleared before the join or the join would
  // not return.
  reading = false;
  writer.join();
  EXPECT_EQ(mixed, 0) << example;
}

TEST_F(SettingsTest, AnOversizedFileReadsAsTheDefaults) {
  fs::create_directories(file().parent_path());
  // The padding alone is kMaxSettingsBytes long, and the JSON is valid with tts set to apple, so
  // "auto" can come only from the size limit.
  testsupport::spill(file(), R"({"tts":"apple","pad":")" + std::string(kMaxSettingsBytes, 'x') + "\"}");
  EXPECT_EQ(setting_str("tts", "auto"), "auto");
}

TEST_F(SettingsTest, AFailedWriteAnswersTheSystemsDescription) {
  // With mode 0500 the folder can be read and searched, but no file can be created in it, which
  // the write needs for the new file it makes beside the old one.
  fs::create_directories(file().parent_path());
  testsupport::spill(file(), R"({"tts":"apple"})");
  ::chmod(file().parent_path().c_str(), 0500);
  {
    // A privileged user is not held back by mode bits, so the overrides are given up for this
    // block and the refusal is real.
    testsupport::WithoutFileOverrides as_a_user;
    auto result = settings_set(Json{{"tts", "auto"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Permission denied (os error 13)");
  }
  ::chmod(file().parent_path().c_str(), 0700);
  // The refused write must leave the old content as it was.
  EXPECT_EQ(testsupport::slurp(file()), R"({"tts":"apple"})");
}

// Works from the weakest reason to the strongest. Earlier causes stay in place as each new one is
// added, so every step shows that the new reason is checked before those already present.
TEST_F(SettingsTest, VoiceSkipReasonInItsOrder) {
  const fs::path voice = voice_dir();
  fs::create_directories(voice / "venv/bin");
  testsupport::spill(voice / "venv/bin/python", "");
  ::chmod((voice / "venv/bin/python").c_str(), 0755);
  testsupport::spill(voice / "kokoro-v1.0.onnx", "m");
  testsupport::spill(voice / "voices-v1.0.bin", "v");
  // With the interpreter executable, both model files present and no failure recorded, nothing is
  // left to report; a backend other than "apple" changes nothing.
  EXPECT_EQ(voice_skip_reason(std::nullopt), "ready");
  EXPECT_EQ(voice_skip_reason("avspeech"), "ready");

  set_failure("synthesis-failed");
  EXPECT_EQ(voice_skip_reason(std::nullopt), "synthesis-failed");
  // The failure set above is still recorded, but the state of the folder is checked first.
  fs::remove(voice / "voices-v1.0.bin");
  EXPECT_EQ(voice_skip_reason(std::nullopt), "models-missing");
  // What lock() returns is a temporary that ends with this statement, so it is not held during the
  // call that follows.
  install_state().lock().value()->busy = true;
  EXPECT_EQ(voice_skip_reason(std::nullopt), "repair-in-progress");
  ASSERT_TRUE(settings_set(Json{{"tts", "apple"}}));
  EXPECT_EQ(voice_skip_reason(std::nullopt), "tts=apple");
  EXPECT_EQ(voice_skip_reason("apple"), "backend=apple");

  // This state would otherwise carry over into tests that run later in the same process.
  install_state().lock().value()->busy = false;
  *voice_failure().lock().value() = std::nullopt;
}

}  // namespace
}  // namespace zun_core
