/*
 * Builds immutable accessibility trees out of shared nodes and turns the nodes a walk found into
 * button candidates, keeping their order and any repeats.
 */
#include "helpers/mirelo/selftest/control_fixture.h"

namespace mirelo::selftest {

Control ControlFixture::make(std::string role, std::string label, std::vector<Ref> children, std::string subrole) {
  return std::make_shared<const ControlFixture>(std::move(role), std::move(label), std::move(children),
                                                std::move(subrole));
}

Control nest(Control element, int count) {
  // The old root becomes the sole child of the new one; a count of zero or less returns `element`
  // itself.
  for (int i = 0; i < count; ++i) element = ControlFixture::make("AXGroup", {}, {std::move(element)});
  return element;
}

std::vector<ButtonCandidate> fixtureCandidates(const std::vector<Control>& found) {
  std::vector<ButtonCandidate> candidates;
  candidates.reserve(found.size());
  for (const Control& c : found) candidates.push_back({c->role(), c->label(), true, {}});
  return candidates;
}

}  // namespace mirelo::selftest
