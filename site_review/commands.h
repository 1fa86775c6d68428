#pragma once
// The front end's site review commands: the captures, voice notes and capture files (sr_capture,
// sr_write_png, sr_whisper_info, sr_transcribe, sr_sessions_root, sr_read_image, sr_reveal,
// sr_trash_image, sr_choose_folder, sr_screen_ok, sr_screen_ask).

#include <vector>

#include "dispatch/command.h"
#include "site_review/capture.h"

namespace site_review {

std::vector<dispatch::Command> commands(capture::Settings capture_settings = {});

}  // namespace site_review
