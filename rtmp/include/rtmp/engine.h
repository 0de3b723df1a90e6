// The transport side of one connection: opening TCP or the HTTP tunnel, the
// connect-and-send and receive threads, pacing against the peer bandwidth, the send
// channels with their congestion control, and orderly stopping.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtmp/chunk_layer.h"
#include "rtmp/clock.h"
#include "rtmp/message.h"
#include "rtmp/tcp_socket.h"

namespace vtl::rtmp {

class NetConnectionCore;
class RtmptClient;

enum class TransportKind { kTcp, kTunnel, kSecureTunnel };

// Knobs that tests turn; the defaults are the product's behaviour.
struct EngineOptions {
  int tcp_port = 1935;                   // port of a plain rtmp URL without one
  int fallback_ports[2] = {443, 80};     // then these over TCP
  int tunnel_port = 80;                  // then the tunnel on this port
  int tunnel_default_port = 80;          // rtmpt URL without port
  int secure_tunnel_default_port = 443;  // rtmps URL without port
  int connect_timeout_ms = 10000;        // transport open, handshake and "connect" answer
  // A peer that takes none of our bytes for this long is gone: the connection closes rather
  // than the send thread waiting for ever while the receive side keeps queuing answers.
  int send_timeout_ms = 30000;
  RtmpClock* clock = nullptr;  // pacing and flow control; null: the system clock
};

// Auto-reset event.
class ClientEvent {
 public:
  void Set();
  // Waits at most ms (negative: without limit); true when signalled.
  bool Wait(int ms);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

// The client's lock and its scoped guard.
using ClientLock = std::mutex;
using ClientLockGuard = std::lock_guard<ClientLock>;

// One thread of a connection: runs its routine once. The running flag is cleared when the
// routine returns; Stop asks the routine to end (it polls StopRequested or is woken by its
// owner) and waits for the flag.
class ClientThread {
 public:
  ClientThread() = default;
  ~ClientThread();
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;

  // Marks running and starts the routine on a new thread; false when the previous run's
  // thread has not been joined.
  bool Start(std::function<void()> routine);
  // Sets the stop request, then polls every 20 ms until the routine has returned or the
  // time-out (ms) is over; true when it returned.
  bool Stop(int timeout_ms);
  bool Running() const;
  bool StopRequested() const;
  // Waits for the thread's end; never waits for the calling thread itself.
  void Join();
  bool Joinable() const { return thread_.joinable(); }

 private:
  mutable ClientLock lock_;
  bool running_ = false;
  bool stop_request_ = false;
  std::thread thread_;
};

// Budget of one send pass: P x elapsed / 1000 bytes, floored by the carry allowance K, which
// becomes P / 20 whenever more than 50 ms passed. Every flush takes its byte count off both K
// and the pass's budget, so bytes sent beyond what the time earned are owed by the next passes.
// All arithmetic is signed 64-bit, so neither a large bandwidth times a long gap overflows nor
// a negative carry (compared as unsigned, it would be huge) turns pacing off.
struct Pacer {
  int64_t carry = 0;
  uint32_t last_flush = 0;
  int64_t Budget(uint32_t now, uint32_t peer_bandwidth) {
    const uint32_t e = ElapsedMs(now, last_flush);
    int64_t b = int64_t(peer_bandwidth) * int64_t(e) / 1000;
    if (e > 50) carry = int64_t(peer_bandwidth) / 20;
    if (b <= carry) b = carry;
    return b;
  }
  void OnFlush(uint32_t now, int64_t& budget, size_t count) {
    carry -= int64_t(count);
    budget -= int64_t(count);
    last_flush = now;
  }
};

// One send channel (the connection's command channel, or one per stream), registered
// with the chunk layer as a chunk stream. Video of a stream channel is subject to
// congestion control.
class MessageQueue : public IMessageSource {
 public:
  MessageQueue(RtmpChunkLayer* layer, bool stream_channel, uint32_t weight = 10);
  ~MessageQueue() override;

  uint32_t chunk_stream_id() const { return csid_; }
  // Applies congestion control and appends; false when the message was dropped.
  bool Push(MessagePtr m);
  MessagePtr Fetch() override;
  // Discards everything queued. The video frames among it are lost and count as dropped, like
  // those congestion control drops; returns how many.
  uint32_t Clear();
  // A video frame that never reached the queue (its connection was gone) counts as dropped.
  void CountLost(uint8_t type, const uint8_t* bytes, uint32_t length);
  size_t size() const;

  double BufferLength(uint32_t* bytes) const;
  uint32_t dropped() const;
  uint32_t QueueStatistic() const;
  void SetFrameDropMode(int32_t mode, int32_t value);
  int32_t frame_drop_mode() const;
  // Where the congestion control's debugger lines go: the process's logger unless replaced.
  void set_debug_log(std::function<void(const char*)> f) { log_ = std::move(f); }

