/*
 * Marks a message as the voice module's and writes it to the application log.
 */
#include "voice/settings.h"

#include <string>

#include "log/log.h"

namespace voice {

void log(std::string_view message) {
  std::string line = "[voice] ";
  line += message;
  applog::app_log_line(line);
}

}  // namespace voice
