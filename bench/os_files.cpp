// Files the page saves and reads back (chat attachments, previews) and the recent-files
// listing of the launcher, with coreutils' base64 beside them for scale.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/process.h"
#include "core/base64.h"
#include "core/random.h"
#include "os/folders.h"
#include "os/listings.h"
#include "os/user_files.h"

namespace {

namespace fs = std::filesystem;

// Times saving base64 text as a file, reading a file back as base64 and listing recent files, with
// the base64 tool run through a shell for the same two conversions. A benchmark first makes a
// BenchHome, which moves HOME to a fresh folder, then prepares its input, and only then enters the
// timed loop. HOME belongs to the whole process, so only one home may be in use at a time.
constexpr std::size_t kSaveBytes = 60 * 1024 * 1024;
constexpr std::size_t kReadBytes = 12 * 1024 * 1024;

// A home of its own, removed at the end.
class BenchHome {
 public:
  BenchHome() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "tolvekos-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    ::setenv("HOME", root_.c_str(), 1);
  }
  ~BenchHome() {
    // With an error code, file errors are returned; an exception leaving a destructor would end
    // the program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

void BM_SaveFile(benchmark::State& state) {
  BenchHome home;
  const std::string b64 = core::base64_encode(core::random_bytes(kSaveBytes));
  for (auto _ : state) {
    auto saved = os::os_file_save("attachment.bin", b64);
    if (!saved) state.SkipWithError(saved.error().c_str());
    state.PauseTiming();
    // The result holds a path only on success, and the removal is kept out of the measured time.
    if (saved) fs::remove(saved->path);
    state.ResumeTiming();
  }
  // Counts raw bytes, not base64 characters: 62,914,560 bytes arrive as 83,886,080 characters.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSaveBytes));
}
BENCHMARK(BM_SaveFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadBack(benchmark::State& state) {
  BenchHome home;
  fs::create_directories(home.root() / "Downloads");
  const fs::path file = home.root() / "Downloads/preview.png";
  // The temporary stream closes at the end of this statement, so the whole file is written before
  // the first read.
  std::ofstream(file, std::ios::binary) << core::random_bytes(kReadBytes);
  for (auto _ : state) {
    auto read = os::os_file_read_b64(file.string());
    if (!read) state.SkipWithError(read.error().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadBytes));
}
BENCHMARK(BM_ReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();

// coreutils doing the same conversions from file to file, process start included.
void coreutils_base64(benchmark::State& state, std::size_t bytes, bool decode) {
  BenchHome home;
  const fs::path raw = home.root() / "raw", text = home.root() / "text", out = home.root() / "out";
  const std::string data = core::random_bytes(bytes);
  std::ofstream(raw, std::ios::binary) << data;
  std::ofstream(text, std::ios::binary) << core::base64_encode(data);
  // The "sh" after the script becomes $0, which makes the input $1 and the output $2. The
  // redirection empties the output file on each run, so nothing needs removing between iterations.
  const std::string script = decode ? "base64 -d \"$1\" > \"$2\"" : "base64 -w0 \"$1\" > \"$2\"";
  const core::ProcessRequest request{.program = "/bin/sh",
                               .args = {"-c", script, "sh", (decode ? text : raw).string(), out.string()}};
  for (auto _ : state) {
    auto run = core::run_process(request);
    if (!run || !run->success()) state.SkipWithError("base64 failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_CoreutilsDecode60MiB(benchmark::State& state) { coreutils_base64(state, kSaveBytes, true); }
// Wall time, because the conversion runs in a child process, outside this thread's CPU time.
BENCHMARK(BM_CoreutilsDecode60MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_CoreutilsEncode12MiB(benchmark::State& state) { coreutils_base64(state, kReadBytes, false); }
BENCHMARK(BM_CoreutilsEncode12MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecentFiles(benchmark::State& state) {
  BenchHome home;
  const int per_folder = static_cast<int>(state.range(0)) / 3;
  std::int64_t entries = 0;
  for (const char* folder : {"Downloads", "Desktop", "Documents"}) {
    const fs::path dir = home.root() / folder;
    fs::create_directories(dir);
    for (int i = 0; i < per_folder; ++i, ++entries) {
      const fs::path file = dir / ("file-" + std::to_string(i) + ".txt");
      std::ofstream(file) << i;
      // Scatters the modification times so that they do not follow the file numbers: file 12 gets
      // offset 95,028, file 13 gets 2,947. UTIME_OMIT leaves the access time alone.
      const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(1'700'000'000 + (i * 7919) % 100'000), 0}};
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(os::os_recent_files(home.root()));
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_RecentFiles)->Arg(30000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
