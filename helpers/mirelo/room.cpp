/*
 * Answers JSON requests that run the room. request() picks the row named by the action, and the
 * row returns one of three outcomes: an object to merge into the reply, an empty optional when the
 * answer comes later, or an error. Replies given here carry the id, the ok flag and a fresh
 * health() report. The rows share the mixer, the engine, the sessions and the pending calls, and
 * stop() takes these back to an idle room. Calls must be hung up before that, since stop() merely
 * forgets them.
 */
#include "helpers/mirelo/room.h"

#include <cmath>
#include <exception>
#include <limits>

#include "helpers/mirelo/values.h"

namespace mirelo {
namespace {

using core::Json;

// Each row reads its own keys; a key of the wrong type counts as missing.
std::string stringKey(const Json& request, const char* key, std::string fallback) {
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool boolKey(const Json& request, const char* key, bool fallback) {
  auto it = request.find(key);
  return it != request.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

double numberKey(const Json& request, const char* key, double fallback) {
  auto it = request.find(key);
  return it != request.end() && it->is_number() ? it->get<double>() : fallback;
}

// One item that isn't a string empties the whole list: ["dot", 7] gives no names, not just "dot".
std::vector<std::string> stringListKey(const Json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_array()) return {};
  std::vector<std::string> values;
  for (const auto& item : *it) {
    if (!item.is_string()) return {};
    values.push_back(item.get<std::string>());
  }
  return values;
}

// A JSON integer that fits in 64 signed bits; anything else (7.0, true, "7") is 0.
std::int64_t requestID(const Json& request) {
  auto it = request.find("id");
  if (it == request.end()) return 0;
  // Has to come before the integer test, which is also true for unsigned values. A number such as
  // 9223372036854775808, one above the signed maximum, would otherwise turn negative instead of
  // giving 0.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(value)
               : 0;
  }
  return it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// A JSON number as a sample: out of float's range it becomes an infinity (stored as 0).
float sampleOf(double value) {
  // Converting a double beyond float's range is undefined in C++, so the range is compared first.
  // 1e39 becomes infinity, while 0.5 is simply narrowed.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

std::optional<std::vector<float>> pcmSamples(const Json& request) {
  auto it = request.find("samples");
  // The size is checked before reserve, so an oversized array costs no allocation here. An empty
  // array is valid and gives an empty block.
  if (it == request.end() || !it->is_array() || it->size() > kMaxPCMSamples) return std::nullopt;
  std::vector<float> samples;
  samples.reserve(it->size());
  for (const auto& item : *it) {
    // One bad item refuses the whole block, so the mixer never gets part of one.
    if (!item.is_number()) return std::nullopt;
    samples.push_back(sampleOf(item.get<double>()));
  }
  return samples;
}

// An empty object means "done, nothing to add". It must not be nullopt, which request() takes as
// parked and leaves without a reply.
const std::optional<Json> kAnswered = Json::object();

}  // namespace

const Mirelo::RowEntry Mirelo::kRows[] = {
    {"start", &Mirelo::startRow},   {"floor", &Mirelo::floorRow},     {"barge", &Mirelo::bargeRow},
    {"mute", &Mirelo::muteRow},     {"pcm", &Mirelo::pcmRow},         {"drain", &Mirelo::drainRow},
    {"play", &Mirelo::playRow},     {"call", &Mirelo::callRow},       {"hangup", &Mirelo::hangupRow},
    {"scan", &Mirelo::scanRow},     {"fix", &Mirelo::fixRow},         {"context", &Mirelo::contextRow},
    {"end", &Mirelo::endRow},       {"status", &Mirelo::statusRow},
};

std::shared_ptr<Mirelo> Mirelo::create(Platform platform, std::shared_ptr<ControlQueue> control,
                                       std::shared_ptr<LineOutput> output) {
  return std::shared_ptr<Mirelo>(new Mirelo(std::move(platform), std::move(control), std::move(output)));
}

// automation_ and engine_ are built from platform_, so platform_ has to be declared before them:
// members are initialized in declaration order, not in the order of this list.
Mirelo::Mirelo(Platform platform, std::shared_ptr<ControlQueue> control, std::shared_ptr<LineOutput> output)
    : platform_(std::move(platform)),
      automation_(platform_),
      control_(std::move(control)),
      output_(std::move(output)),
      mixer_(std::make_shared<FloorMixer>()),
      engine_(platform_.engines->make()) {}

void Mirelo::request(const Json& request) {
  const std::int64_t id = requestID(request);
  // A request without a usable action is treated as a status query, so {"id": 7} gets a report.
  const std::string action = stringKey(request, "action", "status");
  Outcome outcome = std::nullopt;
  // An exception from a row becomes a failed reply, so the sender still gets an answer under its
  // id.
  try {
    outcome = dispatch(action, request, id);
  } catch (const std::exception& e) {
    outcome = otherFailure(e.what());
  } catch (...) {
    outcome = otherFailure("an unknown exception");
  }
  if (outcome && !*outcome) return;  // parked: answered later

  Json reply = {{"id", id}, {"ok", outcome.has_value()}};
  // Taken after the row has run, so the report shows the state the request led to.
  Json status = health();
  if (outcome) {
    // The row's keys go in last and win over health keys of the same name.
    for (const auto& [key, value] : (*outcome)->items()) status[key] = value;
  } else {
    // Room failures are expected refusals and go to the sender only; other errors are also logged,
    // with their own log wording.
    if (!isRoomFailure(outcome.error())) callLog(action + " failed: " + logText(outcome.error()));
    reply["error"] = replyText(outcome.error());
  }
  reply["status"] = std::move(status);
  emit(reply);
}

Mirelo::Outcome Mirelo::dispatch(std::string_view action, const Json& request, std::int64_t id) {
  for (const auto& entry : kRows)
    if (entry.action == action) return (this->*entry.row)(request, id);
  return roomFailure(kUnknownCommand);
}

Json Mirelo::health() {
  Json status = mixer_->snapshot();
  const bool loaded = platform_.devices->blackHoleDevice().has_value();
  // There is no driver file to look for here: the device is installed exactly when it is there.
  const bool installed = loaded;
  // Read once and used twice, so appSeatsReady and accessibilityGranted can't disagree within one
  // report.
  const bool trusted = platform_.permissions->accessibilityTrusted();
  status["supported"] = true;
  status["ready"] = audioError_.empty();
  status["blackholeInstalled"] = installed;
  status["blackholeLoaded"] = loaded;
  status["appSeatsReady"] = loaded && trusted;
  const auto feed = mixer_->feedState();
  status["blackholeFeedRunning"] = feed.running;
  status["blackholeFeedFrames"] = feed.frames;
  status["blackholeFeedSampleRate"] = feed.sampleRate;
  status["blackholeFeedChannels"] = ClockedStereoFeed::channels;
  status["blackholeFeedError"] = blackHoleError_.empty() ? Json(nullptr) : Json(blackHoleError_);
  status["eventPostingGranted"] = platform_.permissions->eventPostingGranted();
  status["accessibilityGranted"] = trusted;
  status["discovery"] = Json(discovery_);
  status["driverRestartRequired"] = installed && !loaded;
  status["joined"] = joined();
  status["lastFallback"] = lastFallback_;
  status["error"] = audioError_.empty() ? Json(nullptr) : Json(audioError_);
  return status;
}

void Mirelo::publish() { emit({{"event", "status"}, {"status", health()}}); }

// Interrupts the mixer, playback and recognition before the engine stops, then replaces the engine
// so that the next start gets a new one. The two flags record what was attached: the tap and the
// source are removed only if present, and a second stop skips both.
void Mirelo::stop() {
  mixer_->barge(epochMS());
  cancelPlayback();
  finishSTT(true);
  timer_.cancel();
  engine_->stop();
  blackHoleOutput_.reset();
  blackHoleError_.clear();
  if (inputTapInstalled_) {
    engine_->removeMicTap();
    inputTapInstalled_ = false;
  }
  if (sourceAttached_) {
    engine_->detachSource();
    sourceAttached_ = false;
  }
  engine_ = platform_.engines->make();
  sessions_.clear();
  pendingCalls_.clear();
  observedGuestInputs_.clear();
  mixer_->stopRoom();
}

void Mirelo::shutdown() {
  stop();
  // stop() leaves the taps in place, so they last from one room to the next until shutdown.
  taps_.clear();
}

std::vector<std::string> Mirelo::hangUpAll() {
  // The seats are collected first, so the loop below doesn't walk maps that hangUp may change. The
  // set also makes a seat that is both joined and pending be hung up once.
  std::set<std::string> seats;
  for (const auto& [seat, session] : sessions_) seats.insert(seat);
  for (const auto& [seat, token] : pendingCalls_) seats.insert(seat);
  std::vector<std::string> failed;
  for (const auto& seat : seats) {
    // A failure doesn't end the loop: the remaining seats still get their turn, and the failed
    // ones are returned.
    if (hangUp(seat)) continue;
    failed.push_back(seat);
    callLog(seat + " End hang-up failed; continuing");
  }
  return failed;
}

std::vector<std::string> Mirelo::joined() const {
  std::vector<std::string> seats;
  for (const auto& [seat, session] : sessions_) seats.push_back(seat);
  return seats;
}

Mirelo::Outcome Mirelo::startRow(const Json& request, std::int64_t) {
  if (auto started = start(stringListKey(request, "guests")); !started) return std::unexpected(started.error());
  return kAnswered;
}

Mirelo::Outcome Mirelo::floorRow(const Json& request, std::int64_t) {
  const std::string seat = stringKey(request, "seat", "you");
  const bool joinedSeat = sessions_.contains(seat);
  // A guest seat without a session gets the floor only if the request says "realtime": true. Both
  // refusals come before any change, so a refused request leaves the floor and the open utterance
  // as they were.
  if (isGuestSeat(seat) && !joinedSeat && !boolKey(request, "realtime", false)) return roomFailure(kCallBeforeFloor);
  if (joinedSeat && guestInputBlocked(seat)) return roomFailure(guestInputFailure);
  // Closed before the floor moves, so that words heard so far are written as a line of the seat
  // that spoke them.
  finishSTT(true);
  mixer_->setFloor(seat, epochMS());
  return kAnswered;
}

Mirelo::Outcome Mirelo::bargeRow(const Json&, std::int64_t) {
  mixer_->barge(epochMS());
  cancelPlayback();
  // False drops the unfinished words, where floorRow passes true to keep them.
  finishSTT(false);
  return kAnswered;
}

Mirelo::Outcome Mirelo::muteRow(const Json& request, std::int64_t) {
  // A request without the key mutes. Unmuting only resets the mixer's flag and doesn't bring back
  // the playback that muting cancelled.
  const bool muted = boolKey(request, "muted", true);
  mixer_->setMuted(muted);
  if (muted) {
    mixer_->barge(epochMS());
    cancelPlayback();
  }
  return kAnswered;
}

Mirelo::Outcome Mirelo::pcmRow(const Json& request, std::int64_t) {
  auto samples = pcmSamples(request);
  if (!samples) return roomFailure(kInvalidPCM);
  // The mixer's verdict is not reported: a refused block is still answered ok.
  mixer_->receive(*samples, stringKey(request, "seat", "dot"), numberKey(request, "sampleRate", 48'000), epochMS());
  return kAnswered;
}

Mirelo::Outcome Mirelo::drainRow(const Json& request, std::int64_t id) {
  // The id waits here with its seat, and the empty outcome holds back the reply.
  drains_.emplace_back(id, stringKey(request, "seat", "dot"));
  return std::nullopt;
}

Mirelo::Outcome Mirelo::playRow(const Json& request, std::int64_t id) {
  // play() takes the id for the later answer. If it can't start, the error is answered right away
  // instead.
  if (auto started = play(stringKey(request, "path", ""), id); !started) return std::unexpected(started.error());
  return std::nullopt;
}

Mirelo::Outcome Mirelo::callRow(const Json& request, std::int64_t id) {
  const std::string seat = stringKey(request, "seat", "");
  if (sessions_.contains(seat)) {
    // The recorded session may be out of date, so a scan checks it first. If the seat is still
    // joined, no second call is placed; otherwise the code goes on to start one.
    scan(true);
    if (sessions_.contains(seat)) return kAnswered;
  }
  seatErrors_.erase(seat);
  if (seat == "dot") dotNewChatTries_ = 0;
  auto started = startCall(seat, id, platform_.clock->uptime());
  if (!started) {
    // Any other failure has one sentence of its own here, for the reply as for discovery.
    if (!isRoomFailure(started.error())) {
      callLog("call failed: " + logText(started.error()));
      started = roomFailure(kSafeRouteUnavailable);
    }
    // Kept for the seat beyond this reply, until another call attempt or a scan request erases it.
    seatErrors_[seat] = replyText(started.error());
    scan(true);
    return std::unexpected(started.error());
  }
  return std::nullopt;
}

Mirelo::Outcome Mirelo::hangupRow(const Json& request, std::int64_t) {
  if (auto hung = hangUp(stringKey(request, "seat", "")); !hung) return std::unexpected(hung.error());
  scan(true);
  return kAnswered;
}

Mirelo::Outcome Mirelo::scanRow(const Json&, std::int64_t) {
  // An explicit scan forgets the call failures of every seat, while statusRow leaves them
  // standing.
  seatErrors_.clear();
  scan(true);
  return kAnswered;
}

Mirelo::Outcome Mirelo::fixRow(const Json& request, std::int64_t) {
  if (auto fixed = fix(stringKey(request, "seat", "")); !fixed) return std::unexpected(fixed.error());
  scan(true);
  return kAnswered;
}

Mirelo::Outcome Mirelo::contextRow(const Json&, std::int64_t) { return Json{{"contextDelivered", false}}; }

Mirelo::Outcome Mirelo::endRow(const Json&, std::int64_t) {
  // Must precede stop(), which clears the sessions and pending calls that hangUpAll works from.
  // Failed seats don't fail the request: if "dot" can't be hung up, the reply is still ok and
  // lists "dot" under hangupFailed.
  const std::vector<std::string> failed = hangUpAll();
  stop();
  return Json{{"hangupFailed", failed}};
}

Mirelo::Outcome Mirelo::statusRow(const Json&, std::int64_t) {
  scan(false);
  return kAnswered;
}

}  // namespace mirelo
