#include "zun_core/selftest.h"

#include <string>

#include "core/text.h"
#include "log/log.h"

namespace zun_core {

std::atomic<bool> SELFTEST{false};

void log(std::string_view message) {
  std::string line = "[zun] ";
  line += message;
  applog::app_log_line(line);
}

void selftest(std::string_view phrase) {
  SELFTEST.store(true);
  log("selftest armed phrase=" + core::quote_for_log(phrase));
}

}  // namespace zun_core
