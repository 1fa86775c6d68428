/*
 * Drives the updater and process plugins through the same calls a page makes, against a local
 * release server, and checks both the answers and the files on disk. Each test publishes a signed
 * release, calls the updater, and looks at the executable and its staged neighbour, before and
 * after a restart where that matters. The cases cover a newer release, an unchanged version, and a
 * release whose signed version contradicts its description.
 */
#include "shell/plugins/updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "shell/plugins/process.h"
#include "shell/testing/test_backend.h"
#include "tests/support/env.h"
#include "tests/support/http_server.h"
#include "tests/support/test_ca.h"
#include "updater/test_signer.h"

namespace shell::plugins {
namespace {

namespace fs = std::filesystem;
using core::Json;
using updater::testing::Signer;

// The updater and process plugins in a test application, over a release server with a test
// CA, updating a stand-in executable.
class UpdaterPluginTest : public testsupport::IsolatedTest {
 protected:
  // The options are handed over directly, so start() reads neither the configuration nor
  // /proc/self/exe, and an install touches the site's executable instead of the test binary.
  void SetUp() override {
    std::vector<std::unique_ptr<Plugin>> plugins;
    plugins.push_back(std::make_unique<UpdaterPlugin>(site.options()));
    plugins.push_back(std::make_unique<ProcessPlugin>());
    app.emplace(InvokeHandler{}, std::move(plugins));
  }

  // Replaces what the site serves. The version is given twice, in the description and inside the
  // signed comment, so a test can make the two disagree. No date is set, which is why the expected
  // offers have a null date.
  void publish(const std::string& version, const std::string& artefact, const std::string& comment) {
    served = artefact;
    description = {{"version", version},
                   {"notes", "What changed"},
                   {"url", server.url("/artefact")},
                   {"signature", core::base64_encode(signer.sign(artefact, comment))}};
  }

  shelltest::Outcome call(const std::string& command) { return app->call(command, Json::object()); }

  // The references below bind to parts of site, so it must be declared before them. app comes last
  // and is therefore destroyed first, while the server and files still exist.
  updater::testing::ReleaseSite site{env.tmp()};
  testsupport::HttpServer& server = site.server;
  const Signer& signer = site.signer;
  const fs::path& exe = site.exe;
  Json& description = site.description;
  std::string& served = site.served;
  std::optional<shelltest::TestApp> app;
};

TEST_F(UpdaterPluginTest, ANewerReleaseIsInstalledOnRestart) {
  publish("0.1.38", "new program", "file:tolvekos\tversion:0.1.38");
  const core::OrderedJson offer = {{"body", "What changed"}, {"currentVersion", "0.1.37"}, {"date", nullptr},
                                   {"version", "0.1.38"}};
  auto checked = call("plugin:updater|check");
  ASSERT_TRUE(checked.ok) << checked.value;
  EXPECT_EQ(checked.value, offer);

  auto installed = call("plugin:updater|download_and_install");
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_EQ(installed.value, offer);
  // Staging must leave the running program untouched; the new bytes wait at staged_path until the
  // restart.
  EXPECT_EQ(Signer::slurp(exe), "running program");
  EXPECT_EQ(Signer::slurp(updater::staged_path(exe)), "new program");

  auto restarted = call("plugin:process|restart");
  EXPECT_TRUE(restarted.ok) << restarted.value;
  EXPECT_EQ(Signer::slurp(exe), "new program");
  // The staged file is gone once it is installed, so a later restart has nothing left to repeat.
  EXPECT_FALSE(fs::exists(updater::staged_path(exe)));
}

TEST_F(UpdaterPluginTest, NothingNewerAnswersNull) {
  // The same version as the running one, 0.1.37, does not count as newer even though the release
  // is properly signed.
  publish("0.1.37", "same program", "version:0.1.37");
  for (const std::string key : {"plugin:updater|check", "plugin:updater|download_and_install"}) {
    auto out = call(key);
    EXPECT_TRUE(out.ok) << key << ": " << out.value;
    EXPECT_EQ(out.value, nullptr) << key;
  }
  EXPECT_FALSE(fs::exists(updater::staged_path(exe)));
}

TEST_F(UpdaterPluginTest, ARefusedReleaseAndALeftoverAreNotInstalled) {
  // Staged by an earlier run, not checked by this one.
  Signer::write(updater::staged_path(exe), "leftover");
  // The description offers 0.1.38 but the signature's comment says 0.1.39, so the release is
  // refused although its signature matches the artefact.
  publish("0.1.38", "new program", "version:0.1.39");
  auto installed = call("plugin:updater|download_and_install");
  EXPECT_FALSE(installed.ok);
  EXPECT_TRUE(installed.value.get<std::string>().starts_with("Version mismatch")) << installed.value;

  // The restart itself succeeds because this run marked nothing as pending. A staged file on disk
  // is not enough to be installed, so both files keep their contents.
  EXPECT_TRUE(call("plugin:process|restart").ok);
  EXPECT_EQ(Signer::slurp(exe), "running program");
  EXPECT_EQ(Signer::slurp(updater::staged_path(exe)), "leftover");
}

}  // namespace
}  // namespace shell::plugins
