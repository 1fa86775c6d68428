/*
 * Reads accessibility elements and decides which windows and containers may hold call controls.
 * Typed readers turn a missing element, a missing attribute or a value of the wrong type into an
 * empty result, so the rules above them need no error paths. Windows are filtered first, one is
 * chosen as the call conversation, and its tree is then walked with the container and sidebar
 * rules as filters. Labels are normalised before they are compared.
 */
#include "helpers/mirelo/ax.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "core/text.h"

namespace mirelo {
namespace {

constexpr std::string_view kRightSingleQuote = "\u2019";

// `from` must not be empty: an empty match would be found at the same place for ever.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0;;) {
    const std::size_t found = text.find(from, at);
    out.append(text.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at));
    if (found == std::string_view::npos) return out;
    out.append(to);
    at = found + from.size();
  }
}

bool isOneOf(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

}  // namespace

// Makes labels comparable: lower case, straight apostrophes, words joined by single spaces and
// none at the ends. "  Don’t   Stop " becomes "don't stop", and a label of white space alone
// becomes empty.
std::string normalizedControlLabel(std::string_view name) {
  // to_lower decodes lossily, so what follows reads well-formed UTF-8.
  const std::string lower = core::to_lower(replaceAll(name, kRightSingleQuote, "'"));
  std::string out;
  std::size_t wordStart = 0;
  bool inWord = false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(lower.data());
  const auto length = static_cast<std::int32_t>(lower.size());
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t start = at;
    UChar32 c = 0;
    // Moves `at` past the whole code point, which may be several bytes, so `start` keeps where it
    // began. A word is copied from its first byte up to the start of the white space that ends it.
    U8_NEXT(bytes, at, length, c);
    const bool white = c >= 0 && core::is_white_space(static_cast<char32_t>(c));
    if (white && inWord) {
      if (!out.empty()) out += ' ';
      out.append(lower, wordStart, static_cast<std::size_t>(start) - wordStart);
      inWord = false;
    } else if (!white && !inWord) {
      wordStart = static_cast<std::size_t>(start);
      inWord = true;
    }
  }
  // A word that runs to the end has no white space to close it, so it is added here.
  if (inWord) {
    if (!out.empty()) out += ' ';
    out.append(lower, wordStart);
  }
  return out;
}

bool isSkippedRole(std::string_view role) {
  for (auto group : kSkippedRoleGroups)
    if (isListed(group, role)) return true;
  return false;
}

// The title words are matched anywhere and in any case, so "Voice Settings" is ruled out as well
// as "Settings".
bool isConversationWindow(std::string_view role, std::string_view subrole, std::string_view title, bool modal,
                          bool hasSheet) {
  if (role != "AXWindow" || subrole != "AXStandardWindow" || modal || hasSheet) return false;
  const std::string lower = core::to_lower(title);
  return lower.find("settings") == std::string::npos && lower.find("preferences") == std::string::npos;
}

// The label is compared as given, so it has to arrive normalised, as it does from
// allowsCallSearch.
bool isCallSearchContainer(std::string_view role, std::string_view subrole, std::string_view label, bool modal) {
  if (modal) return false;
  if (isListed(kExcludedContainerRoles, role)) return false;
  if (isListed(kExcludedSubroles, subrole)) return false;
  if (isListed(kExcludedLabels, label)) return false;
  return !label.starts_with(kCallEndedPrefix);
}

// Accepting a null element lets lookups be chained: a parent that was not found gives empty
// attributes all the way down.
AttributeValue axAttribute(const ElementRef& element, std::string_view attribute) {
  if (!element) return std::monostate{};
  return element->attribute(attribute);
}

std::string axString(const ElementRef& element, std::string_view attribute) {
  AttributeValue value = axAttribute(element, attribute);
  if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
  return {};
}

// Anything but a boolean true is false, so a window without AXModal is not modal, and a control
// without AXEnabled is not enabled.
bool axTrue(const ElementRef& element, std::string_view attribute) {
  const AttributeValue value = axAttribute(element, attribute);
  const auto* flag = std::get_if<bool>(&value);
  return flag && *flag;
}

ElementRef axElement(const ElementRef& element, std::string_view attribute) {
  AttributeValue value = axAttribute(element, attribute);
  if (auto* ref = std::get_if<ElementRef>(&value)) return std::move(*ref);
  return nullptr;
}

