#pragma once
// Call targets: the window (or, for the ChatGPT app, the menu-bar extra) that holds a seat's
// voice controls, their classification, and the one control to press. The menu searches are
// templates over any element type, so fixture trees run them too; the routes that open roots,
// bring apps forward and sleep live on CallAutomation (automation.h).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/mirelo/ax.h"
#include "helpers/mirelo/failure.h"
#include "helpers/mirelo/labels.h"
#include "helpers/mirelo/platform.h"

namespace mirelo {

inline constexpr std::string_view kMenuExtraRoles[] = {"AXMenuBarItem", "AXMenuExtra"};
inline constexpr std::string_view kChatGPTExtraName = "chatgpt";
inline constexpr std::string_view kClaudeVoiceWindowTitle = "voice conversation with claude";
inline constexpr int kResolveAttempts = 27;
inline constexpr double kResolvePause = 0.075;

struct GuestCallTarget {
  // The window or menu-bar extra holding the chosen control; the app when none was chosen.
  ElementRef owner;
  CallControls controls;
  // The candidate at controls.index; null when there is none.
  ElementRef element;
  // `element` is an item of the ChatGPT menu-bar extra, not a control in a window.
  bool isMenuExtra = false;
};

// From a window's controls.
GuestCallTarget targetOfWindow(std::string_view seat, const ElementRef& window);
// Seat "dot": from the menu-bar extra's items, then every conversation window's controls.
GuestCallTarget targetOfDot(const ElementRef& app);
// From an explicit candidate list.
GuestCallTarget targetOfElements(std::string_view seat, const ElementRef& owner, const ElementList& elements,
                                 bool isMenuExtra);

// (extra, item) pairs below the root's children: extras are those with a menu-bar extra role
// named "chatgpt", their "AXMenu" children hold the items whose role is one of voiceMenuRoles.
template <class E, class RoleOf, class NamesOf, class ChildrenOf>
std::vector<std::pair<E, E>> dotMenuItems(const E& root, RoleOf&& role, NamesOf&& names, ChildrenOf&& children) {
  std::vector<std::pair<E, E>> pairs;
  for (const auto& extra : children(root)) {
    if (!isListed(kMenuExtraRoles, role(extra))) continue;
    bool named = false;
    for (const auto& name : names(extra)) named = named || name == kChatGPTExtraName;
    if (!named) continue;
    for (const auto& menu : children(extra)) {
      if (role(menu) != "AXMenu") continue;
      for (const auto& item : children(menu))
        if (isListed(voiceMenuRoles, role(item))) pairs.emplace_back(extra, item);
    }
  }
  return pairs;
}

// The app's "AXExtrasMenuBar" searched as dotMenuItems does; empty when it has none.
std::vector<std::pair<ElementRef, ElementRef>> chatGPTMenuItems(const ElementRef& app);

bool isNewChatMenuTitle(std::string_view title);

// File > New Chat of a menu bar: the one "file" bar item's menus' one enabled item titled
// "new chat" (normalised; "New Chat in Project" does not count); nothing otherwise.
template <class E, class RoleOf, class TitleOf, class EnabledOf, class ChildrenOf>
std::optional<E> newChatMenuItem(const E& bar, RoleOf&& role, TitleOf&& title, EnabledOf&& enabled,
                                 ChildrenOf&& children) {
  std::vector<E> files;
  for (const auto& item : children(bar))
    if (role(item) == "AXMenuBarItem" && normalizedControlLabel(title(item)) == "file") files.push_back(item);
  if (files.size() != 1) return std::nullopt;
  std::vector<E> newChats;
  for (const auto& menu : children(files.front())) {
    if (role(menu) != "AXMenu") continue;
    for (const auto& item : children(menu))
      if (role(item) == "AXMenuItem" && isNewChatMenuTitle(title(item))) newChats.push_back(item);
  }
  if (newChats.size() != 1 || !enabled(newChats.front())) return std::nullopt;
  return newChats.front();
}

// The same over live elements ("AXRole", "AXTitle", "AXEnabled").
ElementRef newChatMenuItem(const ElementRef& bar);

// Claude's separate voice window among the app's conversation windows: null when there is
// none; two or more fail with the Claude sentence of unidentifiedCallFailure.
RoomResult<ElementRef> claudeVoiceWindow(const ElementRef& app);

// The sentence for a seat whose voice button could not be identified.
std::string unidentifiedCallFailure(std::string_view seat);

// The chrome accepted for a target, and the chrome that stops retries.
inline bool acceptedChrome(VoiceChrome chrome) { return chrome == VoiceChrome::idle || chrome == VoiceChrome::live; }
inline bool ambiguousChrome(VoiceChrome chrome) {
  return chrome == VoiceChrome::ambiguous || chrome == VoiceChrome::transitioning;
}

}  // namespace mirelo
