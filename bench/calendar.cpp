// The calendar connector's heavy paths: 10 pages of 2,500 Google events read and turned into
// records (the events body but for the account lookup), and one round trip through the real
// calendar helper over an empty store.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>

#include "core/json.h"
#include "quil_calendar/convert.h"
#include "quil_calendar/helper.h"
#include "quil_calendar/provider.h"

namespace {

namespace fs = std::filesystem;

// Peak resident memory of this process so far, in MiB.
double peak_rss_mib() {
  // The kernel reports this value in kB, so 204800 becomes 200 MiB. stod skips the padding before
  // the number and stops at the unit. Where the file or the line is missing, the result is 0.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Builds page n as JSON text. Ids run on across pages, so page 1 starts at ev2500. Every fiftieth
// event is cancelled, 50 per page, which leaves 2,450 to convert.
std::string page(int n, int pages) {
  core::Json items = core::Json::array();
  for (int i = 0; i < 2500; ++i) {
    const int minute = i % 60;
    items.push_back({{"id", "ev" + std::to_string(n * 2500 + i)},
                     {"status", i % 50 == 0 ? "cancelled" : "confirmed"},
                     {"summary", "Meeting " + std::to_string(i)},
                     {"location", "Room " + std::to_string(i % 9)},
                     {"start", {{"dateTime", "2025-03-0" + std::to_string(1 + n % 9) + "T10:" + (minute < 10 ? "0" : "") +
                                                 std::to_string(minute) + ":00+01:00"},
                                {"timeZone", "Europe/Paris"}}},
                     {"end", {{"dateTime", "2025-03-01T11:00:00+01:00"}}}});
  }
  core::Json body = {{"items", items}};
  // Only the last page lacks a token, and that is what ends the paging: with ten pages, page 0
  // names "p1" and page 8 names "p9".
  if (n + 1 < pages) body["nextPageToken"] = "p" + std::to_string(n + 1);
  return body.dump();
}

// A loopback server that owns its thread. The pages are complete before the thread starts and are
// only read afterwards, so the handler needs no lock. The constructor returns once the server is
// running, so the port can be used at once.
struct GoogleDouble {
  GoogleDouble() {
    for (int n = 0; n < 10; ++n) pages.push_back(page(n, 10));
    server.Get("/calendar/v3/calendars/c/events", [this](const httplib::Request& req, httplib::Response& res) {
      // The first request carries no token and is treated as "p0"; the number after the letter is
      // the index of the page.
      const std::string token = req.has_param("pageToken") ? req.get_param_value("pageToken") : "p0";
      res.set_content(pages[static_cast<std::size_t>(std::stoi(token.substr(1)))], "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop makes the listening call return, so the join can finish. Destroying a thread that is
  // still joinable would terminate the process.
  ~GoogleDouble() {
    server.stop();
    thread.join();
  }
  httplib::Server server;
  std::vector<std::string> pages;
  int port = 0;
  std::thread thread;
};

void BM_GoogleEventsTenPages(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count;
  // static builds the pages and starts the server once.
  static GoogleDouble google;
  quil_calendar::Settings s;
  s.google_base = "http://127.0.0.1:" + std::to_string(google.port);
  quil_calendar::set_settings(s);
  const quil_calendar::CalendarSource source{"google", "a@b.example", "c", "C", "", true};
  const std::string url = s.google_base +
                          "/calendar/v3/calendars/c/events?singleEvents=true&orderBy=startTime&maxResults=2500"
                          "&timeMin=2025-03-01T00%3A00%3A00Z&timeMax=2025-04-01T00%3A00%3A00Z";
  std::size_t events = 0;
  for (auto _ : state) {
    auto items = quil_calendar::pages(url, "token", true);
    if (!items) state.SkipWithError(items.error().c_str());
    std::vector<quil_calendar::CalendarEvent> out;
    for (const auto& item : *items)
      if (item.value("status", "") != "cancelled") out.push_back(quil_calendar::normal_event(item, source));
    // Holds the count of the last round, not a sum: 10 pages of 2,450 kept events make 24,500.
    events = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["events"] = static_cast<double>(events);
  // The peak covers the whole process, including the prepared pages and any benchmark that ran
  // before this one.
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_GoogleEventsTenPages)->Unit(benchmark::kMillisecond);

// The real helper of this build tree, over an empty store in a scratch home.
void BM_HelperRoundTrip(benchmark::State& state) {
  // Resources are found relative to the executable, not the working directory: a binary at
  // build/bench/x looks in build/app/resources.
  const fs::path resources = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "app/resources";
  if (!fs::exists(resources / quil_calendar::kHelperPath)) {
    state.SkipWithError("the calendar helper is not built");
    return;
  }
  // The process id keeps the scratch homes of simultaneous runs apart.
  const fs::path home = fs::temp_directory_path() / ("tolvekos-bench-" + std::to_string(::getpid()));
  fs::create_directories(home / ".local/share/calendars/s/c");
  ::setenv("HOME", home.c_str(), 1);
  quil_calendar::Settings s;
  s.resources = resources;
  quil_calendar::set_settings(s);
  for (auto _ : state) {
    auto reply = quil_calendar::helper(core::Json{{"action", "calendars"}});
    if (!reply) state.SkipWithError(reply.error().c_str());
    benchmark::DoNotOptimize(reply);
  }
  fs::remove_all(home);
}
BENCHMARK(BM_HelperRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
