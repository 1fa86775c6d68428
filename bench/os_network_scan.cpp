// The metadata scan's project walk beside find(1) over the same tree, the walk stopping at
// its budget in a large tree, and a 60 MiB download over loopback TLS beside curl -o.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/process.h"
#include "core/time.h"
#include "os/net.h"
#include "os/scan.h"

namespace {

namespace fs = std::filesystem;

// Times find_projects against find on an equal tree, then on a tree far larger than its entry
// budget, and net_download against curl from an equal local server. Each benchmark makes a
// TempHome, which points HOME at a new folder, and builds its tree or server there before the
// timed loop starts. HOME is shared by the whole process, so these homes must not overlap. The two
// sides of a comparison report the same item or byte count per iteration, so their rates can be
// set side by side.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "tolvekos-bench-XXXXXX").string();
    // Throws before HOME is changed, so a benchmark never goes on with the previous home.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    ::setenv("HOME", root_.c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Under each root: 10 groups of 10 folders of 10 leaves; every other leaf a repository
// holding only ".git". 3,330 entries the walk looks at, within its budget.
std::int64_t project_tree(const fs::path& home) {
  std::int64_t entries = 0;
  for (const char* root : {"Projects", "Developer", "Documents"})
    for (int g = 0; g < 10; ++g)
      for (int f = 0; f < 10; ++f)
        for (int l = 0; l < 10; ++l) {
          const fs::path leaf = home / root / ("g" + std::to_string(g)) / ("f" + std::to_string(f)) / ("l" + std::to_string(l));
          // Missing parents are made on the way. Leaves lie three levels below a root and ".git"
          // four: g0/f0/l1/.git exists, while g0/f0/l0 stays empty.
          fs::create_directories(l % 2 ? leaf / ".git" : leaf);
          entries += (f == 0 && l == 0 ? 2 : 0) + (l == 0 ? 1 : 0) + 1;
        }
  return entries;
}

os::ScanSettings settings_for(const fs::path& home) {
  os::ScanSettings settings;
  // Only the roots are set; the other settings, the entry budget among them, keep their defaults.
  settings.project_roots = {home / "Projects", home / "Developer", home / "Documents"};
  return settings;
}

void BM_ProjectWalk(benchmark::State& state) {
  TempHome home;
  const std::int64_t entries = project_tree(home.root());
  const auto settings = settings_for(home.root());
  // Read once, so that every iteration gets the same time.
  const std::int64_t now = core::unix_seconds(core::system_clock().now());
  for (auto _ : state) benchmark::DoNotOptimize(os::find_projects(settings, now));
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_ProjectWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindSameTree(benchmark::State& state) {
  TempHome home;
  const std::int64_t entries = project_tree(home.root());
  const auto h = home.root().string();
  // The minimum depth leaves out the roots themselves, and the maximum of 4 just reaches ".git"
  // inside a leaf. Names in the parentheses are pruned, neither printed nor entered; other folders
  // are printed. So g0/f0/l1 is listed but its ".git" is not.
  const core::ProcessRequest find{
      .program = "/usr/bin/find",
      .args = {h + "/Projects", h + "/Developer", h + "/Documents", "-mindepth", "1", "-maxdepth", "4", "(", "-name",
               ".*", "-o", "-name", "dist", "-o", "-name", "build", "-o", "-name", "target", "-o", "-name", "vendor",
               "-o", "-name", "Library", "-o", "-name", "node_modules", ")", "-prune", "-o", "-type", "d", "-print"}};
  for (auto _ : state) {
    auto run = core::run_process(find);
    if (!run || !run->success()) state.SkipWithError("find failed");
  }
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_FindSameTree)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 folders of 1,000 files under Projects: the walk gives up after 5,000 entries.
void BM_ProjectWalkStopsAtItsBudget(benchmark::State& state) {
  TempHome home;
  for (int g = 0; g < 100; ++g) {
    const fs::path group = home.root() / "Projects" / ("g" + std::to_string(g));
    fs::create_directories(group);
    // Opening and closing the temporary stream is enough to create an empty file; the tree ends up
    // with 100,000 of them.
    for (int f = 0; f < 1000; ++f) std::ofstream(group / ("f" + std::to_string(f)));
  }
  const auto settings = settings_for(home.root());
  const std::int64_t now = core::unix_seconds(core::system_clock().now());
  for (auto _ : state) benchmark::DoNotOptimize(os::find_projects(settings, now));
  // Counts the budget rather than the tree's 100,100 entries, since the walk stops there.
  state.SetItemsProcessed(state.iterations() * settings.entry_budget);
}
BENCHMARK(BM_ProjectWalkStopsAtItsBudget)->Unit(benchmark::kMillisecond)->UseRealTime();

// An HTTPS server on loopback with a certificate made for the run, serving `bytes` bytes.
class LoopbackServer {
 public:
  LoopbackServer(const fs::path& folder, std::size_t bytes) : cert_(folder / "cert.pem"), key_(folder / "key.pem") {
    // The certificate is self-signed, so clients can use the same file as their CA. Its
    // alternative names must cover the host in url(), and -nodes leaves the key without a
    // passphrase, so the server can load it unattended.
    auto made = core::run_process(
        {.program = "/usr/bin/openssl",
         .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                  key_.string(), "-out", cert_.string(), "-days", "2", "-subj", "/CN=localhost", "-addext",
                  "subjectAltName=DNS:localhost,IP:127.0.0.1"}});
    if (!made || !made->success()) throw std::runtime_error("openssl req failed");
    // Loads both files, so it has to follow the openssl run.
    server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    const std::string body(bytes, 'd');
    // The handler keeps its own copy of the body, because it runs after this constructor has
    // returned.
    server_->Get("/file", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
    // Binding before the thread starts means the port is known by the time url() is called.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server is stopped, hence the thread. The constructor then
    // waits for the server to be running, so callers can connect at once.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  ~LoopbackServer() {
    // Must come before the join, which would otherwise wait for a listening loop that does not
    // end.
    server_->stop();
    thread_.join();
  }
  std::string url() const { return "https://localhost:" + std::to_string(port_) + "/file"; }
  const fs::path& cert() const { return cert_; }

 private:
  fs::path cert_, key_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

constexpr std::size_t kDownload = 60 * 1024 * 1024;

void BM_NetDownload60MiB(benchmark::State& state) {
  TempHome home;
  // Declared after home, so it is destroyed first: the server has stopped before its folder is
  // removed.
  LoopbackServer server(home.root(), kDownload);
  os::NetSettings settings;
  settings.ca_file = server.cert().string();
  for (auto _ : state) {
    auto saved = os::net_download(settings, server.url(), "download.bin");
    if (!saved) {
      state.SkipWithError(saved.error().c_str());
      // Leaves the loop, as a failed result has no path for the removal below.
      break;
    }
    state.PauseTiming();
    fs::remove(saved->path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownload));
}
// Wall time, since the server does its share of the work on another thread.
BENCHMARK(BM_NetDownload60MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlDownload60MiB(benchmark::State& state) {
  TempHome home;
  LoopbackServer server(home.root(), kDownload);
  // curl overwrites out.bin each time, so this loop needs no untimed removal.
  const core::ProcessRequest curl{.program = "/usr/bin/curl",
                               .args = {"-s", "--cacert", server.cert().string(), "-o",
                                        (home.root() / "out.bin").string(), server.url()}};
  for (auto _ : state) {
    auto run = core::run_process(curl);
    if (!run || !run->success()) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownload));
}
BENCHMARK(BM_CurlDownload60MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
