#pragma once
// The desktop's accessibility interface: elements of other applications' user interfaces and
// their attributes, read without changing anything.
//
// An element is a shared reference (AxRef): copying it keeps the element, dropping the last copy
// releases it. Every query blocks the calling thread for at most the element's time-out.
// Attribute names are the ones computer use compares: "AXRole", "AXSubrole", "AXTitle",
// "AXDescription", "AXValue", "AXParent", "AXPosition", "AXSize", "AXProtectedContent",
// "AXFocusedWindow" and "AXFocusedUIElement"; children are read with `children`.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "platform/geometry.h"

namespace platform {

class AxElement;
using AxRef = std::shared_ptr<AxElement>;

// A value of a kind computer use does not read (an image, a date, ...).
struct AxOther {
  friend bool operator==(const AxOther&, const AxOther&) = default;
};
struct AxSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const AxSize&, const AxSize&) = default;
};

// An attribute's value; monostate when the attribute is missing or its read failed.
using AxValue = std::variant<std::monostate, std::string, double, bool, Point, AxSize, AxRef, AxOther>;

// The first children of an element and how many it has; an entry is null where the
// application answered no element for that index.
struct AxChildren {
  std::size_t count = 0;
  std::vector<AxRef> first;
};

class AxElement {
 public:
  virtual ~AxElement() = default;
  virtual AxValue attribute(std::string_view name) = 0;
  // Up to `limit` children, read one by one; nullopt when the element cannot list them.
  virtual std::optional<AxChildren> children(std::size_t limit) = 0;
  // The process that owns the element; nullopt when it cannot be told.
  virtual std::optional<pid_t> pid() = 0;
  // The deepest element at the point (global display points) below this one: the system-wide
  // element looks through every application. An error when the query failed; null when there
  // is no element there.
  virtual core::Result<AxRef> element_at(Point point) = 0;
  // The limit for each later query of this element.
  virtual void set_timeout(std::chrono::milliseconds timeout) = 0;
  // Both name the same element of the same application.
  virtual bool same_as(const AxElement& other) const = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The element of the application with that process id; null when it has none.
  virtual AxRef application(pid_t pid) = 0;
  // The element that stands for the whole desktop; null when the service is unreachable.
  virtual AxRef system_wide() = 0;
  // The service answers and lists applications: the program may inspect them.
  virtual bool usable() = 0;
};

// No accessibility service: no elements, never usable.
std::shared_ptr<Accessibility> unavailable_accessibility();

// What acting on an element answered.
enum class AxActionResult {
  done = 0,
  refused = 1,         // the application declined
  no_such_action = 2,  // the element offers no such action
  unreachable = 3,     // the application did not answer
};

// Acting on elements, apart from reading them: computer use never acts through this.
class AxActions {
 public:
  virtual ~AxActions() = default;
  // "AXPress": the element's own click, press or activate action.
  virtual AxActionResult perform(AxElement& element, std::string_view action) = 0;
};

}  // namespace platform
