/*
 * Takes a screenshot, shrinks it for the model, stores it privately and returns it with its
 * geometry. The command logs the request, checks gate and arguments, and then finds the frame,
 * reads the screen on a worker thread or through an external tool, and decodes, scales and saves
 * the picture. The epoch read at the start travels through all these steps and is compared again
 * after each slow one, so a stop discards the work. A file belongs to a local guard until the
 * process-wide list of captures takes it over.
 */
#include "computer_use/screenshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "computer_use/audit.h"
#include "computer_use/input.h"
#include "computer_use/resize.h"
#include "computer_use/settings.h"
#include "computer_use/state.h"
#include "core/base64.h"
#include "core/png.h"
#include "core/poison_mutex.h"
#include "core/process.h"
#include "core/random.h"
#include "core/text.h"
#include "core/time.h"

namespace computer_use {
namespace {

namespace fs = std::filesystem;
using platform::Rect;

core::PoisonMutex<std::deque<fs::path>>& captures() {
  static auto* list = new core::PoisonMutex<std::deque<fs::path>>();  // lives as long as the process
  return *list;
}

// Comparing epochs also catches a stop after which trust was granted again, when trusted() alone
// would say yes.
bool stopped(std::uint64_t started) { return !trusted() || epoch() != started; }

fs::path temp_folder() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folder would be made relative to the working
  // directory.
  return tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
}

// The capture being made: deleted with its folder unless kept.
class CaptureFile {
 public:
  explicit CaptureFile(fs::path path) : path_(std::move(path)) {}
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;
  ~CaptureFile() {
    if (!keep_) delete_capture(path_);
  }
  const fs::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  fs::path path_;
  bool keep_ = false;
};

struct Picture {
  std::string png;
  Rect frame;
};

// Refuses NaN and infinities but lets a zero size pass; the direct capture refuses that later.
bool is_rectangle(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
         r.width >= 0 && r.height >= 0;
}

core::Result<Rect> capture_frame(std::optional<std::uint32_t> window_id) {
  auto s = services();
  if (!window_id) {
    auto display = platform::main_display(*s.capture);
    if (!display) return core::fail(kNoMainDisplay);
    return display->bounds;
  }
  auto list = s.windows->including(*window_id);
  if (!list) return core::fail(kNoWindowMetadata);
  // Anything but exactly one entry counts as unavailable, which also makes front() valid below.
  if (list->size() != 1) return core::fail(kWindowUnavailable);
  const auto& bounds = list->front().bounds;
  if (!bounds) return core::fail(kNoWindowBounds);
  if (!is_rectangle(*bounds)) return core::fail(kBadWindowBounds);
  return *bounds;
}

// The screen read directly, on a thread of its own so that the wait can give up and a stop is
// seen within one poll. A window is the screen over its frame: what covers it shows too.
core::Result<Picture> capture_directly(const Rect& frame, std::uint64_t started) {
  // Shared by the caller and the detached thread, so a thread that finishes after the caller gave
  // up still writes to live memory.
  struct Shot {
    std::mutex mutex;
    std::optional<core::Result<Picture>> answer;
  };
  auto shot = std::make_shared<Shot>();
  auto capture = services().capture;
  TRY(mac::dispatch(started, [&]() -> core::Status {
    auto answer = [shot](core::Result<Picture> value) {
      std::lock_guard lock(shot->mutex);
      shot->answer = std::move(value);
    };
    // Captures by value, since the thread may outlive this call and its locals.
    auto work = [capture, frame, started, answer] {
      if (stopped(started)) return answer(core::fail(kCaptureCancelled));
      // Written as a negated comparison so that NaN fails too; display bounds have not been
      // through is_rectangle.
      if (!(frame.width > 0) || !(frame.height > 0)) return answer(core::fail(kInvalidDimensions));
      auto png = capture->capture_png(frame);
      // Checked again because a stop may have come while the screen was being read.
      if (stopped(started)) return answer(core::fail(kCaptureCancelled));
      if (!png) return answer(core::fail("ScreenCaptureKit image capture failed"));
      answer(Picture{std::move(*png), frame});
    };
    try {
      std::thread(std::move(work)).detach();
    } catch (const std::system_error&) {
      // No thread could be started. Any error from this function makes the caller turn to the
      // tool.
      return core::fail(kPrimaryTimedOut);
    }
    return {};
  }));
  const auto t = timing();
  const auto begun = t->clock();
  for (;;) {
    {
      std::lock_guard lock(shot->mutex);
      if (shot->answer) return std::move(*shot->answer);
    }
    if (stopped(started)) return core::fail(kNotTrusted);
    // The cast drops fractions: with a capture_wait of 10 s, 9.9 s counts as 9 and goes on, while
    // 10.0 s exceeds 9 and gives up.
    if (std::chrono::duration_cast<std::chrono::seconds>(t->clock() - begun) > t->capture_wait - std::chrono::seconds(1))
      return core::fail(kPrimaryTimedOut);
    t->pause(t->poll);
  }
}

core::Result<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail(kCannotReadCapture);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return core::fail(kCannotReadCapture);
  return bytes;
}

