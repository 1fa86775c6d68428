#pragma once
// The helper's two streams: request lines read from standard input, and the one writer of
// standard output through which every line goes, whole.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace mirelo {

// A longer input line is dropped, up to its line feed.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

using LineSink = std::function<void(std::string_view line)>;

// Cuts a byte stream into lines, without the line feed and without one carriage return
// before it.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxBytes = kMaxLineBytes) : maxBytes_(maxBytes) {}
  void feed(std::string_view bytes, const LineSink& line);
  // End of input: the unterminated rest, if any, is the last line.
  void finish(const LineSink& line);

 private:
  void take(std::string_view segment);
  void end(const LineSink& line);

  std::size_t maxBytes_;
  std::string partial_;
  bool dropping_ = false;
};

// A request: a line holding one JSON object (duplicate keys refused); anything else is none.
std::optional<core::Json> requestOfLine(std::string_view line);

// Reads `fd` to its end, handing every request line to `take`.
void readRequests(int fd, const std::function<void(core::Json)>& take);

// The line's text, or none when it holds text that is not UTF-8 or a number that is not finite.
std::optional<std::string> encodeLine(const core::Json& line);

// Every line the helper writes goes through one of these: encoded, then written whole with its
// line feed under one lock, so lines from different threads never interleave. The lock is held
// only while the line is written; nothing else is taken under it.
class LineOutput {
 public:
  // Writes the bytes given; false when they could not be written.
  using Sink = std::function<bool(std::string_view bytes)>;

  explicit LineOutput(Sink sink) : sink_(std::move(sink)) {}
  // write(2) to `fd`; a failed write (the reader is gone) drops the line.
  static std::shared_ptr<LineOutput> toFd(int fd);

  // False when the line was not written: not encodable, closed, or the write failed.
  bool emit(const core::Json& line);
  // Waits for a line being written and drops every later one.
  void close();

 private:
  std::mutex emitLock_;
  bool closed_ = false;
  Sink sink_;
};

}  // namespace mirelo
