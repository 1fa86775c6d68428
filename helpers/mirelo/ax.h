#pragma once
// Reading the guest apps' accessibility trees: attributes with fixed defaults, control names,
// which windows are conversations, and the walk that collects a window's candidate voice
// controls while skipping text, lists, dialogs, menus, sidebars and settings panes.
//
// The walk and its rules are templates over any element type with accessors passed in, so that
// fixture trees run the very same code as the live elements below. A failed read is never an
// error here: it reads as the accessor's default (empty text, empty list, false, null), so an
// app that stops answering looks like a window without controls.

#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "helpers/mirelo/platform.h"
#include "helpers/mirelo/values.h"

namespace mirelo {

// Roles the walk never enters, in four groups tested in this order.
inline constexpr std::string_view kSkippedTextRoles[] = {"AXTextArea", "AXTextField"};
inline constexpr std::string_view kSkippedListRoles[] = {"AXList", "AXTable", "AXOutline", "AXRow", "AXCell"};
inline constexpr std::string_view kSkippedContentRoles[] = {"AXStaticText", "AXSheet",   "AXDialog",
                                                            "AXMenuBar",    "AXArticle", "AXLog"};
inline constexpr std::string_view kSkippedMenuRoles[] = {"AXMenu", "AXPopover"};
inline constexpr std::span<const std::string_view> kSkippedRoleGroups[] = {kSkippedTextRoles, kSkippedListRoles,
                                                                           kSkippedContentRoles, kSkippedMenuRoles};

// Containers whose names are tested against the excluded labels.
inline constexpr std::string_view kNamedContainerRoles[] = {"AXGroup", "AXSplitGroup", "AXWebArea"};
// Never searched for call controls.
inline constexpr std::string_view kExcludedContainerRoles[] = {
    "AXSheet",      "AXDialog",    "AXPopover",   "AXMenuBar",    "AXMenu",
    "AXListMarker", "AXTextArea",  "AXTextField", "AXStaticText"};
inline constexpr std::string_view kExcludedSubroles[] = {"AXDialog", "AXSystemDialog", "AXApplicationLog",
                                                         "AXDocumentArticle", "AXApplicationFeed"};
inline constexpr std::string_view kExcludedLabels[] = {"settings",     "preferences",  "transcript",
                                                       "messages",     "chat messages", "recap",
                                                       "call history", "conversation history"};
inline constexpr std::string_view kCallEndedPrefix = "call ended";
// Elements that may be a sidebar, and the subroles that make them one.
inline constexpr std::string_view kSidebarRoles[] = {"AXGroup", "AXList", "AXOutline", "AXSplitGroup"};
inline constexpr std::string_view kSidebarSubroles[] = {"AXLandmarkNavigation", "AXSourceList"};

inline constexpr double kRootTimeout = 0.25;  // seconds per query of a guest app
// The live walk lists the children of at most this many elements: a guest tree that lists an
// element twice, or inside itself, would otherwise cost exponential time within the depth limit.
inline constexpr int kWalkChildrenBudget = 20'000;
inline constexpr int kChromeAttempts = 16;
inline constexpr double kChromePause = 0.075;

// Lower case, U+2019 as an apostrophe, the words split at Unicode white space and joined with
// one space: "  Start   NEW voice chat " is "start new voice chat", white space alone is "".
std::string normalizedControlLabel(std::string_view name);

bool isSkippedRole(std::string_view role);

// A standard, non-modal window without a sheet whose lower-cased title holds neither
// "settings" nor "preferences".
bool isConversationWindow(std::string_view role, std::string_view subrole, std::string_view title, bool modal,
                          bool hasSheet);

// Whether an element with these properties may be searched for call controls; `label` is a
// normalised name.
bool isCallSearchContainer(std::string_view role, std::string_view subrole, std::string_view label, bool modal);

// The candidate voice controls below `element` in tree order: an element at `depth` of at
// least `limit` is not read at all; a skipped role, an element `allowed` refuses and a sidebar
// are not entered; a voice control is taken whole (its children are not visited); a link is
// dropped. The predicates run in that order, only once the cheaper role tests have passed.
template <class E, class RoleOf, class Allowed, class Sidebar, class ChildrenOf>
void walkConversationControlsInto(std::vector<E>& found, const E& element, int depth, int limit, RoleOf& role,
                                  Allowed& allowed, Sidebar& sidebar, ChildrenOf& children) {
  if (depth >= limit) return;
  const std::string r = role(element);
  if (isSkippedRole(r) || !allowed(element) || sidebar(element)) return;
  if (isListed(voiceControlRoles, r)) {
    found.push_back(element);
    return;
  }
  if (r == "AXLink") return;
  for (const auto& child : children(element))
    walkConversationControlsInto(found, child, depth + 1, limit, role, allowed, sidebar, children);
}

template <class E, class RoleOf, class Allowed, class Sidebar, class ChildrenOf>
std::vector<E> walkConversationControls(const E& element, int depth, int limit, RoleOf&& role, Allowed&& allowed,
                                        Sidebar&& sidebar, ChildrenOf&& children) {
  std::vector<E> found;
  walkConversationControlsInto(found, element, depth, limit, role, allowed, sidebar, children);
  return found;
}

// The walk's default sidebar predicate.
inline constexpr auto noSidebar = [](const auto&) { return false; };

// The first value `produce` gives, calling it up to `attempts` times with kChromePause of
// `clock` between calls; nothing (and no call) with 0 attempts. `produce` returns an optional
// or a pointer.
template <class Producer>
std::invoke_result_t<Producer&> awaitChrome(Clock& clock, int attempts, Producer&& produce) {
  using Value = std::invoke_result_t<Producer&>;
  if (attempts <= 0) return Value{};
  Value value = produce();
  for (int calls = 1; !value && calls < attempts; ++calls) {
    clock.sleep(kChromePause);
    value = produce();
  }
  return value;
}

// ---- The live elements of the seam ----

AttributeValue axAttribute(const ElementRef& element, std::string_view attribute);
// The attribute when it is a string; otherwise "".
std::string axString(const ElementRef& element, std::string_view attribute);
// True only when the attribute is the Boolean true.
bool axTrue(const ElementRef& element, std::string_view attribute);
// The attribute when it is an element; otherwise null.
ElementRef axElement(const ElementRef& element, std::string_view attribute);
// The attribute when it is a list of elements ("AXWindows"); otherwise empty.
ElementList axList(const ElementRef& element, std::string_view attribute);
ElementList axChildren(const ElementRef& element);
// The normalised title, then the normalised description, each only when not empty.
std::vector<std::string> axNames(const ElementRef& element);

// The app's windows for which isConversationWindow holds, in "AXWindows" order.
ElementList conversationWindows(const ElementRef& app);
// The focused window when it is a conversation window; otherwise null.
ElementRef focusedConversation(const ElementRef& app);
// The window a call uses: the focused conversation when a window is focused; with no focused
// window the app's one conversation window when it has exactly one window; otherwise null.
ElementRef callConversation(const ElementRef& app);

// The conversation container rule and the sidebar rule of the live walk.
bool allowsCallSearch(const ElementRef& element);
bool isSidebar(const ElementRef& element);
// The window's candidate voice controls in tree order, each element once (its first place);
// within kWalkChildrenBudget.
ElementList conversationControls(const ElementRef& window);
// `elements` without repeats (by sameAs), each at its first position.
ElementList withoutRepeats(const ElementList& elements);

}  // namespace mirelo
