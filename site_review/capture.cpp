/*
 * Takes a picture of a reviewed page into a day folder, either by shooting the preview's area of
 * the screen or by running headless Chrome on the address. sr_capture checks the caller and mode,
 * makes the day folder, clears the target name and hands over to one of the two routes; both end
 * in validate_capture, which deletes an unusable picture. sr_write_png stores a picture sent as
 * base64 through the same folder and name helpers. The screen route dereferences the shooter and
 * the permissions, so its settings must have passed through with_defaults.
 */
#include "site_review/capture.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "core/base64.h"
#include "core/os_error.h"
#include "core/png.h"
#include "core/process.h"
#include "core/files.h"
#include "core/text.h"
#include "os/folders.h"
#include "site_review/tool_run.h"
#include "url/url.h"

namespace site_review::capture {
namespace {

namespace fs = std::filesystem;
using core::fail;

constexpr std::size_t kStderrTail = 600;
constexpr std::size_t kMaxSafeName = 80;
constexpr std::size_t kMinPngBytes = 100;
constexpr std::size_t kMaxPngBytes = 30'000'000;
// Sizes outside these bounds are clamped by chrome_args, not refused: a width of 0 becomes 200 and
// one of 9000 becomes 4000.
constexpr std::uint32_t kMinWidth = 200, kMaxWidth = 4000, kMinHeight = 200, kMaxHeight = 6000;
constexpr std::size_t kMaxUserAgent = 399;

std::string error_text(const std::error_code& ec) { return core::os_error_text(ec.value()); }

// Spelled out as ASCII ranges, so the result does not depend on the process locale as isalnum
// would.
bool ascii_kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

void remove_quietly(const fs::path& file) { ::unlink(file.c_str()); }

core::Result<std::string> screen_capture(const Settings& settings, const std::shared_ptr<shell::WebView>& caller,
                                         const CaptureRequest& request, const fs::path& file) {
  if (!settings.permissions->screen_capture_allowed()) return fail(kScreenPermission);
  if (!request.rect) return fail(kNoArea);
  const Rect& r = *request.rect;
  // The position may be negative, but each side must be at least one point; infinities and NaN are
  // turned away before any arithmetic.
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.w) || !std::isfinite(r.h) || !(r.w >= 1) ||
      !(r.h >= 1))
    return fail(kNoVisibleArea);

  const auto& window = caller->window();
  std::optional<shell::DesktopPoint> origin = window ? window->content_origin() : std::nullopt;
  if (!origin) return fail(kNoWindow);
  const double scale = window->state().scale_factor;
  // screen_area divides by the scale, so zero, negative and non-finite values must stop here.
  if (!std::isfinite(scale) || !(scale > 0)) return fail(kNoScale);

  std::optional<ScreenArea> area = screen_area(r, *origin, scale);
  if (!area) return fail(kScreenFailed);
  auto shot = settings.shooter->shoot(*area, file, settings.screen_timeout);
  if (!shot) return fail(kScreenFailed);
  if (!*shot) {
    remove_quietly(file);
    return fail(kScreenFailed);
  }
  // On failure TRY returns validate_capture's error, and the file has already been deleted by
  // then.
  TRY(validate_capture(file));
  return detail::path_text(file.string());
}