ElementList axList(const ElementRef& element, std::string_view attribute) {
  AttributeValue value = axAttribute(element, attribute);
  if (auto* list = std::get_if<ElementList>(&value)) return std::move(*list);
  return {};
}

ElementList axChildren(const ElementRef& element) {
  if (!element) return {};
  return element->children();
}

std::vector<std::string> axNames(const ElementRef& element) {
  std::vector<std::string> names;
  for (const char* attribute : {"AXTitle", "AXDescription"})
    if (std::string name = normalizedControlLabel(axString(element, attribute)); !name.empty())
      names.push_back(std::move(name));
  return names;
}

ElementList conversationWindows(const ElementRef& app) {
  ElementList windows;
  for (const auto& window : axList(app, "AXWindows")) {
    if (!window) continue;
    const std::string role = axString(window, "AXRole");
    const std::string subrole = axString(window, "AXSubrole");
    const std::string title = axString(window, "AXTitle");
    const bool modal = axTrue(window, "AXModal");
    bool hasSheet = false;
    // Only direct children are searched for a sheet.
    for (const auto& child : axChildren(window))
      if (axString(child, "AXRole") == "AXSheet") {
        hasSheet = true;
        break;
      }
    if (isConversationWindow(role, subrole, title, modal, hasSheet)) windows.push_back(window);
  }
  return windows;
}

// Two references to one window can be different objects, so sameAs compares them, not the
// pointers. A focused window that fails the conversation rules gives null.
ElementRef focusedConversation(const ElementRef& app) {
  const ElementRef focused = axElement(app, "AXFocusedWindow");
  if (!focused) return nullptr;
  for (const auto& window : conversationWindows(app))
    if (window->sameAs(*focused)) return window;
  return nullptr;
}

// A focused window settles the matter: if it is a dialog, the result is null even when a
// conversation is open behind it. Without focus, the app must have exactly one window in total;
// with two, nothing is chosen, even if only one is a conversation.
ElementRef callConversation(const ElementRef& app) {
  if (axElement(app, "AXFocusedWindow")) return focusedConversation(app);
  if (axList(app, "AXWindows").size() != 1) return nullptr;
  ElementList windows = conversationWindows(app);
  return windows.empty() ? nullptr : windows.front();
}

// Each name has to pass, so an excluded description rules out a container whose title is harmless.
// Names are read only for the listed roles, which spares requests to the app for the rest.
bool allowsCallSearch(const ElementRef& element) {
  const std::string role = axString(element, "AXRole");
  const std::string subrole = axString(element, "AXSubrole");
  const bool modal = axTrue(element, "AXModal");
  std::vector<std::string> names;
  if (isListed(kNamedContainerRoles, role)) names = axNames(element);
  // One blank name keeps the loop running once, so role, subrole and modality are still checked
  // for an unnamed element.
  if (names.empty()) names.emplace_back();
  for (const auto& name : names)
    if (!isCallSearchContainer(role, subrole, name, modal)) return false;
  return true;
}

bool isSidebar(const ElementRef& element) {
  if (!isListed(kSidebarRoles, axString(element, "AXRole"))) return false;
  if (isListed(kSidebarSubroles, axString(element, "AXSubrole"))) return true;
  return isOneOf(axNames(element), "sidebar");
}

// The budget counts elements whose children are asked for, not the children returned. Once it is
// spent, further elements look childless, and the walk ends with what it has found so far.
ElementList conversationControls(const ElementRef& window) {
  if (!window) return {};
  auto role = [](const ElementRef& e) { return axString(e, "AXRole"); };
  int budget = kWalkChildrenBudget;
  auto children = [&budget](const ElementRef& e) {
    if (budget <= 0) return ElementList{};
    --budget;
    ElementList kids = axChildren(e);
    // Nulls go here because withoutRepeats dereferences each element it is given.
    std::erase(kids, nullptr);
    return kids;
  };
  return withoutRepeats(walkConversationControls(window, 0, conversationDepthLimit, role, allowsCallSearch, isSidebar,
                                                 children));
}

// Keeps the first of equal elements and their order: A, B, A, C gives A, B, C. Each one is
// compared with all those kept, so the cost grows with the square of the list.
ElementList withoutRepeats(const ElementList& elements) {
  ElementList unique;
  for (const auto& element : elements) {
    bool seen = false;
    for (const auto& kept : unique)
      if (kept->sameAs(*element)) {
        seen = true;
        break;
      }
    if (!seen) unique.push_back(element);
  }
  return unique;
}

}  // namespace mirelo
