#pragma once
// The safety floor: whether an action on an inspected target is forbidden, needs the user's
// confirmation (and why), or may run at once. Pure functions of the action and the facts.

#include <optional>
#include <string>
#include <vector>

#include "computer_use/action.h"
#include "core/result.h"

namespace computer_use {

// What inspection read about one element. Texts are empty when the element does not report them.
struct Facts {
  std::string role{};
  std::string subrole{};
  std::string title{};
  std::string description{};
  bool secure = false;  // protected content, or "secure" in its role or subrole
  friend bool operator==(const Facts&, const Facts&) = default;
};

inline constexpr const char* kReasonSensitive = "Confirm an action on a sensitive control";
inline constexpr const char* kReasonInput = "Confirm keyboard input or dragging in the inspected app";
inline constexpr const char* kReasonClick = "Confirm a click on the inspected control";
inline constexpr const char* kForbiddenSecure = "typing, keys, and dragging in secure fields are forbidden";
inline constexpr const char* kTypingNeedsField = "typing requires an inspected editable AX text field";

// The wider test: the flag, "secure" in role and subrole, or "password" in title and description.
bool secure(const Facts& facts);

// An error when the action is forbidden; otherwise the reason for a confirmation, or nullopt
// when none is needed. `facts` starts with the targeted element.
core::Result<std::optional<std::string>> risk(const AxAction& action, const std::vector<Facts>& facts);

}  // namespace computer_use
