/*
 * Keeps one PulseAudio context on a threaded mainloop and mirrors the server's objects in a cache.
 * connect() starts the loop and blocks until six first reads have filled the cache, or gives up
 * for good; subscription events then keep it current by rereading or erasing single entries.
 * Getters copy from the cache under its own mutex and need no mainloop lock. Requests such as
 * loadModule() go to the server and sleep in waitFor() until a callback signals, so outside the
 * mainloop's thread their caller must hold Connection::Lock.
 */
#include "helpers/mirelo/pulse/connection.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <string_view>

#include "core/text.h"

namespace mirelo::pulse {
namespace {

// PulseAudio hands out null for absent strings, from which a std::string must not be built.
std::string text(const char* value) { return value ? std::string(value) : std::string(); }

// Returns 0 for "no known process". The property is text set by the client, so it must be a whole
// positive number below 2^30: "4711" gives 4711, while "4711x", "-5" and an empty string give 0.
pid_t processOf(const pa_proplist* properties) {
  const char* value = properties ? pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (!value) return 0;
  long pid = 0;
  const std::string_view digits(value);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  return ec == std::errc() && end == digits.data() + digits.size() && pid > 0 && pid < 1 << 30 ? static_cast<pid_t>(pid)
                                                                                               : 0;
}

// Keyed by the server's own indexes, which is what events carry, so one event touches one entry. A
// client without a usable pid is kept with 0.
struct Cache {
  std::map<std::uint32_t, Connection::Sink> sinks;  // ascending index
  std::map<std::uint32_t, Connection::Source> sources;
  std::map<std::uint32_t, Connection::Stream> sinkInputs;
  std::map<std::uint32_t, Connection::Stream> sourceOutputs;
  std::map<std::uint32_t, pid_t> clients;
  std::string defaultSink;
  std::string defaultSource;
};

// Gives up our reference without cancelling: the request goes on and its callback still comes.
// Null, from a request that could not be sent, is accepted.
void drop(pa_operation* operation) {
  if (operation) pa_operation_unref(operation);
}

}  // namespace

// Plain fields belong to the mainloop and need its lock from other threads. The atomics and the
// cache, which has its own mutex, can be read from any thread without it.
struct Connection::State {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  bool timedOut = false;
  bool failed = false;
  int initialPending = -1;  // the first reads still outstanding; -1 before the context is ready
  std::atomic<bool> connected{false};
  std::atomic<bool> refused{false};

  mutable std::mutex cacheMutex;  // a leaf
  Cache cache;
  // Touched in the mainloop, or with its lock held.
  std::map<int, NewSinkInput> listeners;
  // Incremented before use, so the first id is 1 and 0 is never handed out at the start.
  int nextListener = 0;

  void signal() { pa_threaded_mainloop_signal(loop, 0); }
  // Called once per finished first read; the sixth brings the count to 0 and wakes connect().
  void initialRead() {
    if (--initialPending == 0) signal();
  }
  void forgetAll() {
    std::lock_guard lock(cacheMutex);
    cache = {};
  }

