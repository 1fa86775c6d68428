#pragma once
// The stop: computer use ends at once, whatever runs. It sits above the state and every part
// built on it (pending confirmations, input, the indicator, screenshots, the audit log), which
// it ends in turn; the lock order it follows is state.h's.

namespace computer_use {

// Ends computer use at once, in this order: trust off, a new epoch, the pending confirmations
// dropped, trust off again under the input lock (after the input event in flight), held keys
// and buttons released, the indicator's hiding posted (it hides only if trust is still off
// when it runs), the state event, every retained screenshot deleted, the "session"/"stopped"
// record. Also when idle (the epoch advances, the event is sent and the record is written
// anyway). Any thread; never waits for the main thread; never fails.
void stop_now();

}  // namespace computer_use
