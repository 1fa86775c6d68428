#include "helpers/mirelo/selftest.h"

namespace mirelo {

int selfTest(std::span<char* const>) {
  // No checks are built into this helper yet; with nothing checked it must not report a pass.
  return 1;
}

}  // namespace mirelo
