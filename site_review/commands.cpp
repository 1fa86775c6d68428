#include "site_review/commands.h"

#include <memory>
#include <optional>
#include <string>

#include "site_review/capture_files.h"
#include "site_review/transcribe.h"

namespace dispatch {

template <>
struct FromJson<site_review::capture::Rect> {
  static constexpr std::string_view kind = "rect";
  static core::Result<site_review::capture::Rect> read(const core::Json& v) { return site_review::capture::read_rect(v); }
};

}  // namespace dispatch

namespace site_review {

using dispatch::arg;

std::vector<dispatch::Command> commands(capture::Settings capture_settings) {
  auto cap = std::make_shared<const capture::Settings>(capture::with_defaults(std::move(capture_settings)));
  std::vector<dispatch::Command> rows;
  // Tools run up to minutes and the dialog waits for the user: those go to the blocking pool.
  rows.push_back(dispatch::blocking_command(
      "sr_capture",
      [cap](std::shared_ptr<shell::WebView> caller, std::string date, std::string name, std::string mode,
            std::optional<capture::Rect> rect, std::string url, std::uint32_t w, std::uint32_t h,
            std::optional<std::string> ua) {
        return capture::sr_capture(*cap, caller,
                                   {std::move(date), std::move(name), std::move(mode), rect, std::move(url), w, h,
                                    std::move(ua)});
      },
      dispatch::calling_webview(), arg<std::string>("date"), arg<std::string>("name"), arg<std::string>("mode"),
      arg<std::optional<capture::Rect>>("rect"), arg<std::string>("url"), arg<std::uint32_t>("w"),
      arg<std::uint32_t>("h"), arg<std::optional<std::string>>("ua")));
  rows.push_back(dispatch::command("sr_write_png", &capture::sr_write_png, arg<std::string>("date"),
                                   arg<std::string>("name"), arg<std::string>("b64")));
  rows.push_back(dispatch::command("sr_whisper_info", [cap] {
    auto name = capture::engine(*cap);
    return name ? core::Json(*name) : core::Json(nullptr);
  }));
  rows.push_back(dispatch::blocking_command(
      "sr_transcribe", [cap](std::string b64) { return capture::sr_transcribe(*cap, b64); },
      arg<std::string>("b64")));
  rows.push_back(dispatch::command("sr_sessions_root", &capture::sr_sessions_root));
  rows.push_back(dispatch::command("sr_read_image", &capture::sr_read_image, arg<std::string>("path")));
  rows.push_back(dispatch::blocking_command(
      "sr_reveal", [cap](std::string path) { return capture::sr_reveal(*cap, path); }, arg<std::string>("path")));
  rows.push_back(dispatch::command("sr_trash_image", &capture::sr_trash_image, arg<std::string>("date"),
                                   arg<std::string>("name")));
  rows.push_back(dispatch::blocking_command(
      "sr_choose_folder", [cap](std::optional<std::string> start) { return capture::sr_choose_folder(*cap, start); },
      arg<std::optional<std::string>>("start")));
  rows.push_back(dispatch::command("sr_screen_ok", [cap] { return capture::sr_screen_ok(*cap); }));
  rows.push_back(dispatch::command("sr_screen_ask", [cap] { return capture::sr_screen_ask(*cap); }));
  return rows;
}

}  // namespace site_review
