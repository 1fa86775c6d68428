// Redaction and HTML-to-text throughput on mail as it arrives: a mixed 4 MiB corpus (plain
// and quoted mail, newsletters after html_text, accented, CJK and emoji text, with secrets,
// codes and card numbers at realistic rates), mail by mail and as one text, and inputs built
// to make the rules work hard.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quil_mail/html.h"
#include "quil_mail/redact.h"

namespace {

constexpr std::size_t kCorpusBytes = 4 * 1024 * 1024;

std::string newsletter_html(std::size_t bytes) {
  std::string html = "<html><head><title>Weekly</title><style>td{padding:4px}</style></head><body><table>";
  for (int i = 0; html.size() < bytes; ++i) {
    html += "<tr><td><a href=\"https://news.example.com/item/" + std::to_string(i) +
            "\">Story " + std::to_string(i) + "</a></td><td>Prices from &euro;19 &amp; free shipping&nbsp;today"
            "<br/>Unsubscribe &lt;here&gt;</td></tr>\n";
    if (i % 50 == 0) html += "<script>track(" + std::to_string(i) + ")</script>";
  }
  return html + "</table></body></html>";
}

// Mails of several kinds in rotation, about 4 MiB in all; one mail in eight holds a secret,
// a code or a card number.
std::vector<std::string> mails() {
  const std::string plain =
      "Hi team,\nThe review meeting moves to Thursday 14:30 in room 4.12. Please bring the Q3 numbers "
      "(order 20240311, invoice 88412) and call +1 555 013 2288 if you cannot make it.\nThanks, Ada\n\n";
  const std::string quoted =
      "On Tue, 5 Mar 2024 at 09:12, Bob <bob@example.com> wrote:\n> Can we ship on the 12th?\n> "
      "The build passed 1248 tests in 93 s.\n> Regards\n\n";
  const std::string accented =
      "Très élégant : la réunion du comité aura lieu à Zürich, Grüße und schöne Grüße, ¿qué tal?\n";
  const std::string cjk = "会议安排在明天上午十点，请准时参加。東京の天気は晴れです。회의는 내일입니다.\n";
  const std::string emoji = "Great job 🎉👍 see you at the party 🥳🍕 — launch day 🚀\n";
  const std::string secrets[] = {
      "Your verification code is 482913. It expires in 10 minutes.\n",
      "password: Tr0ub4dor&3 (please change it)\n",
      "Card number: 4111 1111 1111 1111, CVV: 123\n",
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dBjftJeZ4CVPmB92K27uhbUJU1p1r\n",
      "api_key = sk-proj1234567890abcdefghij\n",
      "731924 is your login code\n",
  };
  const std::string news = quil_mail::html_text(newsletter_html(64 * 1024));
  const std::string kinds[] = {plain + quoted, accented + plain, cjk + quoted, emoji + plain, news.substr(0, 4096)};
  std::vector<std::string> out;
  std::size_t total = 0;
  for (std::size_t i = 0; total < kCorpusBytes; ++i) {
    std::string mail = kinds[i % 5] + kinds[(i + 2) % 5].substr(0, 600);
    if (i % 8 == 7) mail += secrets[(i / 8) % 6];
    total += mail.size();
    out.push_back(std::move(mail));
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// Each mail on its own, as the connector hands over one field or body at a time.
void BM_RedactMails(benchmark::State& state) {
  const auto corpus = mails();
  const std::size_t bytes = joined(corpus).size();
  for (auto _ : state)
    for (const auto& mail : corpus) benchmark::DoNotOptimize(quil_mail::redact_mail_text(mail));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RedactMails)->Unit(benchmark::kMillisecond);

// The same corpus as one text.
void BM_RedactCorpus(benchmark::State& state) {
  const std::string text = joined(mails());
  for (auto _ : state) benchmark::DoNotOptimize(quil_mail::redact_mail_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactCorpus)->Unit(benchmark::kMillisecond);

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

void run_redact(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(quil_mail::redact_mail_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RedactUnclosedKeyLines(benchmark::State& state) {
  run_redact(state, repeated("-----BEGIN RSA PRIVATE KEY-----\n", 10'000));
}
BENCHMARK(BM_RedactUnclosedKeyLines)->Unit(benchmark::kMillisecond);

void BM_RedactDigitRun(benchmark::State& state) { run_redact(state, std::string(100'000, '7') + " 4111 1111 1111 1111"); }
BENCHMARK(BM_RedactDigitRun)->Unit(benchmark::kMillisecond);

void BM_RedactRepeatedCodePhrases(benchmark::State& state) {
  run_redact(state, repeated("your verification code is ", 20'000));
}
BENCHMARK(BM_RedactRepeatedCodePhrases)->Unit(benchmark::kMillisecond);

void BM_HtmlText(benchmark::State& state) {
  const std::string html = newsletter_html(2 * 1024 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(quil_mail::html_text(html));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HtmlText)->Unit(benchmark::kMillisecond);

void BM_HtmlTextUnclosedScripts(benchmark::State& state) {
  const std::string html = repeated("<script src=x>", 40'000) + repeated("<", 100'000);
  for (auto _ : state) benchmark::DoNotOptimize(quil_mail::html_text(html));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HtmlTextUnclosedScripts)->Unit(benchmark::kMillisecond);

}  // namespace
