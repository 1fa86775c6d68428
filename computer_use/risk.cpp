/*
 * Sorts an action on inspected elements into refused, needing confirmation, or free to run. The
 * checks run in order and the first match decides: secure content refuses keys, typing and
 * dragging, then typing must aim at a text field, then sensitive words, keyboard input and unusual
 * clicks each ask for confirmation. Text is lower-cased before it is searched, and no state is
 * kept between calls.
 */
#include "computer_use/risk.h"

#include <array>
#include <string_view>

#include "core/text.h"

namespace computer_use {
namespace {

// Tested in this order, anywhere in the text (also inside longer words).
constexpr std::array<std::string_view, 23> kSensitiveWords = {
    "send",  "delete", "remove",  "trash", "buy",      "purchase", "pay",    "submit",
    "publish", "post", "confirm", "transfer", "erase", "discard",  "checkout", "sign in",
    "log in", "password", "allow", "grant", "install", "run",      "execute"};

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool one_of(std::string_view value, std::initializer_list<std::string_view> options) {
  for (auto o : options)
    if (value == o) return true;
  return false;
}

bool sensitive(const Facts& f) {
  // The spaces keep a word from forming across two fields: a title ending in "pa" before a
  // description starting with "y" is not "pay".
  const std::string text = core::to_lower(f.role + " " + f.title + " " + f.description);
  for (auto word : kSensitiveWords)
    if (contains(text, word)) return true;
  // Catches what the word list misses, such as the flag, the subrole or the role
  // AXSecureTextField.
  return secure(f);
}

}  // namespace

bool secure(const Facts& f) {
  return f.secure || contains(core::to_lower(f.role + " " + f.subrole), "secure") ||
         contains(core::to_lower(f.title + " " + f.description), "password");
}

core::Result<std::optional<std::string>> risk(const AxAction& action, const std::vector<Facts>& facts) {
  const std::string_view kind = action.kind;
  const bool input = one_of(kind, {"key", "type", "drag"});
  if (input)
    for (const auto& f : facts)
      if (secure(f)) return core::fail(kForbiddenSecure);
  if (kind == "type" &&
      (facts.empty() || !one_of(facts.front().role, {"AXTextField", "AXTextArea", "AXSearchField", "AXComboBox"})))
    return core::fail(kTypingNeedsField);

  bool any_sensitive = false;
  for (const auto& f : facts)
    if ((any_sensitive = sensitive(f))) break;

  // These two kinds need no confirmation even over a sensitive element, so they must leave before
  // the next test.
  if (kind == "move" || kind == "open_app") return std::optional<std::string>{};
  if (any_sensitive) return std::optional<std::string>(kReasonSensitive);
  if (input) return std::optional<std::string>(kReasonInput);
  if (kind == "click") {
    // The emptiness test has to come before front(). An untitled first element is never plain,
    // whatever its role.
    const bool plain = action.button != "right" && action.clicks != 2 && !facts.empty() &&
                       !facts.front().title.empty() &&
                       one_of(facts.front().role, {"AXButton", "AXCheckBox", "AXRadioButton", "AXTextField", "AXTextArea"});
    if (!plain) return std::optional<std::string>(kReasonClick);
  }
  // Other kinds, such as scroll, end here when nothing sensitive was found.
  return std::optional<std::string>{};
}

}  // namespace computer_use
