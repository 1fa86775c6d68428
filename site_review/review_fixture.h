#pragma once
// A test's own review root: an isolated home whose workspace pack names the settings a test
// gives it.

#include <filesystem>
#include <string>

#include "core/json.h"
#include "site_review/review.h"
#include "tests/support/env.h"
#include "tests/support/files.h"
#include "workspace/workspace.h"

namespace site_review::review {

class ReviewEnv : public testsupport::IsolatedTest {
 protected:
  // Sets one member of the pack's "legacy" settings.
  void set_setting(const std::string& key, const std::string& value) {
    legacy_[key] = value;
    std::filesystem::create_directories(workspace::dir());
    testsupport::spill(workspace::dir() / "workspace-pack.json", core::dump_compact(core::Json{{"legacy", legacy_}}));
  }
  void set_review_root(const std::filesystem::path& root) { set_setting("reviewRoot", root.string()); }

  std::filesystem::path root() const { return sr_root(); }
  std::filesystem::path lineup() const { return sr_root() / "lineup.json"; }

 private:
  core::Json legacy_ = core::Json::object();
};

}  // namespace site_review::review
