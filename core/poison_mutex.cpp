/*
 * Reports a lock holder's failure through report_exception, under a fixed label.
 */
#include "core/poison_mutex.h"

#include "core/tasks.h"

namespace core::detail {

void report_lock_holder_failure() noexcept { report_exception("a lock holder"); }

}  // namespace core::detail