core::Result<std::string> chrome_capture(const Settings& settings, const CaptureRequest& request,
                                         const fs::path& file) {
  // The address is Chrome's last argument: it must never read as a switch.
  if (request.url.starts_with('-')) return fail(kBadAddress);
  auto parsed = url::parse(request.url);
  if (!parsed) return fail(kBadAddress);
  // A user name or a password alone is enough to refuse the address, as is a missing or empty
  // host.
  if ((parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty() ||
      !parsed->username.empty() || !parsed->password.empty())
    return fail(kBadAddressOrCredentials);
  struct stat st{};
  // Only checks that the path exists, so a missing browser gets its own message instead of the
  // general start failure.
  if (::stat(settings.chrome.c_str(), &st) != 0) return fail(kNoChrome);

  // Each run gets its own profile folder, so it shares no cookies or profile lock with a browser
  // the user has open.
  auto profile = detail::private_folder(fmt::format("qv-chrome-{}-", ::getpid()));
  if (!profile) return fail(kChromeStart);
  auto outcome = run(settings, settings.chrome,
                     chrome_args(settings, profile->string(), file.string(), request.w, request.h, request.ua,
                                 request.url),
                     settings.chrome_timeout);
  std::error_code ec;
  // Removed before the outcome is looked at, so the failure returns below cannot leave the profile
  // behind. The error code is ignored: a leftover folder does not spoil a good picture.
  fs::remove_all(*profile, ec);
  if (!outcome) return fail(kChromeStart);
  // Chrome started but exited badly or ran out of time; whatever it had written under this name is
  // dropped.
  if (!outcome->succeeded) {
    remove_quietly(file);
    return fail(kChromeFinish);
  }
  TRY(validate_capture(file));
  return detail::path_text(file.string());
}

}  // namespace

Settings with_defaults(Settings settings) {
  if (!settings.shooter) settings.shooter = desktop_shooter(nullptr);
  if (!settings.permissions) settings.permissions = platform::default_screen_permissions();
  return settings;
}

// The first bad or missing number, in the order x, y, w, h, decides the error text. Ranges are not
// judged here: screen_capture does that before it uses the area.
core::Result<Rect> read_rect(const core::Json& value) {
  auto number = [](const core::Json& v, std::string_view what) -> core::Result<double> {
    if (!v.is_number()) return fail(fmt::format("invalid type: {}, expected f64 for {}", v.type_name(), what));
    return v.get<double>();
  };
  if (value.is_array()) {
    if (value.size() != 4)
      return fail(fmt::format("invalid length {}, expected struct Rect with 4 elements", value.size()));
    return Rect{TRY(number(value[0], "x")), TRY(number(value[1], "y")), TRY(number(value[2], "w")),
                TRY(number(value[3], "h"))};
  }
  if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected struct Rect", value.type_name()));
  auto field = [&](const char* key) -> core::Result<double> {
    auto it = value.find(key);
    if (it == value.end()) return fail(fmt::format("missing field `{}`", key));
    return number(*it, key);
  };
  return Rect{TRY(field("x")), TRY(field("y")), TRY(field("w")), TRY(field("h"))};
}

fs::path home() { return os::home(); }

fs::path sessions_root() { return home() / "Projects/site-review/sessions"; }

std::string login_path(const Settings& settings) {
  std::string out;
  // A flag rather than a test for empty output: an empty first entry must still be followed by its
  // colon.
  bool first = true;
  auto add = [&](std::string_view entry) {
    if (!first) out += ':';
    out += entry;
    first = false;
  };
  for (const auto& folder : settings.path_before) add(folder);
  add(detail::path_text((home() / ".local/bin").string()));
  const char* inherited = std::getenv("PATH");
  add(inherited ? inherited : "");
  for (const auto& folder : settings.path_after) add(folder);
  return out;
}

std::optional<fs::path> which(const Settings& settings, std::string_view name) {
  auto found = core::find_program(name, login_path(settings));
  if (!found) return std::nullopt;
  return std::move(*found);
}

core::Result<RunOutcome> run(const Settings& settings, const std::string& program,
                             const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  // TRY leaves only when the tool runner itself reports an error. A tool that ran and failed is
  // still a result, with `succeeded` false, so callers must check both.
  auto out = TRY(detail::run_tool(
      {.program = program, .args = args, .env_changes = {{"PATH", login_path(settings)}}, .timeout = timeout}));
  RunOutcome outcome;
  outcome.succeeded = out.success();
  // The whole error output must be valid UTF-8 before the tail is cut, because the cut counts
  // characters, not bytes.
  if (core::is_valid_utf8(out.err)) outcome.stderr_tail = std::string(detail::last_scalars(out.err, kStderrTail));
  return outcome;
}

