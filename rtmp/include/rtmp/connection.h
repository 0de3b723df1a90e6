// The connection object behind INetConnection, its protocol core, and net streams.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rtmp/amf.h"
#include "rtmp/engine.h"
#include "rtmp/net.h"

namespace vtl::rtmp {

// Ties an application's RTMP connection and its net streams to the transport engine. Calls come
// down through NetConnection and NetStream, become messages and go into send queues of the engine:
// one command queue in NetConnectionCore, plus a queue held by a stream's state. What arrives
// comes back up through INetConnectionListener, which NetConnection implements, and is matched to
// a stream by stream id or to a result handler by transaction number. Application threads and the
// receive thread meet in these objects, hence the locks and atomics.
class SharedObjectRecord;
class SharedObject;

// What the protocol core and the engine report to the owning connection.
class INetConnectionListener {
 public:
  virtual ~INetConnectionListener() = default;
  virtual void OnStreamMessage(uint32_t stream_id, uint32_t timestamp, uint8_t type, const uint8_t* bytes,
                               uint32_t length) = 0;
  virtual void OnSharedObjectMessage(uint32_t timestamp, uint8_t type, const uint8_t* bytes, uint32_t length) = 0;
  // The code comes before the level here, while ReadStatus reads the level first and
  // ICallReply::SetError takes it first. These are plain const char pointers, so a swap compiles
  // silently.
  virtual void OnStatus(const char* code, const char* level, const char* description, const char* details) = 0;
  virtual void OnServerCall(const char* name, uint32_t transaction, const uint8_t* bytes, uint32_t length) = 0;
  virtual void OnCallResult(uint32_t transaction, const uint8_t* bytes, uint32_t length) = 0;
  virtual void OnCallError(uint32_t transaction, const uint8_t* bytes, uint32_t length) = 0;
  virtual void OnUserControl(uint32_t data, uint16_t event_type) = 0;
};

// Reads a status object (a marker, null skipped, then an object read positionally for
// "level", "code", "description", "description").
AmfStatusTexts ReadStatus(AmfBuffer& b);

// Owns the engine and the command queue, and reports to a listener it does not own, which must
// stay valid while reports can still arrive.
class NetConnectionCore {
 public:
  NetConnectionCore(INetConnectionListener* listener, const EngineOptions& options);
  ~NetConnectionCore();

  void Start(const std::string& url, const std::string& host, int port, TransportKind kind);
  // Clears the connected flag and stops the engine; waits for the send thread and, with
  // wait_receive, the receive thread too.
  void Close(bool wait_receive);
  bool connected() const { return connected_.load(); }
  void set_connected(bool c) { connected_ = c; }
  bool answered() const { return answered_.load(); }
  void HandleCommand(const RtmpMessage& m);
  // Ownership of the message passes to the engine. Enqueue returns nothing, so the caller does not
  // learn here whether the message was queued.
  void Send(MessagePtr m) { engine_->Enqueue(command_.get(), std::move(m)); }

  RtmpEngine& engine() { return *engine_; }
  MessageQueue& command_channel() { return *command_; }
  INetConnectionListener* listener() { return listener_; }
  const std::string& url() const { return url_; }

 private:
  INetConnectionListener* listener_;
  std::string url_;
  std::unique_ptr<RtmpEngine> engine_;
  // Declared after engine_ so that it is destroyed first: a MessageQueue keeps a raw pointer to
  // the chunk layer, which lives inside the engine.
  std::unique_ptr<MessageQueue> command_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> answered_{false};
};

class NetConnection;

class NetStreamState {
 public:
  enum State : uint16_t { kIdle = 0, kPlaying = 1, kPublishing = 2 };
  NetStreamState(NetConnectionCore* core);
  ~NetStreamState();

  void Send(MessagePtr m, uint32_t timestamp);  // stamps and queues
  void CloseState();
  bool PublishStart(MessagePtr m);
  bool PlayStart(MessagePtr m);

  // Not recursive, unlike NetStream::lock_: a thread that already holds it must not lock it again.
  std::mutex lock;
  State state = kIdle;
  uint32_t stream_id = 0;
  NetConnectionCore* core;
  // Holds a raw chunk layer pointer as the command queue does, so the stream's state has to be
  // gone before the core and its engine are.
  std::unique_ptr<MessageQueue> channel;
  double stream_time = 0;
  double start_time = 0;
  bool paused = false;
  uint32_t buffer_time = 0;
};

class NetStream : public INetStream {
 public:
  NetStream(NetConnection* connection, INetStreamSink* sink);
  ~NetStream() override;

  double GetBufferLength(uint32_t* bytes) override;
  uint32_t GetDroppedFrames() override;
  uint32_t GetQueueStatistic() override;
  void SetFrameDropMode(int32_t mode, int32_t value) override;
  void GetBandwidth(uint32_t* bytes_per_second) override;
  bool Close() override;
  bool Publish(const char* name, const char* type) override;
  bool Unpublish() override;
  bool Play(const char* name, double start, double length, bool flag_a, bool flag_b) override;
  bool Seek(double position) override;
  bool Pause(bool flag) override;
  void ReceiveMedia(uint8_t type, bool flag) override;
  void SetBufferTime(double seconds) override;
  double GetBufferTime() override;
  double GetTime() override;
  bool SendDataMessage(const char* handler, const uint8_t* args, uint32_t length) override;
  // The time comes in as a double, but a message carries 32 bits. C++ leaves converting a double
  // outside that range undefined, so a value such as -1 or 4294967296 has to be brought into range
  // before the cast.
  bool SendMessage(double timestamp_ms, uint8_t type, const uint8_t* bytes, uint32_t length) override;

