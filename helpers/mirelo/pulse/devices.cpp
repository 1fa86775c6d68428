#include "helpers/mirelo/pulse/devices.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>

#include "core/text.h"

namespace mirelo::pulse {
namespace {

constexpr std::string_view kBlackHoleName = "blackhole 2ch";

struct Sink {
  std::string name;
  std::string lowerDescription;
};

struct Source {
  std::string name;
  std::uint32_t monitorOf = PA_INVALID_INDEX;
};

struct Cache {
  std::map<std::uint32_t, Sink> sinks;  // ascending index
  std::map<std::uint32_t, Source> sources;
  std::string defaultSink;
  std::string defaultSource;
};

std::string text(const char* value) { return value ? std::string(value) : std::string(); }

}  // namespace

struct PulseDevices::State {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  bool timedOut = false;
  bool failed = false;
  int initialPending = -1;  // the first reads still outstanding; -1 before the context is ready
  std::atomic<bool> connected{false};

  mutable std::mutex cacheMutex;  // a leaf
  Cache cache;

  void signal() { pa_threaded_mainloop_signal(loop, 0); }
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
  static void onSink(pa_context*, const pa_sink_info* info, int eol, void* self);
  static void onFirstSinks(pa_context*, const pa_sink_info* info, int eol, void* self);
  static void onSource(pa_context*, const pa_source_info* info, int eol, void* self);
  static void onFirstSources(pa_context*, const pa_source_info* info, int eol, void* self);
  static void onServer(pa_context*, const pa_server_info* info, void* self);
  static void onFirstServer(pa_context*, const pa_server_info* info, void* self);
  static void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);

  void keepSink(const pa_sink_info& info) {
    Sink sink{text(info.name), core::to_lower(text(info.description))};
    std::lock_guard lock(cacheMutex);
    cache.sinks.insert_or_assign(info.index, std::move(sink));
  }
  void keepSource(const pa_source_info& info) {
    Source source{text(info.name), info.monitor_of_sink};
    std::lock_guard lock(cacheMutex);
    cache.sources.insert_or_assign(info.index, std::move(source));
  }
  void keepServer(const pa_server_info& info) {
    std::string sink = text(info.default_sink_name), source = text(info.default_source_name);
    std::lock_guard lock(cacheMutex);
    cache.defaultSink = std::move(sink);
    cache.defaultSource = std::move(source);
  }
};

namespace {

using State = PulseDevices::State;

void drop(pa_operation* operation) {
  if (operation) pa_operation_unref(operation);
}

}  // namespace

void State::onState(pa_context* context, void* self) {
  auto* s = static_cast<State*>(self);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      s->connected = true;
      pa_context_set_subscribe_callback(context, &State::onEvent, s);
      drop(pa_context_subscribe(
          context,
          static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                              PA_SUBSCRIPTION_MASK_SERVER),
          nullptr, nullptr));
      s->initialPending = 3;
      drop(pa_context_get_sink_info_list(context, &State::onFirstSinks, s));
      drop(pa_context_get_source_info_list(context, &State::onFirstSources, s));
      drop(pa_context_get_server_info(context, &State::onFirstServer, s));
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      s->connected = false;
      s->failed = true;
      s->forgetAll();
      s->signal();
      break;
    default: break;
  }
}

void State::onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
  auto* s = static_cast<State*>(self);
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
    if (removed) {
      std::lock_guard lock(s->cacheMutex);
      s->cache.sinks.erase(index);
    } else {
      drop(pa_context_get_sink_info_by_index(context, index, &State::onSink, s));
    }
  } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
    if (removed) {
      std::lock_guard lock(s->cacheMutex);
      s->cache.sources.erase(index);
    } else {
      drop(pa_context_get_source_info_by_index(context, index, &State::onSource, s));
    }
  } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    drop(pa_context_get_server_info(context, &State::onServer, s));
  }
}

