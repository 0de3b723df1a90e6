/*
 * Implements the client side of an RTMP connection and its streams on an engine whose threads send
 * and receive. Connection calls go out through one command queue and stream commands through a
 * queue per stream. Incoming commands are sorted by transaction number and name, then passed to a
 * waiting result handler or to a sink with the object locks released. A stream needs its server id
 * first, so a publish or play requested earlier is held until createStream is answered. Where
 * locks nest, the order is anchor, stream, stream state, connection; taking them the other way
 * round can deadlock.
 */
#include "rtmp/connection.h"

#include <chrono>
#include <cstring>

#include "rtmp/client_url.h"
#include "rtmp/shared_object.h"

namespace vtl::rtmp {

namespace {

bool IEquals(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The prefix must be given in lower case, since only s is folded. A short s is fine: its
// terminating zero differs from the prefix character and ends the loop before anything beyond it
// is read.
bool StartsWithNoCase(const char* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix) {
    char x = *s;
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (x != *prefix) return false;
  }
  return true;
}

// Read from the steady clock, so only differences between two readings mean anything; changes to
// the system time do not disturb them.
double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The mask keeps the value below 2^31, so it wraps to 0 after about 24.8 days of clock time.
uint32_t SystemMs31() {
  const auto t = std::chrono::steady_clock::now().time_since_epoch();
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()) & 0x7FFFFFFFu;
}

// Converts a caller's time stamp to the 32-bit wire value without undefined behaviour.
uint32_t TimestampFrom(double ms) { return uint32_t(uint64_t(AmfToInt64(ms)) & 0xFFFFFFFFu); }

const char* const kStatusNames[] = {"level", "code", "description", "description"};
// Paired by index with kStatusNames: level goes to slot 1 and code to slot 0, because OnStatus
// takes the code first and the level second.
int kStatusSlots[] = {1, 0, 2, 2};

// Collects the sink's answer to a server call. It lives on the stack of OnServerCall, so the sink
// must fill it before OnCall returns and must not keep the pointer. A result wins over an error
// whichever is set first, as has_result is never cleared.
class CallReply : public ICallReply {
 public:
  void SetResult(const uint8_t* bytes, uint32_t length) override {
    has_result = true;
    result.assign(bytes ? bytes : nullptr, bytes ? bytes + length : nullptr);
  }
  void SetError(const char* level, const char* code, const char* description, const char* details) override {
    texts[0] = level ? level : "";
    texts[1] = code ? code : "";
    texts[2] = description ? description : "";
    texts[3] = details ? details : "";
  }
  bool has_result = false;
  std::vector<uint8_t> result;
  std::string texts[4];
};

// Carries the createStream answer to a stream that may be deleted meanwhile. It shares the anchor,
// which outlives the stream and whose pointer is cleared by the stream's destructor. Each answer
// deletes the handler, so it must be on the heap and get one answer at most.
class CreateStreamHandler : public IResultHandler {
 public:
  explicit CreateStreamHandler(std::shared_ptr<NetStream::Anchor> a) : anchor_(std::move(a)) {}
  void OnResult(const uint8_t* bytes, uint32_t length) override {
    INetStreamSink* sink = nullptr;
    {
      std::lock_guard<std::recursive_mutex> g(anchor_->m);
      if (anchor_->stream) sink = anchor_->stream->sink();
    }
    // The sink is the stream owner's object; it is called without any client lock.
    if (sink) sink->OnStatus("Success", "status", "StreamCreated", "");
    {
      // The anchor is read again because the sink may have deleted the stream during the call
      // above. A Publish or Play made inside that call is merely held, and is sent by
      // ApplyCreateResult here.
      std::lock_guard<std::recursive_mutex> g(anchor_->m);
      if (anchor_->stream) anchor_->stream->ApplyCreateResult(bytes, length);
    }
    delete this;
  }
  void OnError(const char* code, const char* level, const char* description) override {
    INetStreamSink* sink = nullptr;
    {
      std::lock_guard<std::recursive_mutex> g(anchor_->m);
      if (anchor_->stream) sink = anchor_->stream->sink();
    }
    if (sink) sink->OnStatus(code, level, description, "");
    delete this;
  }

