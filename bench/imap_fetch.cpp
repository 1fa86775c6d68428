// Parsing the answer to the sync's FETCH: 15 responses with envelope, date, UID and headers.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "email_imap/imap_response.h"

namespace {

std::vector<std::string> fetch_responses() {
  std::vector<std::string> out;
  for (int i = 1; i <= 15; ++i) {
    std::string n = std::to_string(i);
    std::string headers = "From: \"Sender " + n + "\" <sender" + n + "@example.org>\r\nSubject: Weekly report " + n +
                          "\r\n\r\n";
    out.push_back("* " + n + " FETCH (UID " + std::to_string(1000 + i) +
                  " ENVELOPE (\"Mon, 5 Jan 2026 09:0" + std::to_string(i % 10) +
                  ":00 +0100\" \"Weekly report " + n + "\" ((\"Sender " + n + "\" NIL \"sender" + n +
                  "\" \"example.org\")) ((\"Sender " + n + "\" NIL \"sender" + n +
                  "\" \"example.org\")) ((\"Sender " + n + "\" NIL \"sender" + n +
                  "\" \"example.org\")) ((NIL NIL \"me\" \"example.com\")) NIL NIL NIL \"<m" + n +
                  "@example.org>\") INTERNALDATE \"05-Jan-2026 09:00:00 +0100\" BODY[HEADER.FIELDS (FROM SUBJECT)] {" +
                  std::to_string(headers.size()) + "}\r\n" + headers + ")");
  }
  return out;
}

void BM_ParseFetch15(benchmark::State& state) {
  const auto responses = fetch_responses();
  for (auto _ : state) {
    std::size_t ok = 0;
    for (const auto& r : responses) {
      auto parsed = email_imap::parse_response(r);
      if (parsed && parsed->fetch) {
        auto record = email_imap::fetch_record(*parsed->fetch);
        if (record && record->internal_date && email_imap::internal_date_rfc3339(*record->internal_date)) ++ok;
      }
    }
    if (ok != responses.size()) state.SkipWithError("a response did not parse");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(responses.size()));
}
BENCHMARK(BM_ParseFetch15);

}  // namespace
