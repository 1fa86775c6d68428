#pragma once
// A fresh, private environment for one test: its own root folder with HOME, TMPDIR and a
// bin folder that is the first entry of PATH; XDG_CONFIG_HOME, XDG_RUNTIME_DIR, DISPLAY and
// WAYLAND_DISPLAY are unset. Everything is put back on destruction.
// Changes process-wide environment variables: not for tests that run threads at the time.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class IsolatedEnv {
 public:
  // Makes <TMPDIR or /tmp>/tolvekos-test-XXXXXX with home/, tmp/ and bin/ in it and sets
  // HOME=<root>/home, TMPDIR=<root>/tmp, PATH=<root>/bin:/usr/bin:/bin. Throws on failure.
  IsolatedEnv();
  // Restores the variables (unset ones are unset again) and the working folder the test
  // started in, and removes the root.
  ~IsolatedEnv();
  IsolatedEnv(const IsolatedEnv&) = delete;
  IsolatedEnv& operator=(const IsolatedEnv&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& tmp() const { return tmp_; }
  const std::filesystem::path& bin() const { return bin_; }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::filesystem::path root_, home_, tmp_, bin_;
  std::filesystem::path cwd_;
};

// A test fixture whose every test runs in its own IsolatedEnv.
class IsolatedTest : public ::testing::Test {
 protected:
  IsolatedEnv env;
};

}  // namespace testsupport
