/*
 * Runs the stop's steps in a fixed order, with trust withdrawn first so that checks made during
 * the later steps already fail.
 */
#include "computer_use/stop.h"

#include "computer_use/audit.h"
#include "computer_use/input.h"
#include "computer_use/overlay.h"
#include "computer_use/pending.h"
#include "computer_use/screenshot.h"
#include "computer_use/state.h"

namespace computer_use {

void stop_now() {
  detail::withdraw_trust();
  clear_pending();
  mac::withdraw_under_input_lock();
  mac::release_inputs();
  // Without a handle there is no queue to post to; the other steps still run.
  if (auto app = app_handle()) {
    app->main_queue().post([] {
      if (!trusted()) overlay::hide();
    });
  }
  state_event();
  delete_all_captures();
  (void)audit("session", "stopped");  // the stop completes without its record
}

}  // namespace computer_use