// Lets the tool write to `file`, polls until it exits, then reads the bytes and removes the file.
// The removal is required: write_private later creates the same path and fails if it exists.
core::Result<std::string> capture_with_tool(std::optional<std::uint32_t> window_id, const fs::path& file,
                                            std::uint64_t started) {
  if (stopped(started)) return core::fail(kNotTrusted);
  std::vector<std::string> args = {"-x", "-t", "png"};
  if (window_id) {
    // Leaves out the window's shadow, so the picture covers just the frame from which the scale is
    // computed.
    args.push_back("-o");
    args.push_back("-l" + std::to_string(*window_id));
  } else {
    args.push_back("-m");
  }
  args.push_back(file.string());
  // Filled inside the callback but needed after it, hence the optional.
  std::optional<core::ChildProcess> child;
  TRY(mac::dispatch(started, [&]() -> core::Status {
    auto started_child = core::ChildProcess::start({.program = settings()->screencapture.string(), .args = args});
    if (!started_child) return core::fail(kFallbackStart);
    child.emplace(std::move(*started_child));
    return {};
  }));
  const auto t = timing();
  const auto begun = t->clock();
  std::error_code ignored;
  for (;;) {
    // The child is killed and reaped before the file is removed, so it cannot write the file again
    // afterwards.
    if (stopped(started) || t->clock() - begun > t->capture_wait) {
      child->kill();
      child->wait();
      fs::remove(file, ignored);
      return core::fail(kFallbackCancelled);
    }
    // Three outcomes: an error, an empty value while the tool still runs, or its exit status.
    auto state = child->try_wait();
    if (!state) return core::fail(kFallbackProcess);  // dropping the handle kills and reaps it
    if (*state) {
      if (!(*state)->success()) {
        fs::remove(file, ignored);
        return core::fail(kFallbackFailed);
      }
      break;
    }
    t->pause(t->poll);
  }
  auto bytes = read_whole(file);
  fs::remove(file, ignored);
  return bytes;
}

core::Status write_private(const fs::path& path, const std::string& bytes) {
  // O_EXCL and O_NOFOLLOW make this fail on an existing file or link instead of writing through
  // it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(kCannotSave);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, as retrying it could loop forever. The partial file
    // is left to the caller's guard.
    if (n <= 0) {
      ::close(fd);
      return core::fail(kCannotSave);
    }
    done += static_cast<std::size_t>(n);
  }
  // The mode given to open is narrowed by the umask; this sets it exactly. The result is returned
  // only after the close, so the descriptor does not leak.
  const bool protected_ok = ::fchmod(fd, 0600) == 0;
  if (::close(fd) != 0) return core::fail(kCannotSave);
  if (!protected_ok) return core::fail(kCannotProtect);
  return {};
}

// The decoded picture as RGB when it has no transparency (a smaller PNG, same pixels).
core::Image without_alpha(core::Image image) {
  if (image.channels != 4 || image.has_alpha) return image;
  std::vector<std::uint8_t> rgb;
  rgb.reserve(image.pixels.size() / 4 * 3);
  // The end of the range is the alpha byte, which is not copied: four bytes in, three out.
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) rgb.insert(rgb.end(), &image.pixels[i], &image.pixels[i + 3]);
  image.pixels = std::move(rgb);
  image.channels = 3;
  return image;
}

core::Json rect_json(const Rect& r) { return {{"height", r.height}, {"width", r.width}, {"x", r.x}, {"y", r.y}}; }

}  // namespace

core::Result<core::Image> model_picture(std::string_view png, std::uint32_t max_width) {
  auto image = core::png_decode(png);
  if (!image) return core::fail(kInvalidPng);
  core::Image picture = without_alpha(std::move(*image));
  if (picture.width <= max_width) return picture;
  // Keeps the proportions: 1920x1080 at 1440 wide gives 810. A very flat picture would round to 0,
  // so the height is at least 1.
  const auto height = static_cast<std::uint32_t>(
      std::max<long long>(1, std::llround(static_cast<double>(picture.height) * max_width / picture.width)));
  auto scaled = resize_lanczos3(picture, max_width, height);
  if (!scaled) return core::fail(kCannotEncode);
  return std::move(*scaled);
}

core::Status remember_capture(const fs::path& path, std::uint64_t started) {
  auto guard = captures().lock();
  if (!guard) return core::fail(kRetentionLockFailed);
  // Tested under the lock that delete_all_captures also takes. If a stop ends trust before it
  // empties the list, a path is either refused here or found there.
  if (stopped(started)) return core::fail(kNotTrusted);
  auto& list = **guard;
  list.push_back(path);
  // Each call adds one path, so dropping one is enough: the ninth capture pushes out the first.
  if (list.size() > kMaxCaptures) {
    delete_capture(list.front());
    list.pop_front();
  }
  return {};
}

