/*
 * Carries audio through a PulseAudio server in three ways: a microphone and speaker graph, a
 * continuous feed into a chosen sink, and taps that divert one app's playback into a private null
 * sink and record its monitor. All three work over one shared Connection. Its mainloop thread runs
 * the stream callbacks, which call the blocks the callers gave; the other methods take the
 * mainloop's lock before they touch streams or blocks. Modules loaded into the server outlive a
 * process that dies, so each carries its owner's pid, and clearLeftovers() uses that to unload the
 * abandoned ones.
 */
#include "helpers/mirelo/pulse/audio.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "helpers/mirelo/blackhole.h"
#include "helpers/mirelo/pulse/devices.h"
#include "helpers/mirelo/uuid.h"

namespace mirelo::pulse {
namespace {

// Written into the arguments of each module loaded here and searched for by ownerIn(), so both
// sides must use the same key.
constexpr const char* kOwnerProperty = "mirelo.owner";

std::string owner() { return std::string(kOwnerProperty) + "=" + std::to_string(::getpid()); }

std::string errorText(int error) { return pa_strerror(error); }

// Four bytes a sample. The frame count is cut to a whole number before it is multiplied, so the
// size never splits a frame: 48000 Hz, 2 channels and 0.04 s give 1920 frames, 15360 bytes.
std::uint32_t bytesFor(double rate, std::uint32_t channels, double seconds) {
  return static_cast<std::uint32_t>(rate * seconds) * channels * 4;
}

// Streams are made, watched and ended with the mainloop's lock held.
void endStream(pa_stream*& stream) {
  if (!stream) return;
  // The callbacks go first, because disconnecting changes the stream's state and could otherwise
  // call into an object that is being torn down.
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  // Clearing the caller's pointer makes a second call do nothing, so stop(), close() and the
  // destructors may overlap.
  stream = nullptr;
}

bool ready(pa_stream* stream) { return stream && pa_stream_get_state(stream) == PA_STREAM_READY; }
// True once waiting longer is pointless, whether the stream came up or failed; ready() tells
// which. A missing stream counts as settled so that a wait on it cannot hang.
bool settled(pa_stream* stream) {
  if (!stream) return true;
  const pa_stream_state_t state = pa_stream_get_state(stream);
  return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
}

// Wakes whoever sits in the connection's waitFor(), which then looks at the stream's state again.
void signalOnState(pa_stream*, void* connection) { static_cast<const Connection*>(connection)->signal(); }

// Needs the mainloop's lock. Gives null when there is no context or the stream cannot be made;
// otherwise the caller owns the stream and ends it with endStream().
pa_stream* newStream(Connection& connection, const std::string& name, double rate, std::uint8_t channels) {
  pa_context* context = connection.context();
  if (!context) return nullptr;
  const pa_sample_spec sample{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate), channels};
  pa_channel_map map;
  pa_channel_map_init_auto(&map, channels, PA_CHANNEL_MAP_DEFAULT);
  pa_stream* stream = pa_stream_new(context, name.c_str(), &sample, &map);
  if (stream) pa_stream_set_state_callback(stream, &signalOnState, &connection);
  return stream;
}

struct FormatReply {
  const Connection* connection;
  bool done = false;
  std::optional<AudioFormat> format{};
  std::uint32_t index = PA_INVALID_INDEX;
};

// Called once for each device found with eol 0, then once more with a nonzero eol at the end of
// the list or on an error. Only that last call signals the waiter, and an unknown name therefore
// leaves the format empty.
template <class Info>
void onDeviceInfo(pa_context*, const Info* info, int eol, void* self) {
  auto* reply = static_cast<FormatReply*>(self);
  if (eol == 0 && info) {
    reply->format = AudioFormat{static_cast<double>(info->sample_spec.rate), info->sample_spec.channels, true,
                                info->sample_spec.format == PA_SAMPLE_FLOAT32LE ? CommonFormat::float32
                                                                                : CommonFormat::other};
    reply->index = info->index;
  }
  if (eol != 0) {
    reply->done = true;
    reply->connection->signal();
  }
}

// With the lock held.
FormatReply sourceInfo(Connection& connection, const std::string& name) {
  // The callback writes into this local reply through its pointer, so the wait has to last until
  // the operation has ended.
  FormatReply reply{&connection};
  if (auto* context = connection.context(); context && !name.empty())
    connection.wait(pa_context_get_source_info_by_name(context, name.c_str(), &onDeviceInfo<pa_source_info>, &reply));
  return reply;
}

FormatReply sinkInfo(Connection& connection, const std::string& name) {
  FormatReply reply{&connection};
  if (auto* context = connection.context(); context && !name.empty())
    connection.wait(pa_context_get_sink_info_by_name(context, name.c_str(), &onDeviceInfo<pa_sink_info>, &reply));
  return reply;
}

// Returns 0 when the process is gone or its line cannot be read, which ends the climb in
// descendsFrom(). For "42 (a) b) S 7" the last ')' is the one after b, so the parent read is 7.
pid_t parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // "pid (comm) state ppid ...": the command may hold anything, so read after its last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  long parent = 0;
  if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return 0;
  return static_cast<pid_t>(parent);
}

