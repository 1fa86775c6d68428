#pragma once
// Root ignores file permission bits, so a test that needs a write or a read to be refused by
// the mode of a file or folder drops, while this guard lives, the calling thread's
// capabilities that override them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER).
// Capabilities are per thread: only work done on the constructing thread is affected.
// As an ordinary user it does nothing. Throws std::runtime_error when capset fails.

namespace testsupport {

class WithoutFileOverrides {
 public:
  WithoutFileOverrides();
  ~WithoutFileOverrides();
  WithoutFileOverrides(const WithoutFileOverrides&) = delete;
  WithoutFileOverrides& operator=(const WithoutFileOverrides&) = delete;

 private:
  bool changed_ = false;
  unsigned saved_effective_[2] = {0, 0};
};

}  // namespace testsupport
