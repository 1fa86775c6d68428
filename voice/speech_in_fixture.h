#pragma once
// For the speech-in tests: an isolated environment with the process-wide listening state put
// back, the sidecar double where the sidecar is looked for, and a PATH without the system's
// voice tools.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/scratch.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"
#include "tests/support/files.h"
#include "voice/listen.h"
#include "voice/microphone.h"
#include "voice/settings.h"

namespace voice {

class SpeechInTest : public testsupport::IsolatedTest {
 protected:
  void SetUp() override {
    CLAIMED.store(false);
    *conversation_active().lock_ignoring_poison() = false;
    *wake_armed().lock_ignoring_poison() = false;
    *listening().lock_ignoring_poison() = false;
    *last_partial().lock_ignoring_poison() = "";
  }
  void TearDown() override { CLAIMED.store(false); }

  // The sidecar double at $HOME/Library/Application Support/TolvekOS/bin/Selvane.
  testsupport::FakeTool& sidecar() {
    if (!sidecar_) {
      std::filesystem::create_directories(sidecar_dir());
      sidecar_.emplace(sidecar_dir(), "Selvane");
    }
    return *sidecar_;
  }
  std::filesystem::path sidecar_dir() const { return env.home() / "Library/Application Support/TolvekOS/bin"; }

  // PATH is the test's bin folder alone.
  void only_test_tools() const { ::setenv("PATH", env.bin().c_str(), 1); }

  std::string app_log() const { return testsupport::slurp(env.home() / "Library/Logs/com.velmarix.tolvekos/tolvekos.log"); }
  std::filesystem::path scratch() const { return *core::scratch_dir(); }

  Settings settings;

 private:
  std::optional<testsupport::FakeTool> sidecar_;
};

}  // namespace voice
