/*
 * Fills a folder with placeholder model and voice files, the serialised script and an interpreter
 * link.
 */
#include "tests/support/kokoro_double.h"

#include "tests/support/files.h"

namespace testsupport {

void install_kokoro_double(const std::filesystem::path& voice_folder, const std::filesystem::path& double_program,
                           const core::Json& script) {
  std::filesystem::create_directories(voice_folder / "venv/bin");
  // Throws if the link already exists, so a folder is set up only once.
  std::filesystem::create_symlink(double_program, voice_folder / "venv/bin/python");
  spill(voice_folder / "kokoro-v1.0.onnx", "model");
  spill(voice_folder / "voices-v1.0.bin", "voices");
  spill(voice_folder / "double.json", script.dump());
}

}  // namespace testsupport
