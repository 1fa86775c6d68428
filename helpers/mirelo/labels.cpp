/*
 * Turns the roles and names of on-screen controls into a decision about a voice call. Elements
 * become candidates, intendedButtonIndices filters them by role, enabled state and label, and the
 * CallControls constructor runs that filter for start controls and for live ones before it settles
 * the state and the index to press. Positions refer to the candidate span passed in, so they mean
 * nothing once that list is rebuilt. The seat string selects the label tables, and nothing is
 * remembered between calls.
 */
#include "helpers/mirelo/labels.h"

#include <array>
#include <utility>

#include "helpers/mirelo/ax.h"

namespace mirelo {
namespace {

// Read in both directions, so each text must stay distinct: of two equal texts, voiceChromeOf
// would find only the first. A value without a row here makes rawValue return an empty view.
constexpr std::array<std::pair<VoiceChrome, std::string_view>, 5> kChromeNames = {{
    {VoiceChrome::idle, "start control present, no session controls"},
    {VoiceChrome::live, "session controls present"},
    {VoiceChrome::missing, "no session or start controls"},
    {VoiceChrome::ambiguous, "ambiguous start controls"},
    {VoiceChrome::transitioning, "start and session controls present"},
}};

template <class Names>
bool anyCallEnded(const ButtonCandidate& candidate, const Names& others) {
  if (candidate.label.starts_with(kCallEndedPrefix)) return true;
  for (const auto& name : others)
    if (name.starts_with(kCallEndedPrefix)) return true;
  return false;
}

}  // namespace

// The call-ended test goes first and covers every name, so a button labelled "end conversation"
// that is also named "call ended 3 min" is refused although its label is listed.
bool ButtonCandidate::matches(std::span<const std::string_view> labels) const {
  if (anyCallEnded(*this, otherLabels)) return false;
  if (isListed(labels, label)) return true;
  for (const auto& other : otherLabels)
    if (isListed(labels, other)) return true;
  return false;
}

std::string_view rawValue(VoiceChrome chrome) {
  for (const auto& [value, name] : kChromeNames)
    if (value == chrome) return name;
  return {};
}

std::optional<VoiceChrome> voiceChromeOf(std::string_view raw) {
  for (const auto& [value, name] : kChromeNames)
    if (name == raw) return value;
  return std::nullopt;
}

std::span<const std::string_view> windowStartLabels(std::string_view seat) { return valuesOf(guestStartLabels, seat); }

std::string_view windowStartLabel(std::string_view seat) {
  auto labels = windowStartLabels(seat);
  return labels.empty() ? std::string_view() : labels.front();
}

std::span<const std::string_view> endLabels(std::string_view seat) { return valuesOf(guestEndLabels, seat); }

std::string_view endLabel(std::string_view seat) {
  auto labels = endLabels(seat);
  return labels.empty() ? std::string_view() : labels.front();
}

std::vector<std::string_view> liveLabels(std::string_view seat) {
  // Begin and end come from two separate calls, which relies on both spans viewing the same
  // storage.
  std::vector<std::string_view> labels(endLabels(seat).begin(), endLabels(seat).end());
  labels.insert(labels.end(), std::begin(kMuteLabels), std::end(kMuteLabels));
  return labels;
}

std::vector<std::string_view> knownControlLabels(std::string_view seat) {
  std::vector<std::string_view> labels(windowStartLabels(seat).begin(), windowStartLabels(seat).end());
  labels.insert(labels.end(), endLabels(seat).begin(), endLabels(seat).end());
  labels.insert(labels.end(), std::begin(kMuteLabels), std::end(kMuteLabels));
  labels.insert(labels.end(), std::begin(kOtherVoiceLabels), std::end(kOtherVoiceLabels));
  return labels;
}

std::vector<ButtonCandidate> buttonCandidates(std::span<const ElementRef> elements) {
  return buttonCandidates(
      elements, [](const ElementRef& e) { return axString(e, "AXRole"); }, axNames,
      [](const ElementRef& e) { return axTrue(e, "AXEnabled"); });
}

std::vector<std::size_t> intendedButtonIndices(std::span<const ButtonCandidate> candidates,
                                               std::span<const std::string_view> labels,
                                               std::span<const std::string_view> roles) {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const ButtonCandidate& c = candidates[i];
    if (isListed(roles, c.role) && c.enabled && c.matches(labels)) indices.push_back(i);
  }
  return indices;
}

std::optional<std::size_t> intendedButtonIndex(std::span<const ButtonCandidate> candidates,
                                               std::span<const std::string_view> labels,
                                               std::span<const std::string_view> roles) {
  auto indices = intendedButtonIndices(candidates, labels, roles);
  // Several matches give none just as zero does: with matches at 0 and 2 there is no telling which
  // one is meant.
  if (indices.size() != 1) return std::nullopt;
  return indices.front();
}

CallControls::CallControls(std::string_view seat, std::span<const ButtonCandidate> candidates) {
  const std::vector<std::size_t> direct = intendedButtonIndices(candidates, windowStartLabels(seat), kStartRoles);
  std::vector<std::size_t> starts = direct;
  // The menu item is a fallback for "dot" alone, tried only when no window start qualifies; a
  // window button at position 1 therefore beats a menu item at 0.
  if (seat == "dot" && direct.empty()) starts = intendedButtonIndices(candidates, kMenuStartLabels, voiceMenuRoles);
  const std::vector<std::string_view> live = liveLabels(seat);
  const std::vector<std::size_t> lives = intendedButtonIndices(candidates, live);
  label = seat == "dot" ? "Call" : "Talk with Claude";

  if (starts.size() == 1) {
    if (direct.empty()) {
      startName = std::string(kMenuStartLabels[0]);
    } else {
      // Labels are tried one at a time in table order, so a control bearing two start names is
      // reported under the earlier entry.
      for (auto start : windowStartLabels(seat))
        if (candidates[starts.front()].matches(std::span(&start, 1))) {
          startName = std::string(start);
          break;
        }
    }
  }

  if (!lives.empty()) {
    // Tests direct, not starts: a menu item beside an end button stays live, and only a window
    // start makes it transitioning.
    chrome = direct.empty() ? VoiceChrome::live : VoiceChrome::transitioning;
    index = lives.front();
  } else if (starts.size() == 1) {
    chrome = VoiceChrome::idle;
    index = starts.front();
  } else {
    chrome = starts.empty() ? VoiceChrome::missing : VoiceChrome::ambiguous;
  }
}

std::string controlLabelSummary(std::string_view seat, std::span<const ButtonCandidate> candidates) {
  const std::vector<std::string_view> known = knownControlLabels(seat);
  std::string entries;
  std::size_t others = 0;
  for (const auto& c : candidates) {
    const std::string* name = nullptr;
    if (isListed(known, c.label)) {
      name = &c.label;
    } else {
      for (const auto& other : c.otherLabels)
        if (isListed(known, other)) {
          name = &other;
          break;
        }
    }
    // Unknown names are counted but never printed, which keeps unrelated text such as a project
    // title out of the summary.
    if (!name) {
      ++others;
      continue;
    }
    if (!entries.empty()) entries += ", ";
    entries += c.role + ":" + *name;
    if (!c.enabled) entries += "(disabled)";
  }
  return "[" + entries + "] other=" + std::to_string(others);
}

}  // namespace mirelo
