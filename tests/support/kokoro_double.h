#pragma once
// A complete local voice folder whose interpreter is the Kokoro worker double
// (tests/support/doubles/kokoro_worker_double.cpp): venv/bin/python links to the double, the
// model and voice files hold a few bytes, and double.json holds the double's script. Tests that
// use it get the double's path from their build (TOLVEKOS_KOKORO_WORKER_DOUBLE).

#include <filesystem>

#include "core/json.h"

namespace testsupport {

void install_kokoro_double(const std::filesystem::path& voice_folder, const std::filesystem::path& double_program,
                           const core::Json& script = core::Json::object());

}  // namespace testsupport
