#pragma once
// Where the mouse pointer is.

#include <memory>

#include "core/result.h"
#include "platform/geometry.h"

namespace platform {

enum class CursorError {
  no_source,   // the input system cannot be reached
  unreadable,  // it was reached but did not answer
};

class Cursor {
 public:
  virtual ~Cursor() = default;
  // Global display points.
  virtual core::Result<Point, CursorError> position() = 0;
};

std::shared_ptr<Cursor> unavailable_cursor();

}  // namespace platform