 private:
  std::shared_ptr<NetStream::Anchor> anchor_;
};

MessagePtr BuildStreamCommand(const char* name, const std::vector<AmfValue>& args) {
  AmfCommand c;
  c.SetName(name);
  for (const auto& a : args) c.AddArgument(a);
  return c.BuildCommand();
}

}  // namespace

// Reads the status object at the current position, allowing one null before it. If something else
// is found or the input ends early, the texts stay as constructed.
AmfStatusTexts ReadStatus(AmfBuffer& b) {
  AmfStatusTexts t;
  uint8_t marker = b.ReadByte();
  if (marker == kAmfNull) marker = b.ReadByte();
  if (marker == kAmfObject && !b.overrun()) AmfReadPositional(b, kStatusNames, 4, t, kStatusSlots);
  return t;
}

// ---------------------------------------------------------------- NetConnectionCore

NetConnectionCore::NetConnectionCore(INetConnectionListener* listener, const EngineOptions& options)
    : listener_(listener),
      engine_(std::make_unique<RtmpEngine>(this, options)),
      command_(std::make_unique<MessageQueue>(&engine_->chunks(), false, 10)) {}

NetConnectionCore::~NetConnectionCore() { engine_->Stop(true); }

void NetConnectionCore::Start(const std::string& url, const std::string& host, int port, TransportKind kind) {
  url_ = url;
  connected_ = false;
  answered_ = false;
  command_->Clear();  // nothing from an earlier session goes out before "connect"
  engine_->Start(host, port, kind);
}

void NetConnectionCore::Close(bool wait_receive) {
  connected_ = false;
  engine_->Stop(wait_receive);
}

// Sorts one command from the server. The values are read in wire order: name, transaction number,
// one value that is skipped, then the arguments, which are passed on still encoded.
void NetConnectionCore::HandleCommand(const RtmpMessage& m) {
  AmfBuffer b;
  b.InitRead(m.data(), m.length());
  std::string name;
  if (!b.ReadStringValue(name) || b.overrun()) return;
  int32_t id = 0;
  // An unreadable transaction number counts as 0, which OnServerCall takes to mean that no reply
  // is wanted.
  if (!b.ReadNumberValue(id)) id = 0;
  b.SkipValue();
  const uint8_t* rest = b.current();
  const uint32_t rest_len = uint32_t(b.remaining());
  // Number 1 belongs to the connect command, so this test comes before the names: whatever the
  // reply is called, it settles the connection, and only _error leaves it unconnected.
  if (id == 1) {
    answered_ = true;
    connected_ = !IEquals(name, "_error");
    AmfStatusTexts t = ReadStatus(b);
    listener_->OnStatus(t.get(0), t.get(1), t.get(2), nullptr);
    return;
  }
  if (IEquals(name, "_error")) {
    listener_->OnCallError(uint32_t(id), rest, rest_len);
  } else if (IEquals(name, "_result")) {
    listener_->OnCallResult(uint32_t(id), rest, rest_len);
  } else if (IEquals(name, "onStatus")) {
    AmfStatusTexts t = ReadStatus(b);
    listener_->OnStatus(t.get(0), t.get(1), t.get(2), nullptr);
  } else if (IEquals(name, "close")) {
    Close(false);  // on the receive thread: wait only for the send thread
  } else {
    listener_->OnServerCall(name.c_str(), uint32_t(id), rest, rest_len);
  }
}

// ---------------------------------------------------------------- NetStreamState

NetStreamState::NetStreamState(NetConnectionCore* c)
    : core(c), channel(std::make_unique<MessageQueue>(&c->engine().chunks(), true, 10)) {}

NetStreamState::~NetStreamState() {
  CloseState();
  // What the channel still holds (a "closeStream" just queued) goes out on the command
  // channel rather than being lost with the chunk stream.
  while (MessagePtr m = channel->Fetch()) core->Send(std::move(m));
  channel.reset();
}

// Stamps the message with the stream's id and queues it. stream_time is in seconds and moves only
// when something is sent while publishing, so GetTime reports the time of the last such send.
// Except in the destructor, callers hold the state's lock around changes to these fields.
void NetStreamState::Send(MessagePtr m, uint32_t timestamp) {
  if (state == kPublishing) stream_time = NowSeconds() - start_time;
  m->stream_id = stream_id;
  m->timestamp = timestamp;
  core->engine().Enqueue(channel.get(), std::move(m));
}

