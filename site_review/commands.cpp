/*
 * Builds the table that ties each command name to its function and describes the arguments it
 * reads. The settings are split into a capture part and a tools part, each moved once into a
 * shared constant object. Commands that need settings are lambdas holding a pointer to one of
 * them; the rest are registered as plain function pointers. In each row the argument descriptions
 * must follow the order of the function's parameters.
 */
#include "site_review/commands.h"

#include <memory>
#include <optional>
#include <string>

#include "site_review/capture_files.h"
#include "site_review/jobs.h"
#include "site_review/lessons.h"
#include "site_review/review.h"
#include "site_review/transcribe.h"

namespace shell {

// Lets a command take a rectangle as an argument. It has to stand in namespace shell and above
// commands(), since a specialisation must be declared before the first use that would instantiate
// the template.
template <>
struct FromJson<site_review::capture::Rect> {
  static constexpr std::string_view kind = "rect";
  // Errors from read_rect pass through unchanged, so a malformed rectangle is refused before the
  // command's function runs.
  static core::Result<site_review::capture::Rect> read(const core::Json& v) { return site_review::capture::read_rect(v); }
};

}  // namespace shell

namespace site_review {

using dispatch::arg;

std::vector<dispatch::Command> commands(Settings settings) {
  // Defaults are filled in once, here, so all capture commands see the same values. The lambdas
  // copy the pointer, which keeps the settings alive after this function returns.
  auto cap = std::make_shared<const capture::Settings>(capture::with_defaults(std::move(settings.capture)));
  auto tools = std::make_shared<const review::ToolSettings>(std::move(settings.tools));
  std::vector<dispatch::Command> rows;
  // The first parameter comes from the call itself, through calling_webview(), so a page can't
  // name another view as the caller.
  rows.push_back(dispatch::command(
      "sr_capture",
      [cap](std::shared_ptr<shell::WebView> caller, std::string date, std::string name, std::string mode,
            std::optional<capture::Rect> rect, std::string url, std::uint32_t w, std::uint32_t h,
            std::optional<std::string> ua) {
        // The request is filled by position. `w` and `h` have the same type, as do the strings, so
        // a swap would still compile.
        return capture::sr_capture(*cap, caller,
                                   {std::move(date), std::move(name), std::move(mode), rect, std::move(url), w, h,
                                    std::move(ua)});
      },
      dispatch::calling_webview(), arg<std::string>("date"), arg<std::string>("name"), arg<std::string>("mode"),
      arg<std::optional<capture::Rect>>("rect"), arg<std::string>("url"), arg<std::uint32_t>("w"),
      arg<std::uint32_t>("h"), arg<std::optional<std::string>>("ua")));
  rows.push_back(dispatch::command("sr_write_png", &capture::sr_write_png, arg<std::string>("date"),
                                   arg<std::string>("name"), arg<std::string>("b64")));
  // Having no engine isn't an error: the answer is then null.
  rows.push_back(dispatch::command("sr_whisper_info", [cap] {
    auto name = capture::engine(*cap);
    return name ? core::Json(*name) : core::Json(nullptr);
  }));
  rows.push_back(dispatch::command(
      "sr_transcribe", [cap](std::string b64) { return capture::sr_transcribe(*cap, b64); },
      arg<std::string>("b64")));
  rows.push_back(dispatch::command("sr_sessions_root", &capture::sr_sessions_root));
  rows.push_back(dispatch::command("sr_read_image", &capture::sr_read_image, arg<std::string>("path")));
  // The lambda owns the string, so the view passed on stays valid for the whole call.
  rows.push_back(dispatch::command(
      "sr_reveal", [cap](std::string path) { return capture::sr_reveal(*cap, path); }, arg<std::string>("path")));
  rows.push_back(dispatch::command("sr_trash_image", &capture::sr_trash_image, arg<std::string>("date"),
                                   arg<std::string>("name")));
  // `start` is optional: without it the dialog opens without a start folder.
  rows.push_back(dispatch::command(
      "sr_choose_folder", [cap](std::optional<std::string> start) { return capture::sr_choose_folder(*cap, start); },
      arg<std::optional<std::string>>("start")));
  rows.push_back(dispatch::command("sr_screen_ok", [cap] { return capture::sr_screen_ok(*cap); }));
  rows.push_back(dispatch::command("sr_screen_ask", [cap] { return capture::sr_screen_ask(*cap); }));

  rows.push_back(dispatch::command("sr_items_dates", &review::sr_items_dates));
  rows.push_back(dispatch::command("sr_items_read", &review::sr_items_read, arg<std::string>("date")));
  rows.push_back(dispatch::command("sr_items_write", &review::sr_items_write, arg<std::string>("date"),
                                   arg<std::string>("text")));
  rows.push_back(dispatch::command("sr_lineup_read", &review::sr_lineup_read));
  rows.push_back(dispatch::command("sr_lineup_mtime", &review::sr_lineup_mtime));
  // The time needs 64 bits: a count of milliseconds outgrows 32 bits after about 49.7 days.
  rows.push_back(dispatch::command("sr_lineup_write", &review::sr_lineup_write, arg<std::string>("text"),
                                   arg<std::uint64_t>("expectedMtimeMs")));
  rows.push_back(dispatch::command("sr_job_start", &review::sr_job_start, arg<std::string>("id"),
                                   arg<std::string>("folder"), arg<std::optional<std::string>>("sessionId"),
                                   arg<std::string>("prompt")));
  // Polling works without a pid, whereas sr_job_cancel below requires one.
  rows.push_back(dispatch::command("sr_job_poll", &review::sr_job_poll, arg<std::string>("id"),
                                   arg<std::uint64_t>("offset"), arg<std::optional<std::uint32_t>>("pid")));
  rows.push_back(dispatch::command("sr_job_cancel", &review::sr_job_cancel, arg<std::uint32_t>("pid")));
  rows.push_back(dispatch::command("sr_job_cleanup", &review::sr_job_cleanup, arg<std::string>("id")));
  // The program and its arguments arrive as separate values, so no command line has to be split
  // here.
  rows.push_back(dispatch::command(
      "sr_exec",
      [tools](std::string bin, std::vector<std::string> args, std::optional<std::string> cwd) {
        return review::sr_exec(*tools, bin, args, cwd);
      },
      arg<std::string>("bin"), arg<std::vector<std::string>>("args"), arg<std::optional<std::string>>("cwd")));
  // The four numbers are signed, so a position left of or above the origin can be given. They
  // share one type, and only their order here and in the descriptions tells them apart.
  rows.push_back(dispatch::command(
      "sr_snap",
      [tools](std::string date, std::string name, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
        return review::sr_snap(*tools, date, name, x, y, w, h);
      },
      arg<std::string>("date"), arg<std::string>("name"), arg<std::int32_t>("x"), arg<std::int32_t>("y"),
      arg<std::int32_t>("w"), arg<std::int32_t>("h")));
  rows.push_back(dispatch::command("sr_ensure_lessons", &review::sr_ensure_lessons, arg<std::string>("folder")));
  return rows;
}

}  // namespace site_review