// Checks the shape, not the calendar: "2024-99-99" passes. With no slash or dot allowed, the text
// can only name a folder directly under the sessions root.
bool valid_date(std::string_view date) {
  if (date.size() != 10) return false;
  for (char c : date)
    if (!(c >= '0' && c <= '9') && c != '-') return false;
  return true;
}

core::Result<fs::path> day_dir(std::string_view date) {
  if (!valid_date(date)) return fail(kBadDate);
  fs::path dir = sessions_root() / date;
  std::error_code ec;
  // A folder that already exists is not an error, so every command of the day can call this.
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", dir.string(), error_text(ec)));
  return dir;
}

std::string safe_name(std::string_view name) {
  std::string mapped;
  mapped.reserve(name.size());
  // Makes a multi-byte character yield one underscore: in "café" the byte C3 maps to '_' and sets
  // this to 1, then A9 is skipped, giving "caf_".
  int continuation = 0;  // bytes still due to the character being mapped
  for (unsigned char c : name) {
    if (continuation > 0 && (c & 0xC0) == 0x80) {
      --continuation;
      continue;
    }
    // Set anew by every byte that is not skipped, so a character cut short does not swallow the
    // ASCII after it. A stray continuation byte counts as a character and becomes '_'.
    continuation = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    mapped += ascii_kept(c) ? static_cast<char>(c) : '_';
  }
  std::size_t begin = mapped.find_first_not_of('.');
  if (begin == std::string::npos) return {};
  std::size_t end = mapped.find_last_not_of('.');
  // `end` is the last kept position, hence the +1: "..a.b.." has begin 2 and end 4, so 3
  // characters, "a.b". The mapped text is pure ASCII, so the cut cannot split a character.
  return mapped.substr(begin, std::min(end + 1 - begin, kMaxSafeName));
}

bool usable_picture(std::string_view png) {
  auto image = core::png_decode(png);
  if (!image || image->width < 2 || image->height < 2) return false;
  const std::vector<std::uint8_t>& pixels = image->pixels;
  // Pixels are four bytes each with alpha last. They are copied into an integer to compare all
  // four at once without relying on the buffer's alignment.
  std::uint32_t first;
  std::memcpy(&first, pixels.data(), 4);
  for (std::size_t i = 4; i + 4 <= pixels.size(); i += 4) {
    std::uint32_t pixel;
    std::memcpy(&pixel, pixels.data() + i, 4);
    // A fully transparent pixel does not count even when its colour bytes differ, so a picture
    // that is blank to the eye is still refused.
    if (pixel != first && pixels[i + 3] != 0) return true;
  }
  return false;
}

// A missing, oversized, undecodable or blank file all lead to the same answer; the read limit also
// bounds the memory used.
core::Status validate_capture(const fs::path& file) {
  auto bytes = core::read_file(file, kMaxCaptureBytes);
  if (bytes && usable_picture(*bytes)) return {};
  remove_quietly(file);
  return fail(kEmptyPicture);
}

core::Result<fs::path> inside_sessions(const fs::path& path) {
  std::error_code ec;
  // Both sides are made canonical, so links and ".." are resolved before the comparison. This
  // needs the root and the path to exist; a missing one gives the system's error.
  fs::path root = fs::canonical(sessions_root(), ec);
  if (ec) return fail(error_text(ec));
  fs::path real = fs::canonical(path, ec);
  if (ec) return fail(error_text(ec));
  if (!core::within(real, root)) return fail(kOutside);
  return real;
}

