// Our own cost per synthesized sentence: the request, the worker lock, the line exchange and
// the reply, against a worker double that answers at once (the model's time is not ours).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "voice/kokoro.h"
#include "zun_core/folders.h"

namespace {

namespace fs = std::filesystem;

// A voice folder whose interpreter is the worker double, made once for the whole run.
class DoubleVoiceFolder {
 public:
  DoubleVoiceFolder() {
    std::string root = "/tmp/tolvekos-bench-XXXXXX";
    if (::mkdtemp(root.data()) == nullptr) std::abort();
    root_ = root;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("TMPDIR", root_.c_str(), 1);
    const fs::path folder = zun_core::voice_dir();
    fs::create_directories(folder / "venv/bin");
    fs::create_symlink(TOLVEKOS_KOKORO_WORKER_DOUBLE, folder / "venv/bin/python");
    std::ofstream(folder / "kokoro-v1.0.onnx") << "model";
    std::ofstream(folder / "voices-v1.0.bin") << "voices";
    std::ofstream(folder / "double.json") << R"({"write": false})";
  }
  ~DoubleVoiceFolder() {
    voice::kokoro_worker().lock_ignoring_poison()->reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

 private:
  fs::path root_;
};

void BM_KokoroSynthesis(benchmark::State& state) {
  static DoubleVoiceFolder folder;
  const voice::Settings settings;
  if (!voice::kokoro_synth(settings, "Warm up.", "af_heart", 1.0)) state.SkipWithError("the worker did not start");
  for (auto _ : state) {
    auto done = voice::kokoro_synth(settings, "This sentence is about as long as most spoken ones are.", "af_heart", 1.0);
    if (!done) state.SkipWithError(done.error().c_str());
    benchmark::DoNotOptimize(done);
  }
  state.SetLabel("per synthesis");
}
BENCHMARK(BM_KokoroSynthesis)->Unit(benchmark::kMicrosecond);

}  // namespace