// Returns the stream to idle and tells the server only if it was playing or publishing. A second
// call therefore queues nothing, which lets Close and the destructor both run it.
void NetStreamState::CloseState() {
  if (state == kPlaying || state == kPublishing) {
    AmfBuffer b;
    b.InitWrite();
    b.WriteStringValue("closeStream");
    b.WriteNumberValue(0);
    b.WriteNullValue();
    auto m = MakeMessage(kMsgCommand, b.bytes(), b.size(), SystemMs31(), stream_id);
    core->engine().Enqueue(channel.get(), std::move(m));
  }
  paused = false;
  stream_time = 0;
  state = kIdle;
}

// Starts publishing with a ready-made command. A stream that is playing is not switched over: it
// is closed and the request fails, as it also does with a null message. A stream already
// publishing just sends the new command and restarts its clock.
bool NetStreamState::PublishStart(MessagePtr m) {
  if (!m || state == kPlaying) {
    CloseState();
    return false;
  }
  state = kPublishing;
  paused = false;
  // Set before Send, which computes stream_time from it as soon as the state is kPublishing.
  start_time = NowSeconds();
  stream_time = 0;
  Send(std::move(m), 0);
  return true;
}

// The counterpart of PublishStart: here publishing is the state that blocks the request and gets
// closed.
bool NetStreamState::PlayStart(MessagePtr m) {
  if (!m || state == kPublishing) {
    CloseState();
    return false;
  }
  stream_time = 0;
  state = kPlaying;
  paused = false;
  Send(std::move(m), 0);
  return true;
}

// ---------------------------------------------------------------- NetStream

NetStream::NetStream(NetConnection* connection, INetStreamSink* sink)
    : connection_(connection), sink_(sink), anchor_(std::make_shared<Anchor>()) {
  // The anchor and state_ must be ready before the call below, because the receive thread may use
  // both when the answer comes.
  anchor_->stream = this;
  state_ = std::make_unique<NetStreamState>(connection->core());
  auto* handler = new CreateStreamHandler(anchor_);
  create_transaction_ = connection->CallWithId("createStream", nullptr, 0, handler);
  // A result of 0 means the call was not registered, so the handler still belongs to this
  // constructor.
  if (!create_transaction_) delete handler;
}

NetStream::~NetStream() {
  {
    // The receive thread may be applying a createStream answer, which takes the held message.
    std::lock_guard<std::recursive_mutex> g(lock_);
    held_.reset();
  }
  Close();
  {
    // A late createStream answer must not reach a deleted stream.
    std::lock_guard<std::recursive_mutex> g(anchor_->m);
    anchor_->stream = nullptr;
  }
  // Takes the handler back if no answer has claimed it. Otherwise CancelCall returns null, the
  // delete does nothing, and the handler deletes itself.
  if (create_transaction_) delete connection_->CancelCall(create_transaction_);
  uint32_t id;
  std::unique_ptr<NetStreamState> state;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    id = state_->stream_id;
    state = std::move(state_);
  }
  // Destroyed before deleteStream is built, because this moves a waiting closeStream to the
  // command channel. Both then use the same channel, with closeStream queued first.
  state.reset();
  AmfBuffer b;
  b.InitWrite();
  b.WriteStringValue("deleteStream");
  b.WriteNumberValue(0);
  b.WriteNullValue();
  b.WriteNumberValue(int32_t(id));
  connection_->core()->Send(MakeMessage(kMsgCommand, b.bytes(), b.size(), SystemMs31(), 0));
}

// Types other than audio and video follow the data flag. OnStreamMessage uses this to filter what
// reaches the sink.
bool NetStream::receives(uint8_t type) const {
  if (type == kMsgAudio) return recv_audio_;
  if (type == kMsgVideo) return recv_video_;
  return recv_data_;
}

void NetStream::ApplyCreateResult(const uint8_t* bytes, uint32_t length) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  AmfBuffer b;
  b.InitRead(bytes, length);
  int32_t id = -1;
  // A missing, zero or negative id is ignored. The stream then stays without an id and later
  // requests are still held.
  if (!b.ReadNumberValue(id) || b.overrun() || id <= 0) return;
  if (stream_id_ > 0) return;  // the id never changes once set
  stream_id_ = id;
  std::lock_guard<std::mutex> s(state_->lock);
  state_->stream_id = uint32_t(id);
  connection_->IndexStream(uint32_t(id), this);
  // Sends the request that was waiting for the id. It has to follow the id assignment above, since
  // Send stamps the message with state_->stream_id.
  if (held_) {
    MessagePtr m = std::move(held_);
    if (held_publish_)
      state_->PublishStart(std::move(m));
    else
      state_->PlayStart(std::move(m));
  }
}

