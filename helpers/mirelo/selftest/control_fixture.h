#pragma once
// The self-test's accessibility element: a role, a name, a subrole and children, all fixed
// when it is made and shared by pointer, so "that very element" is that very pointer. It has
// no enabled state, no modal state and no sheets. Its accessors hand fixture trees to the
// helper's own walk, candidates and menu searches, so they run the code the guest apps' trees
// run.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "helpers/mirelo/labels.h"

namespace mirelo::selftest {

class ControlFixture {
 public:
  using Ref = std::shared_ptr<const ControlFixture>;

  // Names are given already normalised unless a check is about normalising them.
  static Ref make(std::string role, std::string label = {}, std::vector<Ref> children = {},
                  std::string subrole = {});

  const std::string& role() const { return role_; }
  const std::string& label() const { return label_; }
  const std::string& subrole() const { return subrole_; }
  const std::vector<Ref>& children() const { return children_; }

  // Named "sidebar", or a navigation landmark, whatever its role.
  bool sidebar() const { return label_ == "sidebar" || subrole_ == "AXLandmarkNavigation"; }
  // A menu item whose subrole is "disabled" is disabled; everything else is enabled.
  bool enabled() const { return subrole_ != "disabled"; }

  ControlFixture(std::string role, std::string label, std::vector<Ref> children, std::string subrole)
      : role_(std::move(role)), label_(std::move(label)), subrole_(std::move(subrole)), children_(std::move(children)) {}

 private:
  std::string role_;
  std::string label_;
  std::string subrole_;
  std::vector<Ref> children_;
};

using Control = ControlFixture::Ref;

// `element` inside `count` plain groups (no name, no subrole, one child each).
Control nest(Control element, int count);

// What the walk found, as candidates: role and label, enabled, no other labels.
std::vector<ButtonCandidate> fixtureCandidates(const std::vector<Control>& found);

// The accessors of the walk and the menu searches over fixtures. `allowed` is the container
// rule `E` names (Engine: the helper's own), asked of every node whatever its role, never
// modal.
template <class E>
struct FixtureAccess {
  static std::string role(const Control& c) { return c->role(); }
  static bool allowed(const Control& c) { return E::isCallSearchContainer(c->role(), c->subrole(), c->label(), false); }
  static bool sidebar(const Control& c) { return c->sidebar(); }
  static const std::vector<Control>& children(const Control& c) { return c->children(); }
  static std::vector<std::string> names(const Control& c) { return {c->label()}; }
  static std::string title(const Control& c) { return c->label(); }
  static bool enabled(const Control& c) { return c->enabled(); }
};

// The walk of `E` from `root` with the fixture accessors, every node found kept (a node
// reached twice is there twice).
template <class E>
std::vector<Control> walkFixture(const Control& root, int depth, int limit) {
  using A = FixtureAccess<E>;
  return E::walkConversationControls(root, depth, limit, A::role, A::allowed, A::sidebar, A::children);
}

// The candidates of a fixture tree in tree order. The root is tested like any node of the walk
// (a skipped, refused or sidebar root gives nothing, a voice control gives itself, a link
// nothing) and its children are walked from depth 1: the walk of `E` from depth 0. A limit
// below 1 finds nothing.
template <class E>
std::vector<ButtonCandidate> fixtureControls(const Control& root, int limit) {
  if (limit < 1) return {};
  return fixtureCandidates(walkFixture<E>(root, 0, limit));
}

}  // namespace mirelo::selftest