  // The createStream answer (receive thread).
  void ApplyCreateResult(const uint8_t* bytes, uint32_t length);
  // The connection is gone: what the stream's channel holds will never be sent, and its
  // video frames count as dropped.
  void DiscardQueued();
  INetStreamSink* sink() const { return sink_; }
  int32_t stream_id() const { return stream_id_.load(); }
  bool receives(uint8_t type) const;

  // Held by shared_ptr, so it can outlive the stream in the hands of whoever copied it. A holder
  // locks m and tests stream for null before using it; a bare NetStream pointer could not tell
  // that the stream is gone. The mutex is recursive so that the thread holding it can come back
  // in.
  struct Anchor {
    std::recursive_mutex m;
    NetStream* stream = nullptr;
  };

 private:
  void SendCommand(const char* name, std::vector<AmfValue> args, bool via_publish_start, bool via_play_start);

  NetConnection* connection_;
  INetStreamSink* sink_;
  // Starts at -1, while NetStreamState::stream_id starts at 0, so the two must not be compared for
  // "no id yet". Atomic because stream_id() reads it without a lock.
  std::atomic<int32_t> stream_id_{-1};
  std::unique_ptr<NetStreamState> state_;
  // Room for one message: assigning another frees the one held before.
  MessagePtr held_;
  bool held_publish_ = false;
  std::recursive_mutex lock_;
  std::atomic<bool> recv_audio_{true}, recv_video_{true}, recv_data_{true};
  std::shared_ptr<Anchor> anchor_;
  // Starts at 0, whereas NetConnection::counter_ starts at 1.
  uint32_t create_transaction_ = 0;
};

class NetConnection : public INetConnection, public INetConnectionListener {
 public:
  NetConnection(INetConnectionSink* sink, const EngineOptions& options = EngineOptions());
  ~NetConnection() override;

  // INetConnection
  bool Call(const char* method, const uint8_t* args, uint32_t length, IResultHandler* handler) override;
  bool Close() override;
  bool Connect(const char* url, const uint8_t* args, uint32_t length) override;
  bool SetProperty(const char* name, const char* value) override;
  bool GetUrl(char* buffer, uint32_t* size) override;
  void SetAudioCodecs(int32_t value) override { audio_codecs_ = value; }
  void SetVideoCodecs(int32_t value) override { video_codecs_ = value; }
  // Reads core_ without a null test, so the core must exist whenever this can be called. The
  // answer is a snapshot and may be outdated as soon as it returns.
  bool IsConnected() override { return core_->connected(); }
  INetStream* CreateStream(INetStreamSink* sink) override;
  bool DeleteStream(INetStream* stream) override;
  ISharedObject* CreateSharedObject(const char* name, int32_t persistence, ISharedObjectSink* sink) override;
  void DeleteSharedObject(ISharedObject* object) override;
  bool Reserved(uint32_t, uint32_t, uint32_t) override;

  // INetConnectionListener
  void OnStreamMessage(uint32_t stream_id, uint32_t timestamp, uint8_t type, const uint8_t* bytes,
                       uint32_t length) override;
  void OnSharedObjectMessage(uint32_t timestamp, uint8_t type, const uint8_t* bytes, uint32_t length) override;
  void OnStatus(const char* code, const char* level, const char* description, const char* details) override;
  void OnServerCall(const char* name, uint32_t transaction, const uint8_t* bytes, uint32_t length) override;
  void OnCallResult(uint32_t transaction, const uint8_t* bytes, uint32_t length) override;
  void OnCallError(uint32_t transaction, const uint8_t* bytes, uint32_t length) override;
  void OnUserControl(uint32_t, uint16_t) override {}

  // For streams and shared objects.
  NetConnectionCore* core() { return core_.get(); }
  // Differs from Call in returning the transaction number, which the caller can keep and pass to
  // CancelCall to take its handler back before an answer comes.
  uint32_t CallWithId(const char* method, const uint8_t* args, uint32_t length, IResultHandler* handler);
  // Removes a pending call; returns its handler (or null when already answered).
  IResultHandler* CancelCall(uint32_t transaction);
  void IndexStream(uint32_t id, NetStream* stream);
  std::recursive_mutex& lock() { return lock_; }
  const std::vector<std::pair<std::string, std::string>>& properties() const { return properties_; }

 private:
  friend class SharedObject;
  // The connection closed: the streams' queued messages are discarded (see NetStream).
  void DiscardQueued();

  // Recursive, and handed out by lock(), so streams and shared objects can hold it while calling
  // methods here that lock it again.
  std::recursive_mutex lock_;
  std::mutex counter_lock_;
  uint32_t counter_ = 1;
  std::string url_;
  std::set<NetStream*> streams_;
  // Keyed by stream id for incoming messages. A stream has no id until its createStream answer
  // arrives, so it can be in streams_ without being here.
  std::map<uint32_t, NetStream*> stream_index_;
  std::set<SharedObject*> shared_objects_;
  // Held through unique_ptr, so a record keeps its address when the vector grows.
  std::vector<std::unique_ptr<SharedObjectRecord>> records_;
  // Keyed by transaction number; the handlers are not owned. Removing the entry settles who gets
  // the handler: after an answer has taken it, CancelCall returns null.
  std::map<uint32_t, IResultHandler*> pending_;
  std::atomic<int32_t> audio_codecs_{0}, video_codecs_{0};
  std::vector<std::pair<std::string, std::string>> properties_;  // newest first
  INetConnectionSink* sink_;
  // Declared last, so it is destroyed before the locks and maps above, which callbacks from its
  // threads would use.
  std::unique_ptr<NetConnectionCore> core_;
};

}  // namespace vtl::rtmp
