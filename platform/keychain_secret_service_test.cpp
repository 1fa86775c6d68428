// The Secret Service keychain against a real keyring: the test runs itself again inside a
// private D-Bus session (dbus-run-session) where it starts gnome-keyring-daemon, unlocked by
// a test password, with a fresh HOME.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/process.h"
#include "platform/keychain.h"
#include "tests/support/env.h"

namespace {

// One test case plays two roles, told apart by an environment variable. The outer run prepares a
// runtime directory and a suppression file under the isolated root, then starts this same binary
// with a filter for this one test and the variable set. The inner run finds the variable and goes
// straight to round_trip, which must start the daemon before it touches the keychain. Inner
// failures reach the outer run through the exit status and the captured output.
constexpr const char* kInsideSession = "TOLVEKOS_KEYRING_SESSION";
constexpr const char* kDbusRunSession = "/usr/bin/dbus-run-session";
constexpr const char* kKeyringDaemon = "/usr/bin/gnome-keyring-daemon";

using platform::KeychainRecord;
using platform::KeychainStatus;

// Runs on the session bus the outer test made.
void round_trip() {
  // The daemon that stays in the background may inherit the output pipes. Discarding the output
  // keeps this call from waiting on them until the timeout.
  auto started = core::run_process({.program = kKeyringDaemon,
                                    .args = {"--unlock", "--components=secrets"},
                                    .stdin_data = "testpw",
                                    .timeout = std::chrono::seconds(20),
                                    .discard_output = true});
  ASSERT_TRUE(started && started->success()) << (started ? "daemon failed" : started.error());

  auto keychain = platform::secret_service_keychain();
  const std::string service = "com.velmarix.tolvekos.vault";
  // The explicit length keeps all five bytes: v, NUL, 0xff, newline and 1. Built from the literal
  // alone, the string would end after the v.
  const std::string binary("v\0\xff\n1", 5);

  // With nothing stored yet, list reports item_not_found just as find does, rather than an empty
  // vector.
  EXPECT_EQ(keychain->find(service, "ai.chatgpt.apiKey").error(), KeychainStatus::item_not_found);
  EXPECT_EQ(keychain->list(service).error(), KeychainStatus::item_not_found);

  ASSERT_TRUE(platform::store(*keychain, service, "ai.chatgpt.apiKey", "sk-first"));
  // A second store under the same account must overwrite: the find below expects "sk-second", and
  // the listing expects the account once.
  ASSERT_TRUE(platform::store(*keychain, service, "ai.chatgpt.apiKey", "sk-second"));
  ASSERT_TRUE(platform::store(*keychain, service, " padded Key", binary));
  // An item of another service, which must not turn up in the listing of the first one.
  ASSERT_TRUE(platform::store(*keychain, "com.velmarix.tolvekos.relay", "token", "t"));
  // Unlike store, add refuses an account that exists and replace refuses one that does not. The
  // find that follows also shows that the refused "x" changed nothing.
  EXPECT_EQ(keychain->add(service, "ai.chatgpt.apiKey", "x").error(), KeychainStatus::duplicate_item);
  EXPECT_EQ(keychain->replace(service, "absent", "x").error(), KeychainStatus::item_not_found);

  EXPECT_EQ(keychain->find(service, "ai.chatgpt.apiKey").value(), "sk-second");
  EXPECT_EQ(keychain->find(service, " padded Key").value(), binary);
  // The leading space belongs to the account name, so the trimmed name is a different, absent
  // item.
  EXPECT_EQ(keychain->find(service, "padded Key").error(), KeychainStatus::item_not_found);

  auto listed = keychain->list(service);
  ASSERT_TRUE(listed);
  std::vector<KeychainRecord> sorted = *listed;
  // The order of the listing is not part of the check. Sorted by bytes, the space (0x20) of "
  // padded Key" comes before the "a" (0x61) of the other account.
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.account < b.account; });
  EXPECT_EQ(sorted, (std::vector<KeychainRecord>{{service, " padded Key"}, {service, "ai.chatgpt.apiKey"}}));

  EXPECT_TRUE(keychain->remove(service, "ai.chatgpt.apiKey"));
  EXPECT_EQ(keychain->remove(service, "ai.chatgpt.apiKey").error(), KeychainStatus::item_not_found);
  EXPECT_EQ(keychain->find(service, "ai.chatgpt.apiKey").error(), KeychainStatus::item_not_found);
  EXPECT_EQ(keychain->find("", "x").error(), KeychainStatus::bad_parameter);

  // The data went to the keyring's own encrypted store, not into a plain file.
  const auto home = std::filesystem::path(std::getenv("HOME"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("sk-second"), std::string::npos) << entry.path();
  }
}

// GIO's asynchronous proxy set-up, used inside libsecret, leaks a few bytes per item object;
// the sanitizer build would fail on them. Only those two libraries are suppressed, with full
// stacks so that the match sees them.
std::string leak_suppressions(const std::filesystem::path& folder) {
  // The sanitizer splits its options at colons, so the folder's path must not contain one. The
  // file has to stay in place until the child has read it.
  const auto file = folder / "lsan.supp";
  std::ofstream(file) << "leak:libgio-2.0.so\nleak:libsecret-1.so\n";
  return "fast_unwind_on_malloc=0:suppressions=" + file.string();
}

class SecretServiceKeychain : public testsupport::IsolatedTest {};

TEST_F(SecretServiceKeychain, RoundTripsThroughARealKeyring) {
  // This test must come first, or the inner run would open another session and start itself again
  // without end.
  if (std::getenv(kInsideSession)) {
    round_trip();
    return;
  }
  if (access(kDbusRunSession, X_OK) != 0 || access(kKeyringDaemon, X_OK) != 0)
    GTEST_SKIP() << "needs the packages dbus and gnome-keyring";
  const auto runtime = env.root() / "run";
  std::filesystem::create_directory(runtime);
  // A runtime directory must be accessible to its owner alone, so the mode is set outright to 0700
  // whatever the umask left.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The link is resolved here because in the child /proc/self/exe would name dbus-run-session. The
  // "--" ends that tool's own options, so the filter reaches the test binary.
  auto run = core::run_process(
      {.program = kDbusRunSession,
       .args = {"--", std::filesystem::read_symlink("/proc/self/exe").string(),
                fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name())},
       .env_changes = {{kInsideSession, "1"},
                       {"XDG_RUNTIME_DIR", runtime.string()},
                       {"DISPLAY", std::nullopt},
                       {"WAYLAND_DISPLAY", std::nullopt},
                       {"LSAN_OPTIONS", leak_suppressions(env.root())}},
       .timeout = std::chrono::seconds(90)});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->success()) << run->out << run->err;
  // A run that skipped the test or matched none also exits with success, so the summary has to
  // show that one test passed.
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
}

}  // namespace
