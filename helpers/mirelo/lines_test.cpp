// The helper's input lines and its one output writer.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "helpers/mirelo/lines.h"

namespace mirelo {
namespace {

using core::Json;

// Feeds the chunks to one splitter, so a line may span several of them, then finishes it to get
// the unterminated rest. The sink copies each view into a string, as a view need not outlive the
// call.
std::vector<std::string> split(std::vector<std::string> chunks, std::size_t max = 16) {
  LineSplitter splitter(max);
  std::vector<std::string> lines;
  const LineSink keep = [&](std::string_view line) { lines.emplace_back(line); };
  for (const auto& chunk : chunks) splitter.feed(chunk, keep);
  splitter.finish(keep);
  return lines;
}

TEST(LineSplitterTest, CutsLinesAndDropsLongOnes) {
  using Lines = std::vector<std::string>;
  // The limit in these cases is the default of 16 bytes, not counting the line ending.
  struct Case {
    Lines chunks;
    Lines lines;
  } cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\r\nb\r\r\n"}, {"a", "b\r"}},  // one carriage return is cut
      {{"ab", "c\n", "d"}, {"abc", "d"}},  // the unterminated rest at the end
      {{"\n\n"}, {"", ""}},
      {{"0123456789abcdef\n"}, {"0123456789abcdef"}},  // exactly the limit
      {{"0123456789abcdefg\nnext\n"}, {"next"}},       // one byte more: dropped to its line feed
      {{"0123456789", "abcdefg", "hij\nok\n"}, {"ok"}},
      {{"0123456789abcdefXYZ"}, {}},  // too long at the end of input
  };
  // The first chunk labels a failure, so a case needs at least one.
  for (const auto& c : cases) EXPECT_EQ(split(c.chunks), c.lines) << c.chunks.front();
}

TEST(LineSplitterTest, RequestsAreObjectsOnly) {
  EXPECT_EQ(requestOfLine(R"({"id":1,"action":"status"})"), Json::parse(R"({"id":1,"action":"status"})"));
  // Valid JSON that is no object, cut-off text, a repeated key and a byte that is not UTF-8 all
  // give the same empty result.
  for (const char* line : {"", "  ", "[1,2]", "\"status\"", "7", "null", "{\"id\":1", "{\"a\":1,\"a\":2}", "\xff{}"})
    EXPECT_EQ(requestOfLine(line), std::nullopt) << line;
}

TEST(LineOutputTest, WritesNothingItCannotEncode) {
  EXPECT_EQ(encodeLine({{"a", 1}, {"b", "é"}}), R"({"a":1,"b":"é"})");
  EXPECT_EQ(encodeLine({{"bad", "\xff"}}), std::nullopt);
  // JSON has no notation for NaN or infinity. The refusal has to reach nested values too, as in
  // the next case.
  EXPECT_EQ(encodeLine({{"level", NAN}}), std::nullopt);
  EXPECT_EQ(encodeLine({{"deep", {{"x", {1.0, INFINITY}}}}}), std::nullopt);

  std::vector<std::string> written;
  LineOutput output([&](std::string_view bytes) {
    written.emplace_back(bytes);
    return true;
  });
  // A refused line leaves the output open: the emit after it succeeds.
  EXPECT_FALSE(output.emit({{"level", -INFINITY}}));
  EXPECT_TRUE(output.emit({{"id", 1}}));
  output.close();
  EXPECT_FALSE(output.emit({{"id", 2}}));
  // One call to the sink carries the line and its line feed together; neither refused line reached
  // it.
  EXPECT_EQ(written, (std::vector<std::string>{"{\"id\":1}\n"}));
}

TEST(LineOutputTest, ConcurrentEmittersNeverSplitALine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // The reader has to run alongside the writers: they send over 7 MB, and a full pipe would block
  // them.
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
  });
  {
    // This scope ends the output before the test closes the descriptor.
    auto output = LineOutput::toFd(fds[1]);
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
      writers.emplace_back([&output, w] {
        // Lines larger than a pipe's atomic write, so only the lock keeps them whole.
        const std::string pad(70'000 + w * 1'000, static_cast<char>('a' + w));
        for (int i = 0; i < 25; ++i) output->emit({{"writer", w}, {"i", i}, {"pad", pad}});
      });
    for (auto& t : writers) t.join();
  }
  ::close(fds[1]);
  // The reader's loop ends only at end of input, so the write end must be closed first. After the
  // join, `received` has no other user.
  reader.join();
  ::close(fds[0]);

  std::size_t lines = 0;
  std::size_t at = 0;
  while (at < received.size()) {
    const auto end = received.find('\n', at);
    // Has to stop the test: npos + 1 wraps to 0 and the loop would start over.
    ASSERT_NE(end, std::string::npos);
    const Json line = Json::parse(received.substr(at, end - at));  // throws on a split line
    // The length ties the padding to its writer: writer 2 sends 72,000 bytes.
    EXPECT_EQ(line["pad"].get<std::string>().size(), 70'000u + line["writer"].get<std::size_t>() * 1'000);
    at = end + 1;
    ++lines;
  }
  // 4 writers with 25 lines each.
  EXPECT_EQ(lines, 100u);
}

TEST(LineOutputTest, AGoneReaderDropsTheLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // By default, writing to a pipe without a reader ends the process.
  core::ignore_sigpipe();  // as the program does at start: EPIPE, not a signal
  auto output = LineOutput::toFd(fds[1]);
  EXPECT_FALSE(output->emit({{"id", 1}}));
  ::close(fds[1]);
}

}  // namespace
}  // namespace mirelo
