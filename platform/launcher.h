#pragma once
// Handing things to the desktop: documents and links opened with their applications, items
// shown in the file manager, the installed applications started, and the names of what runs.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace platform {

// One installed application, as the desktop lists it.
struct DesktopApp {
  std::string id;               // the desktop-file ID: "org.example.Tool.desktop"
  std::string name;             // what the desktop calls it ("Name")
  std::filesystem::path entry;  // the file that describes it
  std::string program;          // last component of the program it runs; empty when unknown
  bool operator==(const DesktopApp&) const = default;
};

// Whether a call returns once the handler runs or only once it has finished.
enum class Wait { started, finished };

class Launcher {
 public:
  virtual ~Launcher() = default;

  // Hands a link or a path to the desktop's default application. With Wait::started the call
  // returns once the handler runs and fails only when it cannot be started (the system's
  // text); with Wait::finished it also fails when the handler fails. A target beginning with
  // "-" is a relative path and never an option of the handler.
  virtual core::Status open(std::string_view target, Wait wait) = 0;

  // Shows the item in the file manager, selected where the file manager can; otherwise opens
  // the folder that holds it. Failures as for open.
  virtual core::Status reveal(const std::filesystem::path& path, Wait wait) = 0;

  // The applications the desktop offers, in its order of precedence (an ID listed once).
  virtual std::vector<DesktopApp> applications() = 0;

  // Starts the application an entry describes and waits for the launch (not for the
  // application): true when it was launched.
  virtual bool launch(const std::filesystem::path& entry) = 0;

  // Hands a link to the application an entry describes, as open does for the default one, and
  // waits for the launch (not for the application). Fails when it could not be launched; a
  // link beginning with "-" is refused before anything runs.
  virtual core::Status open_with(const std::filesystem::path& entry, std::string_view link) = 0;

  // The names the running processes go by: each one's short command name and the last
  // component of the program it was started as. Empty when the system does not say.
  virtual std::vector<std::string> process_names() = 0;
};

}  // namespace platform
