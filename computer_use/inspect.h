#pragma once
// Inspection: which application is in front, which window and element have the focus, which
// element an action targets, facts about each and their ancestors, and the read-only tree the
// front end asks for. Nothing here changes another application.
//
// Elements this layer creates (application, system-wide, hit-test results) get kAxTimeout
// before they are queried; elements read from attributes keep the platform's default. Texts
// read from other applications are cut to kTextLimit characters before they go anywhere.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "computer_use/action.h"
#include "computer_use/risk.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/accessibility.h"

namespace computer_use::mac {

inline constexpr std::chrono::milliseconds kAxTimeout{250};
inline constexpr std::size_t kChainLimit = 8;
inline constexpr std::uint64_t kDefaultDepth = 4;
inline constexpr std::uint64_t kMaxDepth = 10;
inline constexpr int kNodeBudget = 500;
inline constexpr std::size_t kMaxChildren = 100;
inline constexpr std::size_t kTextLimit = 2048;
inline constexpr double kWindowMatchTolerance = 2.0;
inline constexpr std::size_t kAppLabelLimit = 64;

inline constexpr const char* kFrontmostUnavailable = "frontmost app unavailable";
inline constexpr const char* kElementUnavailable = "AX element unavailable";
inline constexpr const char* kWindowUnavailable = "frontmost focused AX window unavailable";
inline constexpr const char* kFocusedUnavailable = "focused AX element unavailable";
inline constexpr const char* kCannotIdentifyApp = "cannot identify AX target app";
inline constexpr const char* kFocusMismatch = "AX focus does not match frontmost app";
inline constexpr const char* kHostForbidden = "automation of the host app's own controls is forbidden";
inline constexpr const char* kCannotHitTest = "cannot inspect AX element at target coordinates";
inline constexpr const char* kOutsideFrontmost = "target is outside frontmost app; activate it first";
inline constexpr const char* kNoEventSource = "cannot create CGEvent source";
inline constexpr const char* kNoCursor = "cannot read cursor position";
inline constexpr const char* kNoRoles = "cannot inspect actual AX roles; action refused";
inline constexpr const char* kNoDragDestination = "cannot inspect drag destination";
inline constexpr const char* kDragIntoHost = "dragging into host controls is forbidden";
inline constexpr const char* kDragRoleUnavailable = "drag destination AX role unavailable";
inline constexpr const char* kContextChanged = "focus, role, or AX target changed during action";
inline constexpr const char* kRedacted = "[REDACTED]";

// The bundle ids of either edition of this program.
inline constexpr const char* kHostBundleIds[] = {"com.velmarix.tolvekos", "com.dravik.os"};

struct Frontmost {
  pid_t pid = 0;
  std::string name;
};

core::Result<Frontmost> frontmost();
bool host_process(pid_t pid);

struct Focus {
  platform::AxRef app;
  platform::AxRef window;
  pid_t pid = 0;
  platform::AxRef focused;
};
core::Result<Focus> focus();

struct Ax {
  static std::string string(const platform::AxRef& element, std::string_view attribute);
  static Facts facts(const platform::AxRef& element);
  static core::Result<pid_t> pid(const platform::AxRef& element);
  static core::Result<platform::AxRef> owned(platform::AxRef element);
};
// A text value as text (cut to kTextLimit characters); empty for any other kind.
std::string cf_string(const platform::AxValue& value);

core::Json frame(const platform::AxRef& element);
std::vector<Facts> ancestors(const platform::AxRef& element);

struct Context {
  pid_t pid = 0;
  platform::AxRef window;
  platform::AxRef focused;
  platform::AxRef target;
  std::vector<Facts> target_chain;
  std::vector<Facts> facts;
  core::Json frame;
  platform::AxRef destination;  // drag only
  core::Json destination_frame;

  std::string summary(const AxAction& action, const std::string& reason) const;
};

core::Result<Context> inspect(const AxAction& action);
bool same_context(const Context& a, const Context& b);
core::Status revalidate(const AxAction& action, const Context& context, std::uint64_t epoch);

core::Result<core::Json> tree(std::uint64_t depth, std::uint64_t epoch);
core::Json node(const platform::AxRef& element, std::uint64_t depth, int& budget, bool inherited_secure,
                std::uint64_t epoch);

}  // namespace computer_use::mac