  static bool IsKeyFrame(const RtmpMessage& m) { return m.length() >= 1 && (m.data()[0] & 0x10); }
  static bool IsAvcSequenceHeader(const RtmpMessage& m) { return IsAvcSequenceHeader(m.data(), m.length()); }
  static bool IsAvcSequenceHeader(const uint8_t* d, size_t n) { return n >= 2 && (d[0] & 0x0F) == 7 && d[1] == 0; }
  // A video frame, the unit drops are counted in: an AVC sequence header is none.
  static bool IsFrame(uint8_t type, const uint8_t* d, size_t n) {
    return type == kMsgVideo && !IsAvcSequenceHeader(d, n);
  }
  static bool IsFrame(const RtmpMessage& m) { return IsFrame(m.type, m.data(), m.length()); }

 private:
  struct Ring {
    std::vector<int64_t> v;
    std::vector<bool> valid;
    size_t idx = 0;
    explicit Ring(size_t n) : v(n, 0), valid(n, false) {}
    void Put(int64_t x) {
      v[idx] = x;
      valid[idx] = true;
      idx = (idx + 1) % v.size();
    }
    bool Mean(double* out) const {
      double s = 0;
      int n = 0;
      for (size_t i = 0; i < v.size(); ++i)
        if (valid[i]) {
          s += double(v[i]);
          ++n;
        }
      if (n) *out = s / n;
      return n > 0;
    }
  };
  bool Congestion(const RtmpMessage& m);  // false: drop m
  double QueuedSpan() const;
  int RemoveVideo(bool all, uint32_t cutoff);

  RtmpChunkLayer* layer_;
  uint32_t csid_ = 0;
  bool stream_channel_;
  mutable std::mutex lock_;
  std::deque<MessagePtr> list_;
  int32_t mode_ = 2;
  int32_t mode_value_ = 0;
  bool have_key_ = false;
  uint32_t last_key_ts_ = 0;
  Ring intervals_{4};
  Ring growth_{5};
  double prev_span_ = 0;
  bool drop_until_key_ = false;
  bool skip_trim_ = false;
  uint32_t dropped_ = 0;
  std::function<void(const char*)> log_;
};

// Audio and video messages handed back by the send thread once written, for the next
// media message of the same connection. Without it every tag's bytes are allocated and
// freed anew, and the allocator keeps returning and faulting in the same pages.
class MessagePool {
 public:
  MessagePtr Take(uint8_t type, const void* bytes, size_t n);
  void Give(MessagePtr m);
  size_t size() const;

 private:
  static constexpr size_t kMaxKept = 32;
  static constexpr size_t kMaxCapacity = size_t(4) << 20;
  mutable std::mutex lock_;
  std::vector<MessagePtr> free_;
};

class RtmpEngine {
 public:
  RtmpEngine(NetConnectionCore* core, const EngineOptions& options);
  ~RtmpEngine();
  RtmpEngine(const RtmpEngine&) = delete;
  RtmpEngine& operator=(const RtmpEngine&) = delete;

  // Starts the connect-and-send thread toward host and port (-1: the scheme's default).
  bool Start(const std::string& host, int port, TransportKind kind);
  // Stops; with wait_receive also waits for the receive thread. Never waits for the
  // calling thread itself.
  void Stop(bool wait_receive);
  bool RunningAndConnected() const;
  bool ThreadsEnded(bool with_receive) const;
  void Enqueue(MessageQueue* channel, MessagePtr m);
  uint32_t SendRate() const;
  void Wake() { wake_.Set(); }

  RtmpChunkLayer& chunks() { return chunks_; }
  MessagePool& pool() { return pool_; }
  const EngineOptions& options() const { return options_; }
  bool stopped() const { return stopped_.load(); }
  bool tunnel() const { return tunnel_flag_; }
  void SetTunnelIdle();

 private:
  void SendThread(std::string host, int port, TransportKind kind);
  void ReceiveThread();
  bool OpenTransport(const std::string& host, int port, TransportKind kind, int* first_port);
  bool Attempt(const std::string& host, int port, TransportKind kind);
  bool Flush();
  void Dispatch(const uint8_t* p, size_t n);
  bool OnChunkEvent(int code, const RtmpMessage* m, uint32_t value);
  void JoinThreads(bool with_receive);
  size_t WriteOut(const uint8_t* p, size_t n);

  NetConnectionCore* core_;
  EngineOptions options_;
  RtmpClock* clock_;
  TcpSocket socket_;
  std::unique_ptr<RtmptClient> tunnel_;
  std::atomic<bool> tunnel_flag_{false};
  RtmpChunkLayer chunks_;
  MessagePool pool_;
  std::vector<uint8_t> out_;
  size_t out_pending_ = 0;
  size_t out_capacity_ = 16384;
  ClientEvent wake_;
  ClientThread send_thread_, recv_thread_;
  std::atomic<bool> stopped_{true};
  std::atomic<bool> failed_reported_{false};
  std::atomic<bool> tunnel_idle_{false};
  std::atomic<const char*> close_reason_{nullptr};  // description of the closing status
  mutable ClientLock state_lock_;
  mutable ClientLock stats_lock_;
  // The send rate's windows of about a second. The send thread closes one when a send
  // completes; SendRate closes the windows a blocked send leaves open (mutable for that).
  mutable uint64_t stat_bytes_ = 0;
  mutable uint32_t stat_time_ = 0;
  mutable std::array<uint32_t, 10> rate_{};
  mutable std::array<bool, 10> rate_valid_{};
  mutable size_t rate_idx_ = 0;
  Pacer pacer_;
};

}  // namespace vtl::rtmp