double NetStream::GetBufferLength(uint32_t* bytes) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!state_) return 0;
  std::lock_guard<std::mutex> s(state_->lock);
  return state_->channel->BufferLength(bytes);
}

uint32_t NetStream::GetDroppedFrames() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return state_ ? state_->channel->dropped() : 0;
}

void NetStream::DiscardQueued() { state_->channel->Clear(); }

uint32_t NetStream::GetQueueStatistic() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return state_ ? state_->channel->QueueStatistic() : 0;
}

void NetStream::SetFrameDropMode(int32_t mode, int32_t value) {
  if (state_) state_->channel->SetFrameDropMode(mode, value);
}

void NetStream::GetBandwidth(uint32_t* bytes_per_second) {
  // The rate belongs to the engine shared by the whole connection, so it is not the share of this
  // one stream.
  if (state_ && bytes_per_second) *bytes_per_second = connection_->core()->engine().SendRate();
}

bool NetStream::Close() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (state_) {
    std::lock_guard<std::mutex> s(state_->lock);
    if (state_->stream_id) state_->CloseState();
  }
  return true;
}

bool NetStream::Publish(const char* name, const char* type) {
  if (!name || !*name) return false;
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!state_) return false;
  MessagePtr m = BuildStreamCommand("publish", {AmfValue::String(name), AmfValue::String(type ? type : "")});
  std::lock_guard<std::mutex> s(state_->lock);
  if (state_->stream_id) return state_->PublishStart(std::move(m));
  // No id yet, so the command waits for ApplyCreateResult. There is one slot: a later Publish or
  // Play replaces it. The true returned below means accepted, not sent.
  held_ = std::move(m);
  held_publish_ = true;
  return true;
}

bool NetStream::Unpublish() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!state_) return false;
  std::lock_guard<std::mutex> s(state_->lock);
  if (state_->stream_id) return state_->PublishStart(BuildStreamCommand("publish", {AmfValue::Boolean(false)}));
  held_publish_ = false;
  return false;
}

bool NetStream::Play(const char* name, double start, double length, bool flag_a, bool flag_b) {
  if (!name || !*name) return false;
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!state_) return false;
  // Two bits in one number: flag_a adds 1 and flag_b adds 2, so both together send 3.
  const double flags = (flag_a ? 1 : 0) + (flag_b ? 2 : 0);
  MessagePtr m = BuildStreamCommand(
      "play", {AmfValue::String(name), AmfValue::Number(start), AmfValue::Number(length), AmfValue::Number(flags)});
  std::lock_guard<std::mutex> s(state_->lock);
  if (state_->stream_id) return state_->PlayStart(std::move(m));
  held_ = std::move(m);
  held_publish_ = false;
  return true;
}

bool NetStream::Seek(double position) {
  if (!state_) return false;
  std::lock_guard<std::mutex> s(state_->lock);
  // Seeking is refused unless a play command has gone out; one that is still held does not count,
  // because the state is idle until then.
  if (state_->state != NetStreamState::kPlaying) return false;
  state_->Send(BuildStreamCommand("seek", {AmfValue::Number(position)}), 0);
  return true;
}

bool NetStream::Pause(bool flag) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!state_) return false;
  std::lock_guard<std::mutex> s(state_->lock);
  if (state_->state == NetStreamState::kPublishing) return false;
  state_->paused = flag;
  state_->Send(BuildStreamCommand("pause", {AmfValue::Boolean(flag), AmfValue::Number(state_->stream_time)}), 0);
  return true;
}

void NetStream::ReceiveMedia(uint8_t type, bool flag) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  const char* cmd = nullptr;
  if (type == kMsgAudio) {
    recv_audio_ = flag;
    cmd = "receiveAudio";
  } else if (type == kMsgVideo) {
    recv_video_ = flag;
    cmd = "receiveVideo";
  } else if (type == kMsgData) {
    // Data has no command to the server. The flag works locally, through receives().
    recv_data_ = flag;
    return;
  } else {
    return;
  }
  if (!state_) return;
  std::lock_guard<std::mutex> s(state_->lock);
  // While publishing nothing is sent, but the flag set above still filters incoming messages.
  if (state_->state != NetStreamState::kPublishing) state_->Send(BuildStreamCommand(cmd, {AmfValue::Boolean(flag)}), 0);
}

