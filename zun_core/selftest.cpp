#include "zun_core/selftest.h"

#include <string>

#include "zun_core/folders.h"
#include "core/text.h"

namespace zun_core {

std::atomic<bool> SELFTEST{false};

void selftest(std::string_view phrase) {
  SELFTEST.store(true);
  log("selftest armed phrase=" + core::quote_for_log(phrase));
}

}  // namespace zun_core
