#pragma once
// The front end's site review commands.
//  - Captures: sr_capture, sr_write_png, sr_whisper_info, sr_transcribe, sr_sessions_root,
//    sr_read_image, sr_reveal, sr_trash_image, sr_choose_folder, sr_screen_ok, sr_screen_ask.
//  - Review root and jobs: sr_items_dates, sr_items_read, sr_items_write, sr_lineup_read,
//    sr_lineup_mtime, sr_lineup_write, sr_job_start, sr_job_poll, sr_job_cancel, sr_job_cleanup,
//    sr_exec, sr_snap, sr_ensure_lessons.

#include <vector>

#include "dispatch/command.h"
#include "site_review/capture.h"
#include "site_review/tools.h"

namespace site_review {

struct Settings {
  capture::Settings capture;
  review::ToolSettings tools;
};

std::vector<dispatch::Command> commands(Settings settings = {});

}  // namespace site_review