void NetStream::SetBufferTime(double seconds) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!state_) return;
  std::lock_guard<std::mutex> s(state_->lock);
  // An idle stream ignores the request and does not remember it, so the buffer time has to be set
  // after Publish or Play has taken effect.
  if (state_->state == NetStreamState::kIdle) return;
  const uint32_t ms = uint32_t(uint64_t(AmfToInt64(seconds * 1000.0)) & 0xFFFFFFFFu);
  // An unchanged value sends nothing, so repeated calls cost no traffic.
  if (ms == state_->buffer_time) return;
  state_->buffer_time = ms;
  const uint32_t id = state_->stream_id;
  // A two-byte event type, then the stream id and the milliseconds, each as four bytes with the
  // highest first. For 2.5 seconds ms is 2500, sent as 00 00 09 C4.
  const uint8_t ev[10] = {0,
                          3,
                          uint8_t(id >> 24),
                          uint8_t(id >> 16),
                          uint8_t(id >> 8),
                          uint8_t(id),
                          uint8_t(ms >> 24),
                          uint8_t(ms >> 16),
                          uint8_t(ms >> 8),
                          uint8_t(ms)};
  RtmpEngine& e = state_->core->engine();
  // This goes straight to the chunk layer and not through Enqueue, hence the explicit Wake after
  // it.
  e.chunks().QueueUserControl(MakeMessage(kMsgUserControl, ev, sizeof ev));
  e.Wake();
}

double NetStream::GetBufferTime() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!state_) return 0;
  std::lock_guard<std::mutex> s(state_->lock);
  return state_->buffer_time * 0.001;
}

double NetStream::GetTime() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!state_) return 0;
  std::lock_guard<std::mutex> s(state_->lock);
  return state_->stream_time;
}

bool NetStream::SendDataMessage(const char* handler, const uint8_t* args, uint32_t length) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!state_ || !handler) return false;
  AmfCommand c;
  c.SetName(handler);
  // The arguments are taken as already encoded bytes and are not checked here.
  c.SetRawArguments(args, length);
  MessagePtr m = c.BuildData();
  std::lock_guard<std::mutex> s(state_->lock);
  state_->Send(std::move(m), 0);
  return true;
}

bool NetStream::SendMessage(double timestamp_ms, uint8_t type, const uint8_t* bytes, uint32_t length) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!state_) return false;
  std::lock_guard<std::mutex> s(state_->lock);
  // Outside publishing the message is dropped and still reported as true; false is kept for a
  // stream without state or media on a lost connection.
  if (state_->state != NetStreamState::kPublishing) return true;
  const bool media = type == kMsgAudio || type == kMsgVideo;
  // A connection that is gone queues no media (its queue would only grow until the stream is
  // deleted): the frame is lost, and counted with the stream's drops.
  if (media && !state_->core->connected()) {
    state_->channel->CountLost(type, bytes, length);
    return false;
  }
  // Audio and video take their messages from the engine's pool; other types get an ordinary
  // message.
  MessagePtr m = media ? state_->core->engine().pool().Take(type, bytes, length) : MakeMessage(type, bytes, length);
  // The time stamp wraps at 32 bits: 4294967301 ms goes out as 5.
  state_->Send(std::move(m), TimestampFrom(timestamp_ms));
  return true;
}

// ---------------------------------------------------------------- NetConnection

INetConnection* CreateNetConnection(INetConnection** out, INetConnectionSink* sink) {
  INetConnection* c = nullptr;
  // A null sink gives no connection, since callbacks use the sink unchecked. Both the return value
  // and *out are then null.
  if (sink) c = new (std::nothrow) NetConnection(sink);
  if (out) *out = c;
  return c;
}

void DestroyNetConnection(INetConnection* connection) {
  if (!connection) return;
  // Closing first lets the streams of a live connection queue their closing commands while the
  // engine still runs; the destructor stops the engine before it deletes them.
  connection->Close();
  delete connection;
}