// Empty when the process no longer exists, so it then matches no expected name.
std::string commandOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The owner a module's argument line names, 0 when none.
long ownerIn(std::string_view arguments) {
  const std::string key = std::string(kOwnerProperty) + "=";
  const auto at = arguments.find(key);
  if (at == std::string_view::npos) return 0;
  long pid = 0;
  // Reads digits up to the first other character, usually the closing quote: mirelo.owner=1234"
  // gives 1234. A number of 2^30 or more counts as no owner, which also keeps the multiplication
  // from overflowing.
  for (std::size_t i = at + key.size(); i < arguments.size() && arguments[i] >= '0' && arguments[i] <= '9'; ++i) {
    pid = pid * 10 + (arguments[i] - '0');
    if (pid >= 1 << 30) return 0;
  }
  return pid;
}

// ---- the graph

class PulseEngine final : public AudioEngine {
 public:
  explicit PulseEngine(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  ~PulseEngine() override { stop(); }

  // Loads an echo canceller between the default devices and makes its virtual source and sink the
  // ones this engine uses. It must run before start(), which looks the names up once and connects
  // its streams to them.
  RoomResult<> enableVoiceProcessing() override {
    Connection::Lock lock(*connection_);
    const std::string source = connection_->defaultSource(), sink = connection_->defaultSink();
    if (source.empty() || sink.empty()) return otherFailure("echo cancellation: no default microphone or speakers");
    // A fresh id in both names keeps two engines, or one left over from an earlier run, from
    // clashing in the server.
    const std::string id = newUUID();
    const std::string echoSource = "vuzevezor-aruz-echo." + id, echoSink = "vuzevezor-aruz-echo-sink." + id;
    // Each property list is wrapped in double quotes and the description inside it in single
    // quotes, because both contain spaces. The owner stands in both lists; ownerIn() reads the
    // first.
    const std::string arguments =
        "aec_method=webrtc source_master=" + source + " sink_master=" + sink + " source_name=" + echoSource +
        " sink_name=" + echoSink +
        " aec_args=\"analog_gain_control=0 digital_gain_control=0 noise_suppression=0\""
        " source_properties=\"device.description='Vuzevezor Aruz microphone, echo cancelled' " +
        owner() + "\" sink_properties=\"device.description='Vuzevezor Aruz speakers, echo cancelled' " + owner() +
        "\"";
    int error = 0;
    auto module = connection_->loadModule("module-echo-cancel", arguments, &error);
    if (!module) return otherFailure("echo cancellation could not load: " + errorText(error));
    // Recorded only after the load succeeded, so a failure leaves the engine on the default
    // devices.
    echoModule_ = *module;
    sourceName_ = echoSource;
    sinkName_ = echoSink;
    return {};
  }

  AudioFormat inputFormat() override {
    Connection::Lock lock(*connection_);
    return sourceInfo(*connection_, sourceName()).format.value_or(AudioFormat{});
  }
  AudioFormat outputFormat() override {
    Connection::Lock lock(*connection_);
    return sinkInfo(*connection_, sinkName()).format.value_or(AudioFormat{});
  }

  // Only stores the block and its format; the speaker stream is made in start(), at this format's
  // rate and with one channel.
  void attachSource(const AudioFormat& format, Render render) override {
    Connection::Lock lock(*connection_);
    sourceFormat_ = format;
    render_ = std::move(render);
  }
  void detachSource() override {
    Connection::Lock lock(*connection_);
    endStream(speakers_);
    render_ = nullptr;
  }
  void installMicTap(std::uint32_t frames, const AudioFormat& format, MicBlock block) override {
    Connection::Lock lock(*connection_);
    // At least 1, because with 0 the loop in onRead() would hand out empty blocks without end.
    micFrames_ = std::max<std::uint32_t>(frames, 1);
    micRate_ = format.sampleRate;
    mic_ = std::move(block);
    // Samples left from an earlier tap must not open the first block of the new one.
    pending_.clear();
  }
  void removeMicTap() override {
    Connection::Lock lock(*connection_);
    endStream(microphone_);
    mic_ = nullptr;
  }

  RoomResult<> start() override {
    Connection::Lock lock(*connection_);
    if (!render_ || !mic_) return otherFailure("the graph has no source or microphone tap");
    const std::string source = sourceName(), sink = sinkName();

    microphone_ = newStream(*connection_, "Vuzevezor Aruz microphone", micRate_, 1);
    speakers_ = newStream(*connection_, "Vuzevezor Aruz room", sourceFormat_.sampleRate, 1);
    if (!microphone_ || !speakers_) return failed("the graph's streams could not be made");
    // The callbacks are set before connecting, so they are in place when the first data or request
    // arrives.
    pa_stream_set_read_callback(microphone_, &PulseEngine::onRead, this);
    pa_stream_set_write_callback(speakers_, &PulseEngine::onWrite, this);
    // The streams stay on the devices chosen here: the server may not move them to another one.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    pa_buffer_attr record{};
    record.maxlength = static_cast<std::uint32_t>(-1);
    // Asks for fragments of one tap block, 512 frames being 2048 bytes. It is a request only, so
    // onRead() regroups whatever arrives.
    record.fragsize = micFrames_ * 4;
    pa_buffer_attr playback{};
    playback.maxlength = static_cast<std::uint32_t>(-1);
    // About 40 ms are kept queued and refilled in steps of at least 10 ms: 7680 and 1920 bytes at
    // 48000 Hz. The fields set to -1 leave the choice to the server.
    playback.tlength = bytesFor(sourceFormat_.sampleRate, 1, 0.04);
    playback.prebuf = static_cast<std::uint32_t>(-1);
    playback.minreq = bytesFor(sourceFormat_.sampleRate, 1, 0.01);
    if (pa_stream_connect_record(microphone_, source.c_str(), &record, flags) < 0 ||
        pa_stream_connect_playback(speakers_, sink.c_str(), &playback, flags, nullptr, nullptr) < 0)
      return failed("the graph's streams could not connect");
    // Connecting only begins the work. The states change in the mainloop and signalOnState() wakes
    // this wait; it ends on failure too, hence the check of ready() after it.
    connection_->waitFor([&] { return settled(microphone_) && settled(speakers_); });
    if (!ready(microphone_) || !ready(speakers_)) return failed("the microphone or the speakers did not start");
    return {};
  }

  // The streams end before the echo module that provides their devices is unloaded. The exchange
  // empties echoModule_, so a second stop(), such as the destructor's, unloads nothing.
  void stop() override {
    Connection::Lock lock(*connection_);
    endStream(microphone_);
    endStream(speakers_);
    if (echoModule_) connection_->unloadModule(*std::exchange(echoModule_, std::nullopt));
  }

  bool running() override {
    Connection::Lock lock(*connection_);
    return ready(microphone_) && ready(speakers_);
  }

 private:
  RoomResult<> failed(const std::string& what) {
    // Read first, because ending the streams talks to the server and may replace the error that is
    // to be reported.
    const int error = connection_->error();
    endStream(microphone_);
    endStream(speakers_);
    return otherFailure(what + ": " + errorText(error));
  }
  std::string sourceName() const { return sourceName_.empty() ? connection_->defaultSource() : sourceName_; }
  std::string sinkName() const { return sinkName_.empty() ? connection_->defaultSink() : sinkName_; }

  // Runs in the mainloop thread. Fragments come in any size, so they are collected in pending_ and
  // passed on as blocks of exactly micFrames_ samples: with 512, 1200 samples make two blocks and
  // leave 176 for the next call.
  static void onRead(pa_stream* stream, std::size_t, void* self) {
    auto* engine = static_cast<PulseEngine*>(self);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
      // One float per sample and a single channel, as start() asked for.
      const std::size_t samples = bytes / 4;
      if (data) {
        const auto* floats = static_cast<const float*>(data);
        engine->pending_.insert(engine->pending_.end(), floats, floats + samples);
      } else {
        engine->pending_.insert(engine->pending_.end(), samples, 0.0f);  // a hole: silence
      }
      // Every fragment that was peeked with bytes in it, a hole included, has to be dropped, or
      // the next peek returns it again.
      pa_stream_drop(stream);
    }
    std::size_t at = 0;
    for (; engine->pending_.size() - at >= engine->micFrames_; at += engine->micFrames_)
      if (engine->mic_) engine->mic_(std::span<const float>(engine->pending_.data() + at, engine->micFrames_));
    // Erased once after the loop rather than for each block, so the remainder is shifted only one
    // time.
    engine->pending_.erase(engine->pending_.begin(), engine->pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  static void onWrite(pa_stream* stream, std::size_t bytes, void* self) {
    auto* engine = static_cast<PulseEngine*>(self);
    void* data = nullptr;
    // The server's buffer is filled in place. bytes goes in as the amount wanted and comes back as
    // the room there really is, which may be less.
    if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data) return;
    const std::size_t frames = bytes / 4;
    auto* out = static_cast<float*>(data);
    if (engine->render_)
      engine->render_(std::span<float>(out, frames));
    else
      std::fill(out, out + frames, 0.0f);
    // Written even when there is no render block, as silence, so the stream does not run dry.
    pa_stream_write(stream, data, frames * 4, nullptr, 0, PA_SEEK_RELATIVE);
  }

  const std::shared_ptr<Connection> connection_;
  // Touched with the mainloop's lock held.
  std::optional<std::uint32_t> echoModule_;
  std::string sourceName_, sinkName_;
  pa_stream* microphone_ = nullptr;
  pa_stream* speakers_ = nullptr;
  AudioFormat sourceFormat_;
  Render render_;
  MicBlock mic_;
  std::uint32_t micFrames_ = 512;
  double micRate_ = 48'000;
  std::vector<float> pending_;
};

class PulseEngines final : public AudioEngines {
 public:
  explicit PulseEngines(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  // The server decides who may connect, so the connection's state is the answer: a refusal means
  // denied, and anything else short of connected means there is no server to ask.
  MicrophoneAccess microphoneAccess() override {
    if (connection_->connected()) return MicrophoneAccess::granted;
    return connection_->refused() ? MicrophoneAccess::denied : MicrophoneAccess::noServer;
  }
  std::unique_ptr<AudioEngine> make() override { return std::make_unique<PulseEngine>(connection_); }

  int clearLeftovers() override {
    Connection::Lock lock(*connection_);
    int cleared = 0;
    for (const auto& [index, arguments] : connection_->modules()) {
      const long pid = ownerIn(arguments);
      // A module without an owner was not loaded here and is left alone.
      if (pid == 0) continue;
      // Still served by a helper that runs: ours, or another Mirelo's.
      if (pid == ::getpid() || commandOf(static_cast<pid_t>(pid)) == "Mirelo") continue;
      if (connection_->unloadModule(index)) ++cleared;
    }
    return cleared;
  }

 private:
  std::shared_ptr<Connection> connection_;
};

// ---- the BlackHole feed

class PulseBlackHoleIO final : public BlackHoleDeviceIO {
 public:
  explicit PulseBlackHoleIO(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  ~PulseBlackHoleIO() override {
    Connection::Lock lock(*connection_);
    // The write callbacks hold raw pointers to the feeds, so the streams must end before the map
    // frees them.
    for (auto& [id, feed] : feeds_) endStream(feed->stream);
  }

  RoomResult<StreamDescription> streamFormat(DeviceID device) override {
    const auto sink = sinkOf(device);
    if (!sink) return std::unexpected(checked(PA_ERR_NOENTITY, "Read BlackHole output format").error());
    return floatStream(sink->rate, 2);
  }

  // Makes the stream corked and returns without waiting for it to connect; start() waits and lets
  // it play. The returned id is the key for start() and close().
  RoomResult<IOProcID> create(DeviceID device, Render render) override {
    Connection::Lock lock(*connection_);
    const auto sink = sinkOf(device);
    if (!sink) return std::unexpected(checked(PA_ERR_NOENTITY, "Create continuous BlackHole output").error());
    auto feed = std::make_unique<Feed>();
    feed->render = std::move(render);
    feed->stream = newStream(*connection_, "Vuzevezor Aruz BlackHole feed", sink->rate, 2);
    if (!feed->stream) return std::unexpected(checked(connection_->error(), "Create continuous BlackHole output").error());
    // The callback keeps the feed's address, which stays valid when the unique_ptr moves into the
    // map.
    pa_stream_set_write_callback(feed->stream, &PulseBlackHoleIO::onWrite, feed.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = bytesFor(sink->rate, 2, 0.04);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = bytesFor(sink->rate, 2, 0.01);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_playback(feed->stream, sink->name.c_str(), &attr, flags, nullptr, nullptr) < 0) {
      const int error = connection_->error();
      endStream(feed->stream);
      return std::unexpected(checked(error, "Create continuous BlackHole output").error());
    }
    // Counted up before use, so the first id is 1.
    const IOProcID id = ++next_;
    feeds_[id] = std::move(feed);
    return id;
  }

  // The feed has a playback stream only, so there is nothing to switch on or off.
  RoomResult<> setStreamUsage(DeviceID, IOProcID, StreamScope, bool) override { return {}; }

  RoomResult<> start(DeviceID, IOProcID io) override {
    Connection::Lock lock(*connection_);
    auto it = feeds_.find(io);
    if (it == feeds_.end()) return checked(PA_ERR_NOENTITY, "Start continuous BlackHole output");
    pa_stream* stream = it->second->stream;
    connection_->waitFor([&] { return settled(stream); });
    if (!ready(stream)) return checked(errorOr(PA_ERR_TIMEOUT), "Start continuous BlackHole output");
    // Cork with 0 lets the stream play. The request is answered in the mainloop, where onCorked()
    // wakes this wait.
    if (!connection_->wait(pa_stream_cork(stream, 0, &PulseBlackHoleIO::onCorked, connection_.get())))
      return checked(errorOr(PA_ERR_TIMEOUT), "Start continuous BlackHole output");
    return {};
  }

  void close(DeviceID, IOProcID io) override {
    Connection::Lock lock(*connection_);
    auto it = feeds_.find(io);
    if (it == feeds_.end()) return;
    // Before the erase, which frees the feed that the stream's callback points to.
    endStream(it->second->stream);
    feeds_.erase(it);
  }

 private:
  struct Feed {
    pa_stream* stream = nullptr;
    Render render;
  };

  // A sink's device id is its server index plus one, which keeps 0 free for no device: id 4 is the
  // sink with index 3. Ids with the source bit set name sources and are turned down.
  std::optional<Connection::Sink> sinkOf(DeviceID device) const {
    if (device == 0 || (device & kSourceBit)) return std::nullopt;
    const auto sinks = connection_->sinks();
    auto it = sinks.find(device - 1);
    if (it == sinks.end()) return std::nullopt;
    return it->second;
  }
  // Keeps a step that failed, perhaps by timing out, from being reported with the code 0, which
  // means success.
  int errorOr(int fallback) const {
    const int error = connection_->error();
    return error ? error : fallback;
  }

  static void onCorked(pa_stream*, int, void* connection) { static_cast<const Connection*>(connection)->signal(); }

  static void onWrite(pa_stream* stream, std::size_t bytes, void* self) {
    auto* feed = static_cast<Feed*>(self);
    void* data = nullptr;
    if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data) return;
    // Two interleaved floats make a frame of 8 bytes. Any odd bytes at the end of the room are
    // left unwritten.
    const std::size_t frames = bytes / 8;
    AudioBuffer buffer{2, static_cast<std::uint32_t>(frames * 8), data};
    if (feed->render)
      feed->render(std::span(&buffer, 1));
    else
      std::memset(data, 0, frames * 8);
    pa_stream_write(stream, data, frames * 8, nullptr, 0, PA_SEEK_RELATIVE);
  }

