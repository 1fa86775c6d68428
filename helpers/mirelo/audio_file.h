#pragma once
// The chair's recordings, read with libsndfile: every format it decodes counts as PCM, taken as
// 32-bit float at the file's own rate, first channel only. Only a regular file is opened (a
// FIFO or a device would block the room's queue), and its length is checked before anything
// is allocated.

#include <cstdint>
#include <memory>
#include <string>

#include "helpers/mirelo/platform.h"

namespace mirelo {

// A file of this many frames or more is refused.
inline constexpr std::int64_t kLongestRecording = 28'800'000;
inline constexpr const char* kRecordingInvalid = "The local voice recording is invalid.";
inline constexpr const char* kRecordingNotPCM = "The local voice recording is not PCM.";

// Fails with kRecordingInvalid (RoomFailure) for a file with no frames, kLongestRecording
// frames or more, or a rate outside 1 to 1,000,000 Hz; otherwise with libsndfile's words.
RoomResult<Recording> readRecording(const std::string& path);

std::shared_ptr<AudioFiles> soundFiles();

}  // namespace mirelo
