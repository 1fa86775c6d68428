#pragma once
// The room's audio on PulseAudio, all on the connection's one mainloop (connection.h), whose
// thread is every audio thread of the helper:
//  - engines(): the graph. The microphone is a record stream "Vuzevezor Aruz microphone" on the
//    default source (32-bit float mono at its rate, 512-frame blocks, holes as silence); the
//    speakers a playback stream "Vuzevezor Aruz room" on the default sink. Voice processing
//    loads module-echo-cancel (webrtc; its gain control, which would move the microphone's
//    volume, and its noise suppression off) over the two defaults and uses its source and
//    sink; stopping unloads it. Running means both streams are ready.
//  - blackHoleIO(): the BlackHole sink's feed, a corked playback stream "Vuzevezor Aruz
//    BlackHole feed" of 32-bit float stereo at the sink's rate (40 ms target, 10 ms requests)
//    whose write callback is the IO procedure; start uncorks it. Stream usage has no meaning
//    here. Device calls report PulseAudio's error numbers.
//  - taps(): a guest's gate is a null sink "vuzevezor-aruz.<UUID>" (float32le, 2 channels,
//    48 kHz, described "Vuzevezor Aruz <seat> private gate", owned through its property
//    mirelo.owner=<pid>). The guest's sink inputs are moved there (where they played is kept),
//    and later ones as they appear; a record stream "Vuzevezor Aruz private <seat>" on its
//    monitor is the tap. Closing moves them back (to the default sink when theirs is gone) and
//    unloads the sink. Only the guest's sink inputs are moved, only they are moved back. An
//    app's processes are its pid and descendants that are the server's clients; a process's
//    inputs are the sources of its source outputs.
// Modules carry mirelo.owner=<pid>: clearLeftovers() unloads those whose owner is no running
// Mirelo.

#include <memory>

#include "helpers/mirelo/platform.h"
#include "helpers/mirelo/pulse/connection.h"

namespace mirelo::pulse {

std::shared_ptr<AudioEngines> engines(std::shared_ptr<Connection> connection);
std::shared_ptr<BlackHoleDeviceIO> blackHoleIO(std::shared_ptr<Connection> connection);
std::shared_ptr<ProcessTaps> taps(std::shared_ptr<Connection> connection);

// Whether `pid` is `ancestor` or one of its descendants, by /proc.
bool descendsFrom(pid_t pid, pid_t ancestor);

}  // namespace mirelo::pulse
