#pragma once
// The self-test's hearing: a sentence rendered by the system voice into one file per process
// (tolvekos-selftest-<pid>.aiff in the scratch folder, overwritten by each hearing and kept),
// then transcribed back.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "voice/settings.h"

namespace voice {

inline constexpr const char* kNotSelftest = "not a selftest run";

struct Hearing {
  std::string heard;  // the transcript, or "(stt failed: <why>)"
  std::uint64_t stt_ms = 0;  // the transcription alone
};
// {"heard","sttMs"}
void to_json(core::OrderedJson& out, const Hearing& hearing);

// kNotSelftest outside self-test mode. A render that fails is not an error: the
// transcription then fails and says why inside `heard`. Logs "selftest heard=...".
core::Result<Hearing> selftest_hear(const Settings& settings, std::string_view phrase);

}  // namespace voice
