#pragma once
// Review captures: pictures of reviewed pages, kept with the voice notes in one folder per day
// under ~/Projects/site-review/sessions, and the helpers every capture command shares (home
// folder, search path, tool runner, day folder, file-name cleaner, picture check, containment).
// This half keeps its own helpers: the review root, jobs and lineup (review.h) use others.
//
// Nothing is kept between calls; HOME and PATH are read anew at every use. The commands block
// their call's thread while their tools run (up to minutes, a dialog for ever).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/screen_permissions.h"
#include "shell/window.h"
#include "site_review/screen_shot.h"

namespace site_review::capture {

inline constexpr const char* kNotMainView = "Only the main view can capture a reviewed page";
inline constexpr const char* kChooseMode = "Choose a screen or clean page capture";
inline constexpr const char* kNoSession =
    "Couldn’t create the review session. Check that your sessions folder is writable.";
inline constexpr const char* kScreenPermission = "screen-permission";
inline constexpr const char* kNoArea = "no area to capture";
inline constexpr const char* kNoVisibleArea = "The preview has no visible area. Show the page and retry.";
inline constexpr const char* kNoWindow = "Couldn’t locate the preview window. Show it and retry.";
inline constexpr const char* kNoScale = "Couldn’t read the display scale. Retry the capture.";
inline constexpr const char* kScreenFailed =
    "Couldn’t take the screen picture. Check Screen Recording permission and retry.";
inline constexpr const char* kBadAddress =
    "The page address isn’t capturable. Enter an http or https address and retry.";
inline constexpr const char* kBadAddressOrCredentials =
    "The page address isn’t capturable. Enter an http or https address without embedded credentials and retry.";
inline constexpr const char* kNoChrome =
    "Google Chrome isn’t installed, which is needed for a clean capture. Allow Screen Recording instead.";
inline constexpr const char* kChromeStart =
    "Chrome couldn’t start the capture. Check that Google Chrome opens, then retry.";
inline constexpr const char* kChromeFinish =
    "Chrome couldn’t finish capturing that page. Check the address and connection, then retry.";
inline constexpr const char* kEmptyPicture =
    "The picture came back empty or unreadable. Wait for the page to load and retry.";
inline constexpr const char* kBadDate = "bad date";
inline constexpr const char* kNotPng = "not a PNG";
inline constexpr const char* kOutside = "outside the sessions folder";

// Largest capture file accepted.
inline constexpr std::uintmax_t kMaxCaptureBytes = 25'000'000;

struct Settings {
  // The fixed folders of the search path: before ~/.local/bin, and after the inherited PATH.
  std::vector<std::string> path_before = {"/opt/homebrew/bin", "/usr/local/bin"};
  std::vector<std::string> path_after = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
  // The whisper.cpp model files outside the home folder, tried after ~/.cache/whisper.cpp's.
  std::vector<std::filesystem::path> shared_models = {
      "/opt/homebrew/share/whisper-cpp/ggml-base.en.bin",
      "/opt/homebrew/share/whisper-cpp/models/ggml-base.en.bin"};

  // The headless browser of the clean capture, and switches added before the address (a test
  // running as root needs "--no-sandbox").
  std::string chrome = "/usr/bin/chromium";
  std::vector<std::string> chrome_extra_args;
  // The folder dialog (zenity's command line).
  std::string folder_dialog = "/usr/bin/zenity";

  std::chrono::milliseconds screen_timeout{20'000};
  std::chrono::milliseconds chrome_timeout{60'000};
  std::chrono::milliseconds convert_timeout{60'000};
  std::chrono::milliseconds whisper_cpp_timeout{180'000};
  std::chrono::milliseconds whisper_timeout{240'000};  // mlx_whisper and whisper

  // Null: no screen (the application passes the desktop's own).
  std::shared_ptr<ScreenShooter> shooter;
  std::shared_ptr<platform::ScreenPermissions> permissions;
  // Shows a file in the desktop's file manager; null: the desktop's.
  std::function<core::Status(const std::filesystem::path&)> reveal;
};

// The settings with every null seat filled: no screen, no screen permission.
Settings with_defaults(Settings settings);

// An area of the `main` window's web content in points, from the content area's top-left.
struct Rect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// {"x", "y", "w", "h"} (all four numbers; other keys ignored) or [x, y, w, h].
core::Result<Rect> read_rect(const core::Json& value);

// $HOME, read anew (set but empty is kept); when unset or not UTF-8, the account's home from
// the password database.
std::filesystem::path home();
std::filesystem::path sessions_root();

// "/opt/homebrew/bin:/usr/local/bin:" ~/.local/bin ":" $PATH ":/usr/bin:/bin:/usr/sbin:/sbin"
// (with the default folders); an unset PATH leaves an empty entry.
std::string login_path(const Settings& settings);

// The program named `name` on login_path, as core::find_program finds it.
std::optional<std::filesystem::path> which(const Settings& settings, std::string_view name);

struct RunOutcome {
  bool succeeded = false;  // exited by itself with status 0 within the time-out
  std::string stderr_tail;  // its last 600 characters; empty when not UTF-8
};

// Runs `program` (absolute) with `args` and PATH = login_path, standard input and output
// connected to nothing; at `timeout` its process group is killed.
core::Result<RunOutcome> run(const Settings& settings, const std::string& program,
                             const std::vector<std::string>& args, std::chrono::milliseconds timeout);

// Ten bytes, each an ASCII digit or '-'.
bool valid_date(std::string_view date);
// The day folder, created with its parents; "bad date", or the system's text.
core::Result<std::filesystem::path> day_dir(std::string_view date);

// ASCII letters, digits, '_', '-' and '.' kept, any other character '_'; leading and trailing
// dots dropped; at most 80 characters. May be empty.
std::string safe_name(std::string_view name);

// A decodable PNG (of at most core::kMaxPngPixels), at least 2×2, with one pixel not
// transparent and unlike the top-left one.
bool usable_picture(std::string_view png);
// Success, or the file is deleted and the answer is kEmptyPicture.
core::Status validate_capture(const std::filesystem::path& file);

// The canonical form of `path` when it lies inside the canonical sessions root (the root
// included), else kOutside or the system's text.
core::Result<std::filesystem::path> inside_sessions(const std::filesystem::path& path);

struct CaptureRequest {
  std::string date;
  std::string name;
  std::string mode;
  std::optional<Rect> rect;
  std::string url;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::optional<std::string> ua;
};

// sr_capture: a picture of the page preview into the day folder; the file's path.
core::Result<std::string> sr_capture(const Settings& settings, const std::shared_ptr<shell::WebView>& caller,
                                     const CaptureRequest& request);

// The screen area of `rect`, given the content area's origin in physical pixels and the
// window's scale; none when a rounded number does not fit the desktop's coordinates.
std::optional<ScreenArea> screen_area(const Rect& rect, const shell::DesktopPoint& origin, double scale);

// The Chrome switches of a capture, in order, the address last.
std::vector<std::string> chrome_args(const Settings& settings, const std::string& profile,
                                     const std::string& file, std::uint32_t w, std::uint32_t h,
                                     const std::optional<std::string>& ua, const std::string& url);

// sr_write_png: a data URL or bare base64 of a PNG written to the day folder; the file's path.
core::Result<std::string> sr_write_png(std::string_view date, std::string_view name, std::string_view b64);

// The base64 after the last comma of a data URL (all of a bare text), trimmed and decoded.
core::Result<std::string> decode_data(std::string_view b64);

}  // namespace site_review::capture