  const std::shared_ptr<Connection> connection_;
  std::map<IOProcID, std::unique_ptr<Feed>> feeds_;  // with the mainloop's lock
  IOProcID next_ = 0;
};

// ---- guest taps

constexpr double kTapRate = 48'000;

// Follows one app by moving its sink inputs to a null sink of its own, where nobody hears them,
// and recording that sink's monitor. open() builds this step by step and may stop halfway; close()
// undoes however much exists.
class PulseTap final : public ProcessTap {
 public:
  PulseTap(std::shared_ptr<Connection> connection, TapRequest request, ProcessTaps::Block block)
      : connection_(std::move(connection)), request_(std::move(request)), block_(std::move(block)) {}
  ~PulseTap() override { close(); }

  // With the lock held; the creation's steps, failing with their labels.
  RoomResult<> open() {
    sinkName_ = "vuzevezor-aruz." + newUUID();
    const std::string arguments = "sink_name=" + sinkName_ +
                                  " format=float32le rate=48000 channels=2 sink_properties=\"device.description="
                                  "'Vuzevezor Aruz " +
                                  request_.seat + " private gate' " + owner() + "\"";
    int error = 0;
    auto module = connection_->loadModule("module-null-sink", arguments, &error);
    if (!module) return checked(error ? error : PA_ERR_UNKNOWN, "Create private app gate");
    module_ = *module;

    // Asks the server for the new sink's index, which consider() and attachedProcesses() compare
    // with, and for the format it really got.
    const FormatReply sink = sinkInfo(*connection_, sinkName_);
    if (!sink.format) return checked(errorOr(PA_ERR_NOENTITY), "Create private tap aggregate");
    sinkIndex_ = sink.index;
    format_ = *sink.format;
    // Listens for new inputs first and then goes through the present ones, so none falls between
    // the two. One met both ways is moved once, thanks to moved_.
    listener_ = connection_->addSinkInputListener([this](const Connection::Stream& input) { consider(input); });
    for (const auto& input : connection_->sinkInputs()) consider(input);

    if (format_.common != CommonFormat::float32) return {};  // refused by the caller, which closes
    record_ = newStream(*connection_, "Vuzevezor Aruz private " + request_.seat, kTapRate, 2);
    if (!record_) return checked(errorOr(PA_ERR_UNKNOWN), "Read private app tap");
    pa_stream_set_read_callback(record_, &PulseTap::onRead, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = bytesFor(kTapRate, 2, 0.01);
    // PulseAudio offers whatever plays into a sink as a source with this suffix.
    const std::string monitor = sinkName_ + ".monitor";
    if (pa_stream_connect_record(record_, monitor.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0)
      return checked(errorOr(PA_ERR_UNKNOWN), "Read private app tap");
    connection_->waitFor([&] { return settled(record_); });
    if (!ready(record_)) return checked(errorOr(PA_ERR_TIMEOUT), "Start private app tap");
    return {};
  }

  AudioFormat format() override { return format_; }

  // Tells who plays into the gate now, not who was asked to move there. The set lists a process
  // with several inputs once.
  std::vector<ProcessID> attachedProcesses() override {
    std::set<ProcessID> pids;
    for (const auto& input : connection_->sinkInputs())
      if (input.device == sinkIndex_ && input.pid > 0) pids.insert(static_cast<ProcessID>(input.pid));
    return {pids.begin(), pids.end()};
  }

  void close() override {
    // PulseTaps::create() already holds the lock when it calls this after a failed open(), so the
    // lock has to nest.
    Connection::Lock lock(*connection_);
    // The listener holds this object's address and would pull an input back into the gate once
    // moved_ is cleared, so it goes first.
    if (listener_) connection_->removeSinkInputListener(std::exchange(listener_, 0));
    endStream(record_);
    // With no module there is no gate to empty, which also makes the destructor's call after an
    // explicit close() harmless.
    if (!module_) return;
    // Back where each played, or to the default sink when that is gone; only those we moved,
    // and only while they are still here.
    const auto inputs = connection_->sinkInputs();
    for (const auto& [index, original] : moved_) {
      const bool here = std::any_of(inputs.begin(), inputs.end(), [&, i = index](const Connection::Stream& s) {
        return s.index == i && s.device == sinkIndex_;
      });
      if (here && !connection_->moveSinkInput(index, original)) connection_->moveSinkInput(index, "@DEFAULT_SINK@");
    }
    moved_.clear();
    // Last, because unloading removes the sink the inputs were still playing to.
    connection_->unloadModule(*std::exchange(module_, std::nullopt));
  }

 private:
  // In the mainloop, or with its lock held.
  void consider(const Connection::Stream& input) {
    // Skips inputs without a known process, the helper's own, those already in the gate and those
    // moved before. An input the user has since sent elsewhere is therefore not fetched again, and
    // close() leaves it where it is.
    if (input.pid <= 0 || input.pid == ::getpid() || input.device == sinkIndex_ || moved_.contains(input.index)) return;
    if (!belongs(input.pid)) return;
    std::string original;
    for (const auto& [index, sink] : connection_->sinks())
      if (index == input.device) original = sink.name;
    // Noted before the move, while the input still names its old sink; without a name, close()
    // uses the default.
    moved_[input.index] = original.empty() ? "@DEFAULT_SINK@" : original;
    if (auto* context = connection_->context())
      if (auto* op = pa_context_move_sink_input_by_index(context, input.index, sinkIndex_, nullptr, nullptr))
        pa_operation_unref(op);
  }

  bool belongs(pid_t pid) const {
    const auto& followed = request_.plan.processes;
    if (std::find(followed.begin(), followed.end(), static_cast<ProcessID>(pid)) != followed.end()) return true;
    // With bundle ids in the plan, any descendant of the app counts, even one started after the
    // plan was made; without them only the listed processes do.
    return !request_.plan.bundleIDs.empty() && descendsFrom(pid, request_.app.pid);
  }

  int errorOr(int fallback) const {
    const int error = connection_->error();
    return error ? error : fallback;
  }

  static void onRead(pa_stream* stream, std::size_t, void* self) {
    auto* tap = static_cast<PulseTap*>(self);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
      // A hole has a size but no data and is passed over, so the block sees only recorded samples.
      if (data && tap->block_) {
        // The cast is needed because AudioBuffer holds a mutable pointer; the memory is
        // PulseAudio's and valid only until the drop, so the block must read it at once and not
        // write to it.
        AudioBuffer buffer{2, static_cast<std::uint32_t>(bytes), const_cast<void*>(data)};
        tap->block_(std::span(&buffer, 1), kTapRate);
      }
      pa_stream_drop(stream);
    }
  }

  const std::shared_ptr<Connection> connection_;
  const TapRequest request_;
  const ProcessTaps::Block block_;
  std::string sinkName_;
  std::optional<std::uint32_t> module_;
  std::uint32_t sinkIndex_ = PA_INVALID_INDEX;
  AudioFormat format_;
  int listener_ = 0;
  pa_stream* record_ = nullptr;
  std::map<std::uint32_t, std::string> moved_;  // sink input → the sink it played to
};

class PulseTaps final : public ProcessTaps {
 public:
  explicit PulseTaps(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  // A new sink input of a followed app is moved to its gate as it appears.
  bool bundleTapsSupported() override { return true; }

  // Looks for the app's audio in its child processes too, since many apps play from a helper
  // process. A process with several clients appears once, under the app's bundle id.
  std::vector<AudioProcess> processes(const RunningApp& app) override {
    std::set<pid_t> pids;
    for (const pid_t pid : connection_->clientProcesses())
      if (descendsFrom(pid, app.pid)) pids.insert(pid);
    std::vector<AudioProcess> out;
    for (const pid_t pid : pids) out.push_back({static_cast<ProcessID>(pid), app.bundleID});
    return out;
  }

  // One entry for each recording stream, so a process that records twice from a source lists it
  // twice. A process that records nothing gives an empty list, not nullopt.
  std::optional<std::vector<DeviceID>> inputDevices(ProcessID process) override {
    const auto sources = connection_->sources();
    std::vector<DeviceID> devices;
    for (const auto& output : connection_->sourceOutputs()) {
      if (output.pid != static_cast<pid_t>(process)) continue;
      if (auto it = sources.find(output.device); it != sources.end()) devices.push_back(sourceDevice(it->first, it->second));
    }
    return devices;
  }

  RoomResult<std::unique_ptr<ProcessTap>> create(const TapRequest& request, Block block) override {
    // Held over the whole of open(), which needs it and, on failure, over the close() that takes
    // down the steps already done.
    Connection::Lock lock(*connection_);
    auto tap = std::make_unique<PulseTap>(connection_, request, std::move(block));
    if (auto opened = tap->open(); !opened) {
      tap->close();
      return std::unexpected(opened.error());
    }
    return std::unique_ptr<ProcessTap>(std::move(tap));
  }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace

// A process counts as its own descendant. With parents 300 to 200 to 100, pid 300 descends from
// 100 after two steps. A process that ends during the climb has parent 0, which gives false.
bool descendsFrom(pid_t pid, pid_t ancestor) {
  if (pid <= 0 || ancestor <= 0) return false;
  // The limit of 64 ends the climb even if pids reused meanwhile form a loop.
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == ancestor) return true;
    pid = parentOf(pid);
  }
  // The loop stops at pid 1 without comparing it, so an ancestor of 1 is matched here.
  return pid == ancestor;
}

// Every engine made from the result shares this connection and keeps it alive.
std::shared_ptr<AudioEngines> engines(std::shared_ptr<Connection> connection) {
  return std::make_shared<PulseEngines>(std::move(connection));
}

std::shared_ptr<BlackHoleDeviceIO> blackHoleIO(std::shared_ptr<Connection> connection) {
  return std::make_shared<PulseBlackHoleIO>(std::move(connection));
}

std::shared_ptr<ProcessTaps> taps(std::shared_ptr<Connection> connection) {
  return std::make_shared<PulseTaps>(std::move(connection));
}

}  // namespace mirelo::pulse
