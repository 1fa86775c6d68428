/*
 * Carries requests as JSON lines to a child process and hands its replies back to the callers
 * blocked on them. A request starts the child when needed, registers a one-shot sender under a
 * fresh id, writes its line and waits, while a detached reader thread passes the child's output to
 * handle_line. That step caches and emits a status before it completes the sender with the
 * matching id. Children are numbered by generation, and a reader whose number is no longer current
 * stops without reporting an end.
 */
#include "situation_room/bridge.h"

#include <system_error>
#include <thread>
#include <utility>

#include "voice/microphone.h"

namespace situation_room {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.4 ms left is waited as 1 ms and not cut to 0; a deadline already past gives 0,
// not a negative wait.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

bool is_true(const core::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A reply's id: a non-negative integer.
std::optional<std::uint64_t> reply_id(const core::Json& line) {
  auto it = line.find("id");
  if (it == line.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A signed 7 gives id 7; -1, and 1.0 because it is a float, give none.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// Revision 0 lies below the first published one, since status_revision_ starts at 1.
core::Json base_status() {
  return {{"supported", true},
          {"ready", false},
          {"active", false},
          {"floor", "none"},
          {"cooldownUntil", 0},
          {"revision", 0},
          {"discovery", core::Json::object()},
          {"accessibilityGranted", false},
          {"blackholeLoaded", false},
          {"driverRestartRequired", false},
          {"amplitudes", {{"you", 0}, {"chair", 0}, {"dot", 0}, {"claude", 0}}},
          {"gates", {{"chair", true}, {"dot", true}, {"claude", true}}},
          {"joined", core::Json::array()},
          {"error", nullptr}};
}

std::filesystem::path default_helper_path() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The empty path makes ensure_helper answer kHelperMissing.
  if (ec) return {};
  return self.parent_path() / "Mirelo";
}

std::shared_ptr<Bridge> Bridge::create(BridgeSettings settings, RoomServices services) {
  // The constructor is private, so std::make_shared could not call it; shared ownership is needed
  // because ensure_helper uses shared_from_this.
  return std::shared_ptr<Bridge>(new Bridge(std::move(settings), std::move(services)));
}

Bridge::Bridge(BridgeSettings settings, RoomServices services)
    : settings_(std::move(settings)), services_(std::move(services)), status_(base_status()) {
  // A helper that died must come back as EPIPE on the write, never end the program.
  core::ignore_sigpipe();
}

core::Json Bridge::enrich(core::Json status) const {
  if (!status.is_object()) status = core::Json::object();
  const bool kokoro = services_.kokoro_ready && services_.kokoro_ready();
  status["kokoroReady"] = kokoro;
  status["localChair"] = {{"installed", true}, {"local", true}, {"voiceReady", kokoro}};
  // Readiness is only ever lowered here: the helper's own true survives when kokoro is ready, and
  // its false is never raised.
  if (!kokoro) status["ready"] = false;
  auto joined = status.find("joined");
  // An active ["dot"] becomes ["chair","dot"]; a list that already has the chair stays as it is,
  // so enriching twice adds nothing.
  if (is_true(status, "active") && kokoro && joined != status.end() && joined->is_array()) {
    bool has_chair = false;
    for (const auto& seat : *joined) has_chair = has_chair || seat == "chair";
    if (!has_chair) joined->insert(joined->begin(), "chair");
  }
  return status;
}

core::Json Bridge::failure_status() const {
  core::Json status = base_status();
  status["error"] = kGraphStoppedStatus;
  return enrich(std::move(status));
}

core::Result<core::Json> Bridge::cached_status() {
  auto status = status_.lock();
  if (!status) return core::fail(kStatusUnavailable);
  return **status;
}

void Bridge::emit(std::string_view event, const core::Json& payload) const {
  if (services_.emit) services_.emit(event, payload);
}

void Bridge::forget(std::uint64_t id) {
  // The id may be gone already, taken by handle_line or output_ended; erasing it again does
  // nothing.
  if (auto pending = pending_.lock()) (*pending)->erase(id);
}

// The caller holds the slot's lock, so two requests cannot both start a helper.
core::Status Bridge::ensure_helper(std::optional<Helper>& slot) {
  // A helper whose exit cannot be asked about is still used; one whose output has ended is
  // not, even in the moment between closing its output and being seen to exit.
  if (slot) {
    auto ended = (*slot)->try_wait();
    // Both counters begin at 0, but the slot is empty then; a helper in the slot has generation 1
    // or higher.
    if ((!ended || !*ended) && output_ended_ != generation_) return {};
  }

  const auto path = settings_.helper.empty() ? default_helper_path() : settings_.helper;
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return core::fail(kHelperMissing);
  auto started = core::ChildProcess::start(
      {.program = path.string(), .args = {"serve"}, .pipe_stdin = true, .pipe_stdout = true});
  if (!started) return core::fail(kHelperStartFailed);

  // Raised before the new reader starts, so the old reader's checks fail from here on and its end
  // cannot fail requests meant for the new helper.
  const std::uint64_t generation = ++generation_;
  auto helper = std::make_shared<core::ChildProcess>(std::move(*started));
  slot = helper;  // the previous helper, if any, is released
  try {
    // The thread owns a reference to the bridge and to the helper, so both outlive a replaced slot
    // for as long as it reads.
    std::thread([self = shared_from_this(), helper, generation] { self->read_output(helper, generation); }).detach();
  } catch (const std::system_error&) {
    // Without a reader no reply could arrive, so the child is ended and reaped, and the emptied
    // slot lets the next request try again.
    helper->kill();
    helper->wait();
    slot.reset();
    return core::fail(kHelperStartFailed);
  }
  return {};
}

core::Result<core::Json> Bridge::request(core::Json payload, std::chrono::milliseconds timeout) {
  // One deadline covers the write and the reply together: of 10 s, a write that took 4 s leaves 6
  // s for the answer.
  const auto deadline = Clock::now() + timeout;
  // Null passes because setting "id" on it below turns it into an object; on a number or an array
  // that would throw.
  if (!payload.is_object() && !payload.is_null()) return core::fail(kAudioOperationFailed);
  {
    auto slot = slot_.lock();
    if (!slot) return core::fail(kGraphUnavailable);
    TRY(ensure_helper(**slot));
  }

  const std::uint64_t id = next_id_++;
  payload["id"] = id;
  auto [sender, receiver] = core::oneshot<Reply>();
  {
    // Registered before the line is written, since the reader thread may see the reply before the
    // write returns.
    auto pending = pending_.lock();
    if (!pending) return core::fail(kPendingLockUnavailable);
    (*pending)->insert_or_assign(id, std::move(sender));
  }

  const std::string line = core::dump_compact(payload);
  std::optional<const char*> unsent;  // why the line did not go out; the slot is released first
  {
    auto slot = slot_.lock();
    // The slot was unlocked in between, so another request may have replaced or cleared the
    // helper; the line goes to the one there now.
    if (!slot || !**slot) {
      unsent = kGraphUnavailable;
    } else if (auto written = (***slot)->write_line_within(line, left_until(deadline)); !written) {
      unsent = kGraphInputClosed;
      if (written.error().kind == core::LineErrorKind::timeout) {
        // It stopped reading: end it, so its reader fails the others and the next request
        // starts a new one, instead of every later request waiting behind this write.
        (***slot)->kill();
        unsent = kGraphNoResponse;
      }
    }
  }
  if (unsent) {
    forget(id);
    return core::fail(*unsent);
  }

  auto reply = receiver.recv_for(left_until(deadline));
  if (reply) return std::move(*reply);
  // With its sender gone, a late reply completes nobody, though handle_line still publishes its
  // status.
  forget(id);
  return core::fail(kGraphNoResponse);
}

void Bridge::publish(core::Json status) {
  status["revision"] = status_revision_++;
  // The lock ends with this statement, so a listener called by emit can read cached_status without
  // deadlock.
  if (auto cache = status_.lock()) **cache = status;
  emit(kAudioEvent, status);
}

void Bridge::handle_line(std::string_view text) {
  auto parsed = core::parse_strict(text);
  if (!parsed || !parsed->is_object()) return;
  const core::Json& line = *parsed;

  // One line may hold a status, an event and a reply. The status goes first, so that the reply
  // below returns a cache that already includes it.
  if (auto it = line.find("status"); it != line.end() && it->is_object()) {
    core::Json status = enrich(*it);
    auto active = status.find("active");
    auto error = status.find("error");
    // Only an explicit false counts as inactive; a status without "active" leaves the claim alone.
    const bool inactive = active != status.end() && active->is_boolean() && !active->get<bool>();
    if (inactive && error != status.end() && !error->is_null()) voice::CLAIMED = false;
    auto revision = it->find("revision");
    status["graphRevision"] = revision == it->end() ? core::Json(nullptr) : *revision;
    publish(std::move(status));
  }

  if (auto it = line.find("event"); it != line.end() && *it == "line") {
    auto value = line.find("line");
    emit(kLineEvent, value == line.end() ? core::Json(nullptr) : *value);
  }

  const auto id = reply_id(line);
  if (!id) return;
  core::Sender<Reply> sender;
  {
    auto pending = pending_.lock();
    if (!pending) return;
    auto found = (*pending)->find(*id);
    if (found == (*pending)->end()) return;  // its request gave up already
    sender = std::move(found->second);
    (*pending)->erase(found);
  }
  if (is_true(line, "ok")) {
    // A reply without its own status answers with the last one cached.
    sender.send(cached_status());
    return;
  }
  auto error = line.find("error");
  sender.send(core::fail(error != line.end() && error->is_string() ? error->get<std::string>() : kAudioOperationFailed));
}

void Bridge::read_output(Helper helper, std::uint64_t generation) {
  for (;;) {
    auto line = helper->read_line(kMaxHelperLineBytes);
    if (!line) {
      if (line.error().kind == core::LineErrorKind::too_long) {
        // Skipping the rest of the line keeps the reader at a line start; if the output ends or
        // fails meanwhile, the loop stops.
        auto dropped = helper->discard_line();
        if (dropped && *dropped) continue;
      }
      break;
    }
    if (!*line) break;
    std::string text = std::move(**line);
    if (text.ends_with('\r')) text.pop_back();
    if (generation != generation_) return;  // a newer helper has taken over
    handle_line(text);
  }
  output_ended(generation);
}

void Bridge::output_ended(std::uint64_t generation) {
  if (generation != generation_) return;
  output_ended_ = generation;
  voice::CLAIMED = false;
  // Published before the waiting callers are failed, so one that wakes up finds the failure
  // already cached.
  publish(failure_status());
  std::unordered_map<std::uint64_t, core::Sender<Reply>> waiting;
  // Swapped out under the lock and completed after it is released.
  if (auto pending = pending_.lock()) waiting.swap(**pending);
  for (auto& [id, sender] : waiting) sender.send(core::fail(kGraphStopped));
}

}  // namespace situation_room
