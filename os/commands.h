#pragma once
// The front end's commands of the OS module: files and apps (os_open, os_open_app, os_reveal,
// dock_running, os_files_dir, os_apps_list, os_recent_files, os_file_save,
// os_file_read_b64), to-do attachments (td_pick_file, td_read_file, td_open_file,
// td_reveal_file) and the deep-link hand-over (qv_take_link). The rows run on the desktop's
// own launcher, file chooser and settings panes.

#include <vector>

#include "dispatch/command.h"
#include "platform/launcher.h"

namespace os {

std::vector<dispatch::Command> commands();

// The desktop's launcher these commands use; others that show files share it.
platform::Launcher& launcher();

}  // namespace os