NetConnection::NetConnection(INetConnectionSink* sink, const EngineOptions& options)
    : sink_(sink), core_(std::make_unique<NetConnectionCore>(this, options)) {}

NetConnection::~NetConnection() {
  // Stop the threads first, so nothing calls back into a connection being dismantled.
  core_->Close(true);
  std::set<NetStream*> streams;
  std::set<SharedObject*> objects;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    streams.swap(streams_);
    objects.swap(shared_objects_);
    stream_index_.clear();
  }
  // Streams and shared objects go before core_, because a stream's destructor still sends through
  // it.
  for (auto* s : streams) delete s;
  for (auto* o : objects) delete o;
  core_.reset();
}

// Sends a call and returns a nonzero number if it was queued. On 0 the handler remains the
// caller's; otherwise it is kept in pending_ until an answer or CancelCall takes it out.
uint32_t NetConnection::CallWithId(const char* method, const uint8_t* args, uint32_t length, IResultHandler* handler) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!core_->connected() || !method) return 0;
  uint32_t id = 0;
  if (handler) {
    std::lock_guard<std::mutex> c(counter_lock_);
    // Calls without a handler go out with transaction 0. Handler numbers must never be 1:
    // HandleCommand would take the answer for the one to connect.
    id = ++counter_;
  }
  AmfCommand c;
  c.SetName(method);
  c.SetTransaction(double(id));
  c.SetRawArguments(args, length);
  // Registered before sending, so that a quick answer finds its handler.
  if (handler) pending_[id] = handler;
  core_->Send(c.BuildCommand());
  return handler ? id : 1;  // nonzero: sent
}

bool NetConnection::Call(const char* method, const uint8_t* args, uint32_t length, IResultHandler* handler) {
  return CallWithId(method, args, length, handler) != 0;
}

// Hands the handler over to the caller, or gives null if it is already gone. Lookup and removal
// happen under one lock, so an answer and a deleted stream cannot both obtain it.
IResultHandler* NetConnection::CancelCall(uint32_t transaction) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto it = pending_.find(transaction);
  if (it == pending_.end()) return nullptr;
  IResultHandler* h = it->second;
  pending_.erase(it);
  return h;
}

void NetConnection::IndexStream(uint32_t id, NetStream* stream) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // A stream that has already left the set is not indexed; otherwise the index would keep a
  // pointer to a stream being deleted.
  if (streams_.count(stream)) stream_index_[id] = stream;
}

bool NetConnection::Close() {
  std::set<NetStream*> streams;
  std::set<SharedObject*> objects;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Only a live connection gives up its streams here, and pointers the caller still holds to
    // them become invalid. Without a connection they stay registered and usable until deleted or
    // until the destructor runs.
    if (core_->connected()) {
      streams.swap(streams_);
      objects.swap(shared_objects_);
      stream_index_.clear();
    }
  }
  // Deleted without the object lock for the reason given in DeleteStream, and before the engine
  // stops, so their closing commands can still be queued.
  for (auto* s : streams) delete s;
  for (auto* o : objects) delete o;
  // Waiting for the threads happens without the object lock: the receive thread may
  // need it to deliver a message that arrives meanwhile.
  core_->Close(true);
  return true;
}

bool NetConnection::Connect(const char* url, const uint8_t* args, uint32_t length) {
  if (!url) return false;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // An existing connection is kept and reported as success, even if the new URL differs.
    if (core_->connected()) return true;
  }
  // A previous attempt's threads end first (without the lock, see Close).
  core_->Close(true);
  std::lock_guard<std::recursive_mutex> g(lock_);
  // The scheme picks the transport: rtmpt: is tunnelled, rtmps: uses the secure tunnel, and
  // everything else goes over plain TCP.
  TransportKind kind = TransportKind::kTcp;
  if (StartsWithNoCase(url, "rtmpt:"))
    kind = TransportKind::kTunnel;
  else if (StartsWithNoCase(url, "rtmps:"))
    kind = TransportKind::kSecureTunnel;
  ClientUrl u(url);
  std::string app = u.path();
  if (!app.empty() && app[0] == '/') app.erase(0, 1);
  url_ = url;
  // Start empties the command queue, so connect has to be queued after it or it would be thrown
  // away.
  core_->Start(url, u.host(), u.port(), kind);

  AmfCommand c;
  c.SetName("connect");
  // HandleCommand recognises the answer by this number. The command is sent through core_ directly
  // because CallWithId refuses to send before the connection is up.
  c.SetTransaction(1.0);
  c.AddProperty("app", AmfValue::String(app));
  c.AddProperty("tcUrl", AmfValue::String(url));
  c.AddProperty("brzUrl", AmfValue::String(url));
  c.AddProperty("type", AmfValue::String("nonprivate"));
  // SetProperty takes lock_ again while it is held here, which works because the mutex is
  // recursive.
  if (properties_.empty()) SetProperty("zektVer", "");
  for (const auto& p : properties_) c.AddProperty(p.first, AmfValue::String(p.second));
  if (audio_codecs_ > 0) c.AddProperty("audioCodecs", AmfValue::Number(audio_codecs_));
  if (video_codecs_ > 0) c.AddProperty("videoCodecs", AmfValue::Number(video_codecs_));
  c.SetRawArguments(args, length);
  // The true below says that the attempt was started; its outcome arrives later through OnStatus.
  core_->Send(c.BuildCommand());
  return true;
}