// Only the origin is divided by the scale, since the rectangle is already in points. Origin (300,
// 100) at scale 2 with a rectangle at (10.5, 20) gives x = 150 + 10.5 = 160.5, rounded to 161, and
// y = 20 + 50 = 70.
std::optional<ScreenArea> screen_area(const Rect& rect, const shell::DesktopPoint& origin, double scale) {
  const double values[4] = {static_cast<double>(origin.x) / scale + rect.x,
                            rect.y + static_cast<double>(origin.y) / scale, rect.w, rect.h};
  std::int64_t rounded[4];
  for (int i = 0; i < 4; ++i) {
    const double v = std::round(values[i]);  // halves away from zero
    // Tested before the cast, because converting an out-of-range double to an integer is
    // undefined. The negated form also catches NaN, which fails both comparisons.
    if (!(v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()))
      return std::nullopt;
    rounded[i] = static_cast<std::int64_t>(v);
  }
  return ScreenArea{rounded[0], rounded[1], rounded[2], rounded[3]};
}

std::vector<std::string> chrome_args(const Settings& settings, const std::string& profile, const std::string& file,
                                     std::uint32_t w, std::uint32_t h, const std::optional<std::string>& ua,
                                     const std::string& url) {
  std::vector<std::string> args = {"--headless=new",
                                   "--disable-gpu",
                                   "--hide-scrollbars",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--user-data-dir=" + profile,
                                   fmt::format("--window-size={},{}", std::clamp(w, kMinWidth, kMaxWidth),
                                               std::clamp(h, kMinHeight, kMaxHeight)),
                                   "--screenshot=" + file,
                                   "--virtual-time-budget=9000"};
  // Extra switches go after the fixed ones but before the address, which must stay last.
  args.insert(args.end(), settings.chrome_extra_args.begin(), settings.chrome_extra_args.end());
  auto printable = [](char c) { return c >= 32 && c <= 126; };
  // An agent text that is empty, longer than 399 bytes or not printable ASCII is left out without
  // an error, and Chrome then sends its own.
  if (ua && !ua->empty() && ua->size() <= kMaxUserAgent && std::all_of(ua->begin(), ua->end(), printable))
    args.push_back("--user-agent=" + *ua);
  args.push_back(url);
  return args;
}

core::Result<std::string> sr_capture(const Settings& settings, const std::shared_ptr<shell::WebView>& caller,
                                     const CaptureRequest& request) {
  // Caller and mode are checked before the disk is touched, so a refused call neither creates a
  // folder nor deletes an earlier picture.
  if (!caller || caller->label() != "main") return fail(kNotMainView);
  if (request.mode != "screen" && request.mode != "chrome") return fail(kChooseMode);
  auto day = day_dir(request.date);
  if (!day) return fail(kNoSession);
  // An earlier capture of this name is gone even when this attempt fails.
  const fs::path file = *day / (safe_name(request.name) + ".png");
  remove_quietly(file);
  if (request.mode == "screen") return screen_capture(settings, caller, request, file);
  return chrome_capture(settings, request, file);
}

core::Result<std::string> decode_data(std::string_view b64) {
  // Base64 has no comma, so the last one ends the data URL's header: "data:image/png;base64,iVBO"
  // leaves "iVBO". The declared media type is not looked at.
  std::size_t comma = b64.rfind(',');
  if (comma != std::string_view::npos) b64.remove_prefix(comma + 1);
  return core::base64_decode(core::trim(b64));
}

core::Result<std::string> sr_write_png(std::string_view date, std::string_view name, std::string_view b64) {
  const fs::path day = TRY(day_dir(date));
  const std::string data = TRY(decode_data(b64));
  // The size test comes first and keeps the compare in range, as it starts at byte 1 and would
  // throw on empty data.
  if (data.size() < kMinPngBytes || data.size() > kMaxPngBytes || data.compare(1, 3, "PNG") != 0)
    return fail(kNotPng);
  const fs::path file = day / (safe_name(name) + ".png");
  // Reached only by data that passed the checks, so a refused upload leaves an earlier picture of
  // this name in place, unlike sr_capture.
  TRY(core::replace_file(file, data));
  return detail::path_text(file.string());
}

}  // namespace site_review::capture
