/*
 * Carries JSON lines between file descriptors and the helper. On input, blocks are cut into lines
 * that may span several reads, and only JSON objects reach the caller; other lines are skipped
 * silently. On output, a value is encoded, given its line feed and passed to the sink under a
 * lock, with failure reported by emit's result.
 */
#include "helpers/mirelo/lines.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>

namespace mirelo {

void LineSplitter::take(std::string_view segment) {
  if (dropping_) return;
  // Checked before appending, so partial_ never exceeds maxBytes_; a line of exactly that size
  // passes, counting any carriage return.
  if (partial_.size() + segment.size() > maxBytes_) {
    dropping_ = true;
    partial_.clear();
    partial_.shrink_to_fit();
    return;
  }
  partial_.append(segment);
}

void LineSplitter::end(const LineSink& line) {
  if (!dropping_) {
    std::string_view text = partial_;
    if (text.ends_with('\r')) text.remove_suffix(1);
    // The view points into partial_, which is cleared next, so the sink must copy what it keeps.
    line(text);
  }
  partial_.clear();
  dropping_ = false;
}

void LineSplitter::feed(std::string_view bytes, const LineSink& line) {
  while (!bytes.empty()) {
    const auto feed_at = bytes.find('\n');
    if (feed_at == std::string_view::npos) {
      // Keeps the unfinished piece: "ab" followed by "c\n" yields "abc".
      take(bytes);
      return;
    }
    take(bytes.substr(0, feed_at));
    end(line);
    bytes.remove_prefix(feed_at + 1);
  }
}

void LineSplitter::finish(const LineSink& line) {
  if (!partial_.empty() || dropping_) end(line);
}

std::optional<core::Json> requestOfLine(std::string_view line) {
  auto parsed = core::parse_strict(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

void readRequests(int fd, const std::function<void(core::Json)>& take) {
  LineSplitter splitter;
  const LineSink line = [&](std::string_view text) {
    if (auto request = requestOfLine(text)) take(std::move(*request));
  };
  std::string block(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n > 0) {
      splitter.feed(std::string_view(block.data(), static_cast<std::size_t>(n)), line);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of input, or input that cannot be read any more
  }
  splitter.finish(line);
}

namespace {

bool allFinite(const core::Json& value) {
  switch (value.type()) {
    case core::Json::value_t::number_float: return std::isfinite(value.get<double>());
    case core::Json::value_t::array:
    case core::Json::value_t::object:
      for (const auto& item : value)
        if (!allFinite(item)) return false;
      return true;
    default: return true;
  }
}

}  // namespace

std::optional<std::string> encodeLine(const core::Json& line) {
  // Needed because dump writes NaN and infinity as null instead of failing.
  if (!allFinite(line)) return std::nullopt;
  try {
    return line.dump(-1, ' ', false, core::Json::error_handler_t::strict);
  } catch (const core::Json::type_error&) {
    return std::nullopt;
  }
}

std::shared_ptr<LineOutput> LineOutput::toFd(int fd) {
  return std::make_shared<LineOutput>([fd](std::string_view bytes) {
    // write may accept only part of the bytes, so the loop continues with the rest.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return false;
      }
    }
    return true;
  });
}

bool LineOutput::emit(const core::Json& line) {
  // Encoding happens before the lock is taken, so slow encoding holds up no other thread.
  auto text = encodeLine(line);
  if (!text) return false;
  text->push_back('\n');
  std::lock_guard lock(emitLock_);
  if (closed_) return false;
  return sink_(*text);
}

void LineOutput::close() {
  std::lock_guard lock(emitLock_);
  closed_ = true;
}

}  // namespace mirelo