bool NetConnection::SetProperty(const char* name, const char* value) {
  if (!name || !value) return false;
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::string v = value;
  // This name is matched without regard to case, unlike the exact comparison in the loop below. An
  // empty value gets the default first, then the suffix is added in either case.
  if (IEquals(name, "zektVer")) {
    if (v.empty()) v = "PLMc/0.9";
    v += " (compatible; PLMc/0.9)";
  }
  for (auto& p : properties_) {
    if (p.first == name) {
      p.second = v;
      return true;
    }
  }
  // New names go to the front, so Connect sends the latest addition first. Setting a name again
  // changes its value but not its place.
  properties_.insert(properties_.begin(), {name, v});
  return true;
}

bool NetConnection::GetUrl(char* buffer, uint32_t* size) {
  if (!size) return false;
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!core_->connected()) {
    *size = 0;
    return false;
  }
  const uint32_t need = uint32_t(url_.size() + 1);
  // A null or short buffer only reports the size, so a caller can ask first and then call again
  // with enough room. Without a connection the size is 0.
  if (!buffer || *size < need) {
    *size = need;
    return false;
  }
  std::memcpy(buffer, url_.c_str(), need);
  return true;
}

INetStream* NetConnection::CreateStream(INetStreamSink* sink) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // The lock is held from construction to insertion. A quick createStream answer needs it to find
  // its handler, so it waits until the stream is in streams_; otherwise IndexStream would skip the
  // stream and its messages would be lost.
  auto* s = new NetStream(this, sink);
  streams_.insert(s);
  return s;
}

bool NetConnection::DeleteStream(INetStream* stream) {
  NetStream* s = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Compared as interface pointers, so a pointer that is no longer registered is
    // refused without being dereferenced.
    for (NetStream* x : streams_)
      if (static_cast<INetStream*>(x) == stream) s = x;
    if (!s) return false;
    streams_.erase(s);
    // The whole index is searched by pointer, so no entry can lead to the deleted stream. erase
    // returns the next position, which is why only the other branch advances.
    for (auto i = stream_index_.begin(); i != stream_index_.end();) {
      if (i->second == s)
        i = stream_index_.erase(i);
      else
        ++i;
    }
  }
  // Deleted outside the object lock: the stream's destructor waits for a createStream
  // answer in progress, which itself needs the object lock.
  delete s;
  return true;
}

bool NetConnection::Reserved(uint32_t, uint32_t, uint32_t) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return false;
}

void NetConnection::OnStatus(const char* code, const char* level, const char* description, const char* details) {
  if (code && std::strcmp(code, "NetConnection.Connect.Closed") == 0) DiscardQueued();
  sink_->OnStatus(code, level, description, details);
}

void NetConnection::DiscardQueued() {
  // Before the close is reported, so that whoever reads the drops on hearing it finds them.
  // A stream in the set is deleted only after it left the set under this lock; its channel
  // has a lock of its own.
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (NetStream* s : streams_) s->DiscardQueued();
}