  // Everything below runs in the mainloop, with its lock held.
  static void onState(pa_context* context, void* self);
  static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self);
  // Takes the answer to a reread after an event. A nonzero eol is the end of the answer or an
  // error, such as an object that vanished before the request arrived; either way the cache stays
  // as it is.
  template <class Info, void (State::*Keep)(const Info&, bool)>
  static void onInfo(pa_context*, const Info* info, int eol, void* self) {
    if (eol == 0 && info) (static_cast<State*>(self)->*Keep)(*info, false);
  }
  // Takes the first full lists. Their end counts as done even after an error, so one failed list
  // does not hold connect() until its deadline.
  template <class Info, void (State::*Keep)(const Info&, bool)>
  static void onFirst(pa_context*, const Info* info, int eol, void* self) {
    auto* s = static_cast<State*>(self);
    if (eol != 0) return s->initialRead();
    if (info) (s->*Keep)(*info, true);
  }
  static void onServer(pa_context*, const pa_server_info* info, void* self);
  static void onFirstServer(pa_context*, const pa_server_info* info, void* self);
  static void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);

  void keepSink(const pa_sink_info& info, bool) {
    // Built before the lock is taken, which keeps the mutex free of string work. The description
    // is stored in lower case, so comparisons against it need lower-case text.
    Sink sink{text(info.name), core::to_lower(text(info.description)), static_cast<double>(info.sample_spec.rate),
              info.sample_spec.channels};
    std::lock_guard lock(cacheMutex);
    cache.sinks.insert_or_assign(info.index, std::move(sink));
  }
  void keepSource(const pa_source_info& info, bool) {
    // For a source that is no monitor, monitor_of_sink is PA_INVALID_INDEX, not 0, which is a
    // valid sink.
    Source source{text(info.name), info.monitor_of_sink, static_cast<double>(info.sample_spec.rate),
                  info.sample_spec.channels};
    std::lock_guard lock(cacheMutex);
    cache.sources.insert_or_assign(info.index, std::move(source));
  }
  void keepSinkInput(const pa_sink_input_info& info, bool initial) {
    const Stream input{info.index, info.sink, processOf(info.proplist)};
    bool added = false;
    {
      std::lock_guard lock(cacheMutex);
      // True only when the index was new. A change event for a known input, such as a move to
      // another sink, updates the entry but tells no listener.
      added = cache.sinkInputs.insert_or_assign(info.index, input).second;
    }
    // The mutex is released by now, so a listener may call sinkInputs() and already finds this
    // input there. It must not remove itself during the call, as that would invalidate this loop's
    // iterator.
    if (added && !initial)
      for (auto& [id, listener] : listeners) listener(input);
  }
  void keepSourceOutput(const pa_source_output_info& info, bool) {
    const Stream output{info.index, info.source, processOf(info.proplist)};
    std::lock_guard lock(cacheMutex);
    cache.sourceOutputs.insert_or_assign(info.index, output);
  }
  void keepClient(const pa_client_info& info, bool) {
    const pid_t pid = processOf(info.proplist);
    std::lock_guard lock(cacheMutex);
    cache.clients.insert_or_assign(info.index, pid);
  }
  // Both default names change under one lock, but defaultSink() and defaultSource() lock
  // separately, so a caller of both may see a change in between.
  void keepServer(const pa_server_info& info) {
    std::string sink = text(info.default_sink_name), source = text(info.default_source_name);
    std::lock_guard lock(cacheMutex);
    cache.defaultSink = std::move(sink);
    cache.defaultSource = std::move(source);
  }
};

using State = Connection::State;

// Drives the start and the end of the connection. The stages between connecting and ready need no
// action and fall to the default case.
void State::onState(pa_context* context, void* self) {
  auto* s = static_cast<State*>(self);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      s->connected = true;
      // Subscribing comes before the lists are requested, so an object that appears in between is
      // not missed. Seeing it twice does no harm, because entries are inserted or overwritten by
      // index.
      pa_context_set_subscribe_callback(context, &State::onEvent, s);
      drop(pa_context_subscribe(
          context,
          static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                              PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                              PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_CLIENT),
          nullptr, nullptr));
      // Must equal the number of requests below. Too high and connect() runs into its deadline;
      // too low and it returns with part of the cache unread.
      s->initialPending = 6;
      drop(pa_context_get_sink_info_list(context, &State::onFirst<pa_sink_info, &State::keepSink>, s));
      drop(pa_context_get_source_info_list(context, &State::onFirst<pa_source_info, &State::keepSource>, s));
      drop(pa_context_get_sink_input_info_list(context, &State::onFirst<pa_sink_input_info, &State::keepSinkInput>, s));
      drop(pa_context_get_source_output_info_list(
          context, &State::onFirst<pa_source_output_info, &State::keepSourceOutput>, s));
      drop(pa_context_get_client_info_list(context, &State::onFirst<pa_client_info, &State::keepClient>, s));
      drop(pa_context_get_server_info(context, &State::onFirstServer, s));
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      // Separates a server that turned us away from one that is absent; `refused` stays set
      // afterwards.
      if (pa_context_errno(context) == PA_ERR_ACCESS) s->refused = true;
      s->connected = false;
      s->failed = true;
      s->forgetAll();
      // Wakes connect() and any waitFor(), which then see `failed` or the lost connection instead
      // of sleeping on to their limits.
      s->signal();
      break;
    default: break;
  }
}

