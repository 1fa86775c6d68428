#pragma once
// The guest apps' voice controls as the helper recognises them, by role and visible name only:
// the per-seat label tables, one candidate per control found by the walk, the rule that
// matches a candidate against labels, and the classification of a window's voice interface
// with the one control a call or hang-up should press. All of it is pure over its inputs, but
// for the live buttonCandidates, which reads the elements.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/mirelo/platform.h"
#include "helpers/mirelo/values.h"

namespace mirelo {

// Added to every seat's live labels.
inline constexpr std::string_view kMuteLabels[] = {"mute microphone", "unmute microphone"};
// The only role a start control may have.
inline constexpr std::string_view kStartRoles[] = {"AXButton"};
// Seat "dot" only, with voiceMenuRoles: the "New voice chat" item of the app's menu-bar extra.
inline constexpr std::string_view kMenuStartLabels[] = {"new voice chat"};
// Known to the summary, never pressed.
inline constexpr std::string_view kOtherVoiceLabels[] = {"new voice chat", "dictate", "microphone", "voice mode",
                                                         "voice"};

struct ButtonCandidate {
  std::string role;   // "AXRole"; empty when missing
  std::string label;  // the first name; empty when none
  bool enabled = false;
  std::vector<std::string> otherLabels;  // the names after the first

  // False when any name begins with "call ended"; else whether the label, or one of the other
  // labels, is one of `labels` (whole, exact).
  bool matches(std::span<const std::string_view> labels) const;
  friend bool operator==(const ButtonCandidate&, const ButtonCandidate&) = default;
};

enum class VoiceChrome { idle, live, missing, ambiguous, transitioning };

// The words diagnostics and failure sentences print.
std::string_view rawValue(VoiceChrome chrome);
std::optional<VoiceChrome> voiceChromeOf(std::string_view raw);

struct CallControls {
  VoiceChrome chrome = VoiceChrome::missing;
  // In the candidate list: the start control when idle, the first live control when live or
  // transitioning; none when missing or ambiguous.
  std::optional<std::size_t> index;
  // The seat's call action as the user sees it: "Call" for "dot", "Talk with Claude" otherwise.
  std::string label;
  // The table label that identified the single start control.
  std::optional<std::string> startName;

  CallControls() = default;
  CallControls(std::string_view seat, std::span<const ButtonCandidate> candidates);
  friend bool operator==(const CallControls&, const CallControls&) = default;
};

std::span<const std::string_view> windowStartLabels(std::string_view seat);
std::string_view windowStartLabel(std::string_view seat);
std::span<const std::string_view> endLabels(std::string_view seat);
std::string_view endLabel(std::string_view seat);
// The end labels, then the mute labels.
std::vector<std::string_view> liveLabels(std::string_view seat);
// The start, end, mute and other voice labels, in this order.
std::vector<std::string_view> knownControlLabels(std::string_view seat);

// One candidate per element, same order, over any element type.
template <class E, class RoleOf, class NamesOf, class EnabledOf>
std::vector<ButtonCandidate> buttonCandidates(std::span<const E> elements, RoleOf&& role, NamesOf&& names,
                                              EnabledOf&& enabled) {
  std::vector<ButtonCandidate> out;
  out.reserve(elements.size());
  for (const auto& element : elements) {
    ButtonCandidate candidate{role(element), {}, enabled(element), {}};
    std::vector<std::string> all = names(element);
    if (!all.empty()) {
      candidate.label = std::move(all.front());
      candidate.otherLabels.assign(std::make_move_iterator(all.begin() + 1), std::make_move_iterator(all.end()));
    }
    out.push_back(std::move(candidate));
  }
  return out;
}

// "AXRole", axNames and "AXEnabled" of live elements.
std::vector<ButtonCandidate> buttonCandidates(std::span<const ElementRef> elements);

// Every position whose candidate has one of `roles`, is enabled and matches `labels`.
std::vector<std::size_t> intendedButtonIndices(std::span<const ButtonCandidate> candidates,
                                               std::span<const std::string_view> labels,
                                               std::span<const std::string_view> roles = voiceControlRoles);
// The position when exactly one qualifies.
std::optional<std::size_t> intendedButtonIndex(std::span<const ButtonCandidate> candidates,
                                               std::span<const std::string_view> labels,
                                               std::span<const std::string_view> roles = voiceControlRoles);

// "[AXButton:start voice chat, AXButton:end voice(disabled)] other=7": each candidate by its
// first known name, the rest counted.
std::string controlLabelSummary(std::string_view seat, std::span<const ButtonCandidate> candidates);

}  // namespace mirelo