void NetConnection::OnStreamMessage(uint32_t stream_id, uint32_t timestamp, uint8_t type, const uint8_t* bytes,
                                    uint32_t length) {
  INetStreamSink* sink = nullptr;
  bool wanted = false;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = stream_index_.find(stream_id);
    // Messages for an unknown stream, or for one without a sink, are dropped.
    if (it == stream_index_.end() || !it->second->sink()) return;
    sink = it->second->sink();
    wanted = it->second->receives(type);
  }
  // The sink is called without the object lock: its owner may hold its own lock while
  // deleting the stream through this connection.
  if (type == kMsgAudio || type == kMsgVideo) {
    if (wanted) sink->OnMedia(timestamp, type, bytes, length);
    return;
  }
  // Types other than audio, video, data and command reach the sink whatever the receive flags say.
  if (type != kMsgData && type != kMsgCommand) {
    sink->OnMedia(timestamp, type, bytes, length);
    return;
  }
  if (!wanted) return;
  AmfBuffer b;
  b.InitRead(bytes, length);
  std::string name;
  if (!b.ReadStringValue(name) || b.overrun()) return;
  if (IEquals(name, "onStatus") || IEquals(name, "_error")) {
    AmfStatusTexts t;
    if (type == kMsgCommand) {
      // In a command the name is followed by the transaction number and one more value, both
      // skipped to reach the status object.
      b.SkipValue();
      b.SkipValue();
      t = ReadStatus(b);
    } else {
      // A data message has no such values, so the object follows the name directly or after one
      // null. Only its code is read, into slot 0.
      uint8_t marker = b.ReadByte();
      if (marker == kAmfNull) marker = b.ReadByte();
      static const char* const kCode[] = {"code"};
      int slot[] = {0};
      if (marker == kAmfObject && !b.overrun()) AmfReadPositional(b, kCode, 1, t, slot);
    }
    sink->OnStatus(t.get(0), t.get(1), t.get(2), nullptr);
    return;
  }
  sink->OnData(name.c_str(), b.current(), uint32_t(b.remaining()));
}

void NetConnection::OnCallResult(uint32_t transaction, const uint8_t* bytes, uint32_t length) {
  // The handler leaves pending_ before it runs, so it is called at most once, without the lock,
  // and is free to delete itself or make new calls.
  IResultHandler* h = CancelCall(transaction);
  if (h) h->OnResult(bytes, length);
}

void NetConnection::OnCallError(uint32_t transaction, const uint8_t* bytes, uint32_t length) {
  IResultHandler* h = CancelCall(transaction);
  if (!h) return;
  AmfBuffer b;
  b.InitRead(bytes, length);
  AmfStatusTexts t;
  static const char* const kNames[] = {"level", "code", "description"};
  int slots[] = {1, 0, 2};
  // If the answer does not begin with an object, OnError is still called, with the texts as
  // constructed; a waiting handler is not left without an answer.
  if (b.ReadByte() == kAmfObject && !b.overrun()) AmfReadPositional(b, kNames, 3, t, slots);
  h->OnError(t.get(0), t.get(1), t.get(2));
}

void NetConnection::OnServerCall(const char* name, uint32_t transaction, const uint8_t* bytes, uint32_t length) {
  CallReply reply;
  // Transaction 0 means the server expects no reply, so the sink gets a null pointer and must test
  // for it.
  sink_->OnCall(name, bytes, length, transaction ? &reply : nullptr);
  if (!transaction) return;
  AmfCommand c;
  c.SetTransaction(double(transaction));
  // A sink that sets neither a result nor an error ends in the other branch, so the server gets an
  // error with empty texts and not silence.
  if (reply.has_result) {
    c.SetResultName();
    c.SetRawArguments(reply.result.data(), uint32_t(reply.result.size()));
    // An empty vector may return a null data pointer, so an empty result is set again with a
    // non-null pointer and length 0.
    if (reply.result.empty()) c.SetRawArguments(reinterpret_cast<const uint8_t*>(""), 0);
  } else {
    c.SetErrorName();
    c.AddStatusProperty("level", AmfValue::String(reply.texts[0]));
    c.AddStatusProperty("code", AmfValue::String(reply.texts[1]));
    // An empty description is left out, while level, code and details are sent even when empty.
    if (!reply.texts[2].empty()) c.AddStatusProperty("description", AmfValue::String(reply.texts[2]));
    c.AddStatusProperty("details", AmfValue::String(reply.texts[3]));
  }
  core_->Send(c.BuildCommand());
}

}  // namespace vtl::rtmp