void State::onSink(pa_context*, const pa_sink_info* info, int eol, void* self) {
  if (eol == 0 && info) static_cast<State*>(self)->keepSink(*info);
}

void State::onFirstSinks(pa_context*, const pa_sink_info* info, int eol, void* self) {
  auto* s = static_cast<State*>(self);
  if (eol != 0) return s->initialRead();
  if (info) s->keepSink(*info);
}

void State::onSource(pa_context*, const pa_source_info* info, int eol, void* self) {
  if (eol == 0 && info) static_cast<State*>(self)->keepSource(*info);
}

void State::onFirstSources(pa_context*, const pa_source_info* info, int eol, void* self) {
  auto* s = static_cast<State*>(self);
  if (eol != 0) return s->initialRead();
  if (info) s->keepSource(*info);
}

void State::onServer(pa_context*, const pa_server_info* info, void* self) {
  if (info) static_cast<State*>(self)->keepServer(*info);
}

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

PulseDevices::PulseDevices() : state_(std::make_unique<State>()) {}

std::shared_ptr<PulseDevices> PulseDevices::connect(const DeviceSettings& settings) {
  std::shared_ptr<PulseDevices> devices(new PulseDevices());
  State& s = *devices->state_;
  s.loop = pa_threaded_mainloop_new();
  if (!s.loop) return devices;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(s.loop);
  s.context = pa_context_new(api, "Mirelo");
  if (!s.context) return devices;
  pa_context_set_state_callback(s.context, &State::onState, &s);
  if (pa_context_connect(s.context, settings.server.empty() ? nullptr : settings.server.c_str(),
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      pa_threaded_mainloop_start(s.loop) < 0) {
    s.forgetAll();
    s.connected = false;
    return devices;
  }

  pa_threaded_mainloop_lock(s.loop);
  struct timeval until {};
  pa_timeval_add(pa_gettimeofday(&until),
                 static_cast<pa_usec_t>(std::chrono::microseconds(settings.connectLimit).count()));
  pa_time_event* deadline = api->time_new(api, &until, &State::onDeadline, &s);
  while (!s.failed && !s.timedOut && s.initialPending != 0) pa_threaded_mainloop_wait(s.loop);
  if (deadline) api->time_free(deadline);
  if (s.initialPending != 0) {
    // No server, or one too slow to trust: no devices, for good.
    pa_context_set_subscribe_callback(s.context, nullptr, nullptr);
    pa_context_set_state_callback(s.context, nullptr, nullptr);
    pa_context_disconnect(s.context);
    s.connected = false;
    s.forgetAll();
  }
  pa_threaded_mainloop_unlock(s.loop);
  return devices;
}

PulseDevices::~PulseDevices() {
  State& s = *state_;
  if (!s.loop) return;
  pa_threaded_mainloop_lock(s.loop);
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

std::optional<DeviceID> PulseDevices::blackHoleDevice() {
  std::lock_guard lock(state_->cacheMutex);
  for (const auto& [index, sink] : state_->cache.sinks)
    if (sink.lowerDescription.find(kBlackHoleName) != std::string::npos) return index + 1;
  return std::nullopt;
}

RoomDefaultDevices PulseDevices::defaultDevices() {
  std::lock_guard lock(state_->cacheMutex);
  const Cache& cache = state_->cache;
  RoomDefaultDevices defaults;
  for (const auto& [index, sink] : cache.sinks)
    if (!cache.defaultSink.empty() && sink.name == cache.defaultSink) defaults.output = index + 1;
  for (const auto& [index, source] : cache.sources) {
    if (cache.defaultSource.empty() || source.name != cache.defaultSource) continue;
    defaults.input = source.monitorOf != PA_INVALID_INDEX ? source.monitorOf + 1 : (index + 1) | kSourceBit;
  }
  return defaults;
}

bool PulseDevices::connected() const { return state_->connected.load(); }

}  // namespace mirelo::pulse