// The file goes first, since a folder can be removed only when empty. Errors are ignored, so a
// capture that is already gone does no harm.
void delete_capture(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
  fs::remove(path.parent_path(), ignored);  // only when empty
}

void delete_all_captures() {
  auto guard = captures().lock();
  if (!guard) return;
  // Empties the list and deletes in one go, with the lock held until the last file is gone.
  for (const auto& path : std::exchange(**guard, {})) delete_capture(path);
}

// Returns a copy, so the caller can walk it without the lock.
std::vector<fs::path> retained_captures() {
  auto guard = captures().lock_ignoring_poison();
  return {guard->begin(), guard->end()};
}

core::Result<core::Json> screenshot_command(std::optional<std::uint32_t> window_id,
                                            std::optional<std::uint32_t> max_width) {
  const auto started = epoch();
  TRY(audit("screenshot", "requested"));
  // Wrapped in a lambda so that every early return still reaches the second log entry.
  auto result = [&]() -> core::Result<core::Json> {
    TRY(gate(started));
    if (window_id && *window_id == 0) return core::fail(kWindowIdZero);
    const auto width = max_width.value_or(kDefaultMaxWidth);
    if (width < kMinMaxWidth || width > kMaxMaxWidth) return core::fail(kMaxWidthRange);
    auto shot = TRY(mac::screenshot(window_id, width, started));
    // The capture stays retained until the stop deletes it.
    if (stopped(started)) return core::fail(kNotTrusted);
    return shot;
  }();
  TRY(audit("screenshot", result ? "completed" : "rejected_or_stopped"));
  return result;
}

namespace mac {

core::Result<core::Json> screenshot(std::optional<std::uint32_t> window_id, std::uint32_t max_width,
                                    std::uint64_t started) {
  // Comes before the folder is made, so an unavailable window leaves nothing on disk.
  Rect frame = TRY(capture_frame(window_id));

  const fs::path folder = temp_folder() / ("tolvekos-capture-" + core::hex_lower(core::random_bytes(24)));
  // mkdir fails on an existing name, so the folder is new and the guard created below never
  // deletes someone else's.
  if (::mkdir(folder.c_str(), 0700) != 0) return core::fail(kNoCaptureFolder);
  const std::string id = folder.filename().string().substr(std::string_view("tolvekos-capture-").size());
  CaptureFile file(folder / "model.png");

  std::string png;
  const char* note = kNotePrimary;
  // A stop also lands in the else branch, where the tool's first check turns it into kNotTrusted
  // before anything is started.
  if (auto direct = capture_directly(frame, started)) {
    png = std::move(direct->png);
    frame = direct->frame;
  } else {
    note = kNoteFallback;
    png = TRY(capture_with_tool(window_id, file.path(), started));
  }
  if (stopped(started)) return core::fail(kNotTrusted);

  const core::Image picture = TRY(model_picture(png, max_width));
  auto encoded = core::png_encode(picture);
  if (!encoded) return core::fail(kCannotEncode);

  TRY(check_epoch(started));
  TRY(write_private(file.path(), *encoded));
  TRY(check_epoch(started));
  // Only once the list holds the path may the guard let go; if this fails, the guard deletes the
  // file.
  TRY(remember_capture(file.path(), started));
  file.keep();

  // Uses the size after scaling, because callers map pixels of the returned picture and not of the
  // raw capture.
  core::Json result = capture_geometry(frame, picture.width, picture.height);
  result["id"] = id;
  result["path"] = core::decode_lossy(file.path().string());
  result["at"] = core::rfc3339_utc(audit_clock().now());
  result["note"] = note;
  result["imageRef"] = "data:image/png;base64," + core::base64_encode(*encoded);
  result["width"] = picture.width;
  result["height"] = picture.height;
  result["windowId"] = window_id ? core::Json(*window_id) : core::Json(nullptr);
  result["coordinateSpace"] = kCoordinateSpace;
  return result;
}

// The scale is screen points per pixel: 1920 points over 1440 pixels give 1.333, so pixel 720 lies
// 960 points from the left edge. The frame's centre picks the display when a window spans two.
// Width and height must not be zero.
core::Json capture_geometry(const Rect& frame, std::uint32_t width, std::uint32_t height) {
  const auto display =
      platform::display_at(*services().capture, {frame.x + frame.width / 2, frame.y + frame.height / 2});
  return {{"captureFrame", rect_json(frame)},
          {"bounds", rect_json(frame)},
          {"scaleX", frame.width / width},
          {"scaleY", frame.height / height},
          {"displayId", display ? core::Json(*display) : core::Json(nullptr)}};
}

}  // namespace mac
}  // namespace computer_use
