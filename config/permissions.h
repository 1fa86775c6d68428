#pragma once
// Which of the window shell's own commands ("plugin:<plugin>|<command>") a page may call.
// Only the granted table is held: the program denies nothing explicitly and grants no
// scopes, so a key that is not granted is refused. The application's own commands (names
// without "plugin:") are not looked up here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/glob.h"
#include "core/result.h"

namespace config {

// Where a grant applies. Every grant of this program is for its own pages; a grant for
// remote content would name a URL pattern, and none exists.
enum class ExecutionContext { local };

struct AllowedCommand {
  ExecutionContext context = ExecutionContext::local;
  std::vector<GlobPattern> windows;   // labels of the windows the grant is for
  std::vector<GlobPattern> webviews;  // labels of the web views the grant is for
  std::optional<std::uint64_t> scope_id;

  friend bool operator==(const AllowedCommand&, const AllowedCommand&) = default;
};

// The page that makes a call, as the shell sees it.
struct CallerContext {
  // Set when the page is remote content: its address. Empty for the program's own origin.
  std::optional<std::string_view> remote_url;
  std::string_view window_label;
  std::string_view webview_label;
};

class PermissionSet {
 public:
  using Table = std::map<std::string, std::vector<AllowedCommand>, std::less<>>;

  // The grants of window "main": 122 command keys, each for local content, window pattern
  // "main", no scope. Fails only if a label pattern does not parse (a faulty build).
  static core::Result<PermissionSet> for_main_window();

  // The grants that let this caller run `command_key`; empty means refused.
  std::vector<AllowedCommand> admit(std::string_view command_key,
                                    const CallerContext& caller) const;
  // Whether any grant lets this caller run `command_key`; what admit decides, without copies.
  bool admits(std::string_view command_key, const CallerContext& caller) const;

  const Table& allowed() const { return allowed_; }

 private:
  Table allowed_;
};

}  // namespace config