// Events carry a kind and an index but no data. A removal erases the entry; new and changed
// objects take the same path, a fresh read that inserts or overwrites.
void State::onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
  auto* s = static_cast<State*>(self);
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  auto forget = [&](auto& map) {
    std::lock_guard lock(s->cacheMutex);
    map.erase(index);
  };
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SINK:
      if (removed) return forget(s->cache.sinks);
      return drop(pa_context_get_sink_info_by_index(context, index, &State::onInfo<pa_sink_info, &State::keepSink>, s));
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      if (removed) return forget(s->cache.sources);
      return drop(
          pa_context_get_source_info_by_index(context, index, &State::onInfo<pa_source_info, &State::keepSource>, s));
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      if (removed) return forget(s->cache.sinkInputs);
      return drop(pa_context_get_sink_input_info(context, index,
                                                 &State::onInfo<pa_sink_input_info, &State::keepSinkInput>, s));
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
      if (removed) return forget(s->cache.sourceOutputs);
      return drop(pa_context_get_source_output_info(
          context, index, &State::onInfo<pa_source_output_info, &State::keepSourceOutput>, s));
    case PA_SUBSCRIPTION_EVENT_CLIENT:
      if (removed) return forget(s->cache.clients);
      return drop(pa_context_get_client_info(context, index, &State::onInfo<pa_client_info, &State::keepClient>, s));
    // The server event concerns the defaults, so it has no index to use and no removal to handle.
    case PA_SUBSCRIPTION_EVENT_SERVER: return drop(pa_context_get_server_info(context, &State::onServer, s));
    default: return;
  }
}

void State::onServer(pa_context*, const pa_server_info* info, void* self) {
  if (info) static_cast<State*>(self)->keepServer(*info);
}

// Counts as finished even when info is null, leaving the default names empty rather than blocking
// connect().
void State::onFirstServer(pa_context*, const pa_server_info* info, void* self) {
  auto* s = static_cast<State*>(self);
  if (info) s->keepServer(*info);
  s->initialRead();
}

void State::onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  auto* s = static_cast<State*>(self);
  s->timedOut = true;
  s->signal();
}

// State exists from construction on, so the getters work, with empty results, even when connect()
// fails at its first step.
Connection::Connection() : state_(std::make_unique<State>()) {}

