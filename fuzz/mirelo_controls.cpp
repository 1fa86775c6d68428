// A guest app's accessibility tree is outside input: a tree made from the bytes (roles and
// subroles from the helper's tables, raw or table names, nesting to 60 levels) goes through
// the control walk, the candidates, both seats' call targets and the label summary on the
// scripted machine. A target's element must be the candidate at its index, and normalised names
// must stay normalised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "helpers/mirelo/ax.h"
#include "helpers/mirelo/labels.h"
#include "helpers/mirelo/sim/sim.h"
#include "helpers/mirelo/targets.h"

namespace {

using platform::FakeAxElement;

// One input byte picks an entry here by remainder, so with 31 roles byte 33 gives index 2,
// "AXButton". Adding, removing or reordering entries changes which tree a saved input builds.
constexpr std::string_view kRoles[] = {
    "AXWindow",     "AXGroup",       "AXButton",        "AXCheckBox",         "AXToggle",    "AXLink",
    "AXTextArea",   "AXTextField",   "AXList",          "AXTable",            "AXOutline",   "AXRow",
    "AXCell",       "AXStaticText",  "AXSheet",         "AXDialog",           "AXMenuBar",   "AXArticle",
    "AXLog",        "AXMenu",        "AXPopover",       "AXSplitGroup",       "AXWebArea",   "AXMenuItem",
    "AXMenuItemRadio", "AXMenuItemCheckbox", "AXMenuBarItem", "AXMenuExtra", "AXScrollArea", "AXPopUpButton",
    "AXListMarker"};
// The first two entries also serve as the window's own subrole, chosen with `% 2`, so their
// position matters.
constexpr std::string_view kSubroles[] = {"",           "AXStandardWindow",  "AXDialog",        "AXLandmarkNavigation",
                                          "AXSourceList", "AXDocumentArticle", "AXApplicationLog"};
// The mixed case, the curly apostrophe and the blank entry give label normalisation something to
// change.
constexpr std::string_view kNames[] = {"Start voice chat", "start new voice chat", "Talk with Claude", "End voice chat",
                                       "end conversation", "Mute microphone",      "New voice chat",  "ChatGPT",
                                       "Sidebar",          "Settings",             "Call ended now",  "File",
                                       "New Chat",         "Chat messages",        "Claude\u2019s",   "  "};
// Bounds the recursion of grow(). The window counts as depth 1, and an element at depth 60 gets no
// children.
constexpr int kMaxDepth = 60;
constexpr int kMaxNodes = 400;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  // Past the end this yields 0, which name() turns into an empty name and grow() into no children,
  // so a short input still builds a complete tree.
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string text(std::size_t n) {
    // A request longer than the rest is cut to what is left: asking for 31 bytes with 10 remaining
    // returns 10, and `at_` never passes `size_`.
    n = std::min(n, size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The first byte modulo 3 chooses between no name, a table name and up to 31 raw input bytes,
// which need not be valid UTF-8. A byte of 4, for example, leaves 1 and takes a table name.
std::string name(Reader& in) {
  const std::uint8_t kind = in.byte();
  if (kind % 3 == 0) return {};
  if (kind % 3 == 1) return std::string(kNames[in.byte() % std::size(kNames)]);
  return in.text(in.byte() % 32);
}

// Adds up to three children per element, depth first. `nodes` is shared by reference through the
// whole recursion, so the limit holds for the total and not per branch.
void grow(Reader& in, const std::shared_ptr<FakeAxElement>& parent, int depth, int& nodes) {
  const int children = depth >= kMaxDepth ? 0 : in.byte() % 4;
  for (int i = 0; i < children && nodes < kMaxNodes && !in.done(); ++i) {
    ++nodes;
    auto child = FakeAxElement::make("n" + std::to_string(nodes), 601);
    // The same byte selects the subrole and carries the flag bits: 0xE0 is 224, which gives
    // subrole 0 (empty) on an enabled, modal, repeated element.
    const std::uint8_t flags = in.byte();
    child->facts(std::string(kRoles[in.byte() % std::size(kRoles)]),
                 std::string(kSubroles[flags % std::size(kSubroles)]), name(in), name(in));
    child->set("AXEnabled", (flags & 0x80) != 0);
    if (flags & 0x40) child->set("AXModal", true);
    parent->add_child(child);
    // A repeated element now and then: the walk must still take it once.
    if (flags & 0x20) parent->add_child(child);
    grow(in, child, depth + 1, nodes);
  }
}

void check(bool condition) {
  if (!condition) std::abort();
}

// An idle, live or transitioning control must come with both an index and an element, and any
// other state with neither.
void checkTarget(const mirelo::GuestCallTarget& target, const mirelo::ElementList& elements) {
  using mirelo::VoiceChrome;
  const auto chrome = target.controls.chrome;
  const bool indexed = chrome == VoiceChrome::idle || chrome == VoiceChrome::live || chrome == VoiceChrome::transitioning;
  check(target.controls.index.has_value() == indexed);
  check(static_cast<bool>(target.element) == indexed);
  if (target.controls.index) {
    // The bound applies only when the index refers to the list passed in; menu extras and callers
    // passing an empty list are exempt.
    check(*target.controls.index < elements.size() || target.isMenuExtra || elements.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  mirelo::sim::Machine machine;
  auto app = machine.addGuest("dot", 601);
  auto window = machine.addWindow(app, name(in), {0, 0, 800, 600}, std::string(kSubroles[in.byte() % 2]));
  machine.focus(app, window);
  int nodes = 0;
  grow(in, window, 1, nodes);
  if (in.byte() & 1) {
    auto extras = FakeAxElement::make("extras", 601);
    extras->facts("AXMenuBar");
    // `nodes` carries on from the window's tree, so both trees share the 400 limit and element
    // names stay distinct.
    grow(in, extras, 1, nodes);
    app->set("AXExtrasMenuBar", platform::AxRef(extras));
  }

  const mirelo::ElementRef root = machine.guestDesktop->application(601);
  for (const auto& w : mirelo::conversationWindows(root)) {
    const mirelo::ElementList controls = mirelo::conversationControls(w);
    // The walk must already have dropped repeats, so removing them again may not shorten the list.
    check(mirelo::withoutRepeats(controls).size() == controls.size());
    const auto candidates = mirelo::buttonCandidates(controls);
    for (const auto& candidate : candidates) {
      // Normalising a label a second time must change nothing.
      check(mirelo::normalizedControlLabel(candidate.label) == candidate.label);
      for (const auto& other : candidate.otherLabels) check(!other.empty());
    }
    for (const char* seat : {"dot", "claude"}) {
      const mirelo::GuestCallTarget target = mirelo::targetOfWindow(seat, w);
      checkTarget(target, controls);
      // checkTarget() has just established that an element implies an index, which is why the
      // index is read here without its own test.
      if (target.element) check(target.element->sameAs(*controls[*target.controls.index]));
      const std::string summary = mirelo::controlLabelSummary(seat, candidates);
      check(summary.starts_with("[") && summary.find("] other=") != std::string::npos);
    }
  }
  // No control list is at hand for this target, so only the pairing of state, index and element is
  // checked.
  checkTarget(mirelo::targetOfDot(root), {});
  (void)mirelo::callConversation(root);
  const mirelo::ElementRef bar = mirelo::axElement(root, "AXMenuBar");
  if (bar) (void)mirelo::newChatMenuItem(bar);
  return 0;
}
