#include "zun_core/selftest.h"

#include <string>

#include "app/log/log.h"
#include "core/text.h"

namespace zun_core {

std::atomic<bool> SELFTEST{false};

void log(std::string_view message) {
  std::string line = "[zun] ";
  line += message;
  app::app_log_line(line);
}

void selftest(std::string_view phrase) {
  SELFTEST.store(true);
  log("selftest armed phrase=" + core::quote_for_log(phrase));
}

}  // namespace zun_core