// Never returns null. On failure the caller gets an object whose connected() is false and whose
// lists are empty, and it does not try again.
std::shared_ptr<Connection> Connection::connect(const DeviceSettings& settings) {
  std::shared_ptr<Connection> connection(new Connection());
  State& s = *connection->state_;
  s.loop = pa_threaded_mainloop_new();
  if (!s.loop) return connection;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(s.loop);
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Mirelo");
  s.context = pa_context_new_with_proplist(api, "Mirelo", properties);
  pa_proplist_free(properties);
  if (!s.context) return connection;
  pa_context_set_state_callback(s.context, &State::onState, &s);
  // An empty server name becomes null, which lets the library choose its default server.
  // NOAUTOSPAWN keeps it from starting a daemon when none runs.
  if (pa_context_connect(s.context, settings.server.empty() ? nullptr : settings.server.c_str(),
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      pa_threaded_mainloop_start(s.loop) < 0) {
    if (pa_context_errno(s.context) == PA_ERR_ACCESS) s.refused = true;
    s.forgetAll();
    s.connected = false;
    return connection;
  }

  // From here the mainloop's thread runs callbacks on the same State, so the plain fields may be
  // read only under its lock.
  pa_threaded_mainloop_lock(s.loop);
  struct timeval until {};
  pa_timeval_add(pa_gettimeofday(&until),
                 static_cast<pa_usec_t>(std::chrono::microseconds(settings.connectLimit).count()));
  // The wait below releases the lock while it sleeps. It can wake for any signal, so all three
  // conditions are checked again; initialPending is -1 until the context is ready, which keeps the
  // wait going.
  pa_time_event* deadline = api->time_new(api, &until, &State::onDeadline, &s);
  while (!s.failed && !s.timedOut && s.initialPending != 0) pa_threaded_mainloop_wait(s.loop);
  if (deadline) api->time_free(deadline);
  if (s.initialPending != 0) {
    // No server, or one too slow to trust: nothing, for good.
    pa_context_set_subscribe_callback(s.context, nullptr, nullptr);
    pa_context_set_state_callback(s.context, nullptr, nullptr);
    pa_context_disconnect(s.context);
    s.connected = false;
    s.forgetAll();
  }
  pa_threaded_mainloop_unlock(s.loop);
  return connection;
}

// Must not run on the mainloop's own thread, which it stops. The context is taken down under the
// lock; the lock is then released before the stop, as the thread may need it to finish.
Connection::~Connection() {
  State& s = *state_;
  if (!s.loop) return;
  pa_threaded_mainloop_lock(s.loop);
  s.listeners.clear();
  if (s.context) {
    pa_context_set_subscribe_callback(s.context, nullptr, nullptr);
    pa_context_set_state_callback(s.context, nullptr, nullptr);
    pa_context_disconnect(s.context);
    pa_context_unref(s.context);
    s.context = nullptr;
  }
  pa_threaded_mainloop_unlock(s.loop);
  pa_threaded_mainloop_stop(s.loop);
  pa_threaded_mainloop_free(s.loop);
}

bool Connection::connected() const { return state_->connected.load(); }
bool Connection::refused() const { return state_->refused.load(); }

std::map<std::uint32_t, Connection::Sink> Connection::sinks() const {
  std::lock_guard lock(state_->cacheMutex);
  return state_->cache.sinks;
}

std::map<std::uint32_t, Connection::Source> Connection::sources() const {
  std::lock_guard lock(state_->cacheMutex);
  return state_->cache.sources;
}

std::string Connection::defaultSink() const {
  std::lock_guard lock(state_->cacheMutex);
  return state_->cache.defaultSink;
}

std::string Connection::defaultSource() const {
  std::lock_guard lock(state_->cacheMutex);
  return state_->cache.defaultSource;
}

// Returned in ascending index order, from the map, as a copy: it may be out of date by the time
// the caller acts on it, and a request on a vanished input simply fails.
std::vector<Connection::Stream> Connection::sinkInputs() const {
  std::lock_guard lock(state_->cacheMutex);
  std::vector<Stream> out;
  for (const auto& [index, input] : state_->cache.sinkInputs) out.push_back(input);
  return out;
}

std::vector<Connection::Stream> Connection::sourceOutputs() const {
  std::lock_guard lock(state_->cacheMutex);
  std::vector<Stream> out;
  for (const auto& [index, output] : state_->cache.sourceOutputs) out.push_back(output);
  return out;
}

// A process with several connections to the server appears once for each of them; clients without
// a usable pid are left out.
std::vector<pid_t> Connection::clientProcesses() const {
  std::lock_guard lock(state_->cacheMutex);
  std::vector<pid_t> out;
  for (const auto& [index, pid] : state_->cache.clients)
    if (pid > 0) out.push_back(pid);
  return out;
}

// Reports inputs that appear from now on. Those already present are not replayed, so a caller who
// needs them reads sinkInputs() too.
int Connection::addSinkInputListener(NewSinkInput listener) {
  Lock lock(*this);
  const int id = ++state_->nextListener;
  state_->listeners[id] = std::move(listener);
  return id;
}

// Listeners run with the mainloop's lock held. When this returns on another thread, the listener
// is not in the middle of a call and gets no further one.
void Connection::removeSinkInputListener(int id) {
  Lock lock(*this);
  state_->listeners.erase(id);
}

// Does nothing without a loop or on the mainloop's own thread, where callbacks already run under
// the lock and taking it again is not allowed. The same method can thus serve callers on both
// sides.
Connection::Lock::Lock(const Connection& connection)
    : loop_(connection.state_->loop), held_(loop_ && !pa_threaded_mainloop_in_thread(loop_)) {
  if (held_) pa_threaded_mainloop_lock(loop_);
}

Connection::Lock::~Lock() {
  if (held_) pa_threaded_mainloop_unlock(loop_);
}

namespace {

// A one-shot timer that wakes a waiter. Create and destroy it with the mainloop's lock held, since
// the timer belongs to the loop.
struct Deadline {
  pa_mainloop_api* api = nullptr;
  pa_time_event* event = nullptr;
  bool passed = false;
  pa_threaded_mainloop* loop = nullptr;

  Deadline(pa_threaded_mainloop* l, std::chrono::milliseconds limit) : api(pa_threaded_mainloop_get_api(l)), loop(l) {
    struct timeval until {};
    pa_timeval_add(pa_gettimeofday(&until), static_cast<pa_usec_t>(std::chrono::microseconds(limit).count()));
    event = api->time_new(api, &until, &Deadline::fire, this);
  }
  // Without this a timer that had not fired yet would later write into an object already gone from
  // the stack.
  ~Deadline() {
    if (event) api->time_free(event);
  }
  static void fire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* d = static_cast<Deadline*>(self);
    d->passed = true;
    pa_threaded_mainloop_signal(d->loop, 0);
  }
};

}  // namespace

