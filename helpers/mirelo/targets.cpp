/*
 * Turns the elements of a guest app into a call target: candidates are gathered from windows or
 * the menu-bar extra, classified together by CallControls, and the index it chooses is mapped back
 * to an element and its owner. Finding no control is an ordinary result with a null element, while
 * two Claude voice windows are a failure.
 */
#include "helpers/mirelo/targets.h"

#include "core/text.h"
#include "helpers/mirelo/ax.h"

namespace mirelo {
namespace {

std::string roleOf(const ElementRef& e) { return axString(e, "AXRole"); }

// Null children are dropped here because the searches read the role of each child they are given.
ElementList childrenOf(const ElementRef& e) {
  ElementList kids = axChildren(e);
  std::erase(kids, nullptr);
  return kids;
}

}  // namespace

// The chosen index is used directly on elements, so candidates must keep the order and positions
// of that list.
GuestCallTarget targetOfElements(std::string_view seat, const ElementRef& owner, const ElementList& elements,
                                 bool isMenuExtra) {
  const std::vector<ButtonCandidate> candidates = buttonCandidates(elements);
  GuestCallTarget target{owner, CallControls(seat, candidates), nullptr, isMenuExtra};
  if (target.controls.index) target.element = elements[*target.controls.index];
  return target;
}

GuestCallTarget targetOfWindow(std::string_view seat, const ElementRef& window) {
  return targetOfElements(seat, window, conversationControls(window), false);
}

// All sources are classified as one list, so a start button in a window can win over the extra's
// item. With one menu item, "Dictate" and "Start voice chat", the indices are 0, 1 and 2, and
// index 2 leads back to the window.
GuestCallTarget targetOfDot(const ElementRef& app) {
  struct Entry {
    ElementRef owner, element;
    bool menuExtra;
  };
  std::vector<Entry> entries;
  for (auto& [extra, item] : chatGPTMenuItems(app)) entries.push_back({extra, item, true});
  for (const auto& window : conversationWindows(app))
    for (const auto& control : conversationControls(window)) entries.push_back({window, control, false});

  // Must stay parallel to entries: the index chosen from this list is looked up in that one.
  ElementList elements;
  for (const auto& entry : entries) elements.push_back(entry.element);
  GuestCallTarget target{app, CallControls("dot", buttonCandidates(elements)), nullptr, false};
  if (target.controls.index) {
    const Entry& chosen = entries[*target.controls.index];
    target.owner = chosen.owner;
    target.element = chosen.element;
    target.isMenuExtra = chosen.menuExtra;
  }
  return target;
}

std::vector<std::pair<ElementRef, ElementRef>> chatGPTMenuItems(const ElementRef& app) {
  const ElementRef extras = axElement(app, "AXExtrasMenuBar");
  // An app without extras is no failure; targetOfDot then goes on with the windows alone.
  if (!extras) return {};
  return dotMenuItems(extras, roleOf, axNames, childrenOf);
}

bool isNewChatMenuTitle(std::string_view title) { return normalizedControlLabel(title) == "new chat"; }

ElementRef newChatMenuItem(const ElementRef& bar) {
  auto title = [](const ElementRef& e) { return axString(e, "AXTitle"); };
  auto enabled = [](const ElementRef& e) { return axTrue(e, "AXEnabled"); };
  // Five arguments select the template, so this is not a recursive call.
  return newChatMenuItem(bar, roleOf, title, enabled, childrenOf).value_or(nullptr);
}

// Titles are lowered before the comparison, so kClaudeVoiceWindowTitle has to stay in lower case
// to match at all.
RoomResult<ElementRef> claudeVoiceWindow(const ElementRef& app) {
  ElementList voice;
  for (const auto& window : conversationWindows(app))
    if (core::to_lower(axString(window, "AXTitle")) == kClaudeVoiceWindowTitle) voice.push_back(window);
  if (voice.size() > 1) return roomFailure(unidentifiedCallFailure("claude"));
  return voice.empty() ? nullptr : voice.front();
}

std::string unidentifiedCallFailure(std::string_view seat) {
  if (seat == "dot")
    return "ChatGPT\u2019s voice button could not be identified. ChatGPT may be on a coding thread, which has no voice "
           "button. Open a new chat in ChatGPT (File > New Chat) and press Call again.";
  return "Claude\u2019s voice button could not be identified. Open the conversation in Claude and press its voice "
         "button; this seat remains gated.";
}

}  // namespace mirelo