// Needs the mainloop's lock, which it gives up while asleep; `done` is checked with the lock held.
// On the mainloop's thread it cannot sleep, because the events waited for arrive on that thread,
// so it checks once and returns.
bool Connection::waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
  State& s = *state_;
  if (!s.loop || pa_threaded_mainloop_in_thread(s.loop)) return done();
  Deadline deadline(s.loop, limit);
  while (!done()) {
    // One last check, so a result that came together with the deadline or the loss of the
    // connection still counts.
    if (deadline.passed || !s.connected) return done();
    pa_threaded_mainloop_wait(s.loop);
  }
  return true;
}

// Takes over the caller's reference to the operation and releases it on every path. Null counts as
// failure.
bool Connection::wait(pa_operation* operation, std::chrono::milliseconds limit) const {
  if (!operation) return false;
  const bool finished =
      waitFor([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, limit);
  // Keeps a late callback from writing into the reply, which lives on the stack of the method that
  // is about to return.
  if (!finished) pa_operation_cancel(operation);
  const bool ok = finished && pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return ok;
}

// Every callback that changes something a waitFor() condition looks at has to call this, or the
// waiter sleeps until its deadline.
void Connection::signal() const {
  if (state_->loop) pa_threaded_mainloop_signal(state_->loop, 0);
}

int Connection::error() const { return state_->context ? pa_context_errno(state_->context) : PA_ERR_CONNECTIONREFUSED; }

pa_threaded_mainloop* Connection::loop() const { return state_->loop; }
// Null once the connection is lost, which is how the requests below fail at once instead of
// waiting.
pa_context* Connection::context() const { return state_->connected ? state_->context : nullptr; }

namespace {

// Starts out invalid, so a load that fails or is never answered cannot be taken for module 0.
struct IndexReply {
  const Connection* connection;
  std::uint32_t index = PA_INVALID_INDEX;
};

struct SuccessReply {
  const Connection* connection;
  bool success = false;
};

void onIndex(pa_context*, std::uint32_t index, void* self) {
  auto* reply = static_cast<IndexReply*>(self);
  reply->index = index;
  reply->connection->signal();
}

void onSuccess(pa_context*, int success, void* self) {
  auto* reply = static_cast<SuccessReply*>(self);
  reply->success = success != 0;
  reply->connection->signal();
}

struct ModuleList {
  const Connection* connection;
  std::vector<std::pair<std::uint32_t, std::string>> modules{};
};

// Called once per module and once more at the end or on an error; only that last call wakes the
// waiter, so it finds the list complete.
void onModule(pa_context*, const pa_module_info* info, int eol, void* self) {
  auto* list = static_cast<ModuleList*>(self);
  if (eol == 0 && info) list->modules.emplace_back(info->index, text(info->argument));
  if (eol != 0) list->connection->signal();
}

}  // namespace

std::optional<std::uint32_t> Connection::loadModule(const std::string& name, const std::string& arguments, int* error) {
  pa_context* c = context();
  if (!c) {
    if (error) *error = PA_ERR_CONNECTIONREFUSED;
    return std::nullopt;
  }
  IndexReply reply{this};
  const bool done = wait(pa_context_load_module(c, name.c_str(), arguments.c_str(), &onIndex, &reply));
  if (done && reply.index != PA_INVALID_INDEX) return reply.index;
  // A wait that ran out may leave no error on the context; PA_ERR_UNKNOWN then keeps the caller
  // from reading 0 as success.
  if (error) *error = pa_context_errno(c) ? pa_context_errno(c) : PA_ERR_UNKNOWN;
  return std::nullopt;
}

bool Connection::unloadModule(std::uint32_t index) {
  pa_context* c = context();
  if (!c) return false;
  SuccessReply reply{this};
  // Both parts are needed: the operation can complete while the server reports that it refused the
  // request.
  return wait(pa_context_unload_module(c, index, &onSuccess, &reply)) && reply.success;
}

std::vector<std::pair<std::uint32_t, std::string>> Connection::modules() {
  pa_context* c = context();
  if (!c) return {};
  ModuleList list{this};
  // A failed or timed-out listing gives an empty result, never a partial one, and looks the same
  // to the caller as a server without modules.
  if (!wait(pa_context_get_module_info_list(c, &onModule, &list))) return {};
  return list.modules;
}

bool Connection::moveSinkInput(std::uint32_t input, const std::string& sink) {
  pa_context* c = context();
  if (!c) return false;
  SuccessReply reply{this};
  // The sink is named rather than indexed, so the server looks it up at the time of the move;
  // false covers a missing sink as well as an input that has ended.
  return wait(pa_context_move_sink_input_by_name(c, input, sink.c_str(), &onSuccess, &reply)) && reply.success;
}

}  // namespace mirelo::pulse
