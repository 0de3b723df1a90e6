// The RTMP wire layer of one connection: the client half of the handshake, chunking of
// several weighted chunk streams with compressed headers, reassembly of incoming
// chunks, protocol control messages and flow control. Bytes move only through the two
// callbacks the engine gives it, so the layer never blocks.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "rtmp/clock.h"
#include "rtmp/message.h"

namespace vtl::rtmp {

// Where a chunk stream takes its next message from (a send channel).
class IMessageSource {
 public:
  virtual ~IMessageSource() = default;
  virtual MessagePtr Fetch() = 0;
};

// Event codes the layer raises towards its owner.
enum ChunkEvent : int {
  kEvAckToSend = 1,
  kEvAckReceived = 2,
  kEvHandshakeRefused = 3,
  kEvUserControl = 5,
  kEvVersion = 6,
  kEvS1Complete = 7,
  kEvS2Complete = 8,
  kEvPeerBandwidth = 9,
  kEvWindowAckSize = 10,
};

class RtmpChunkLayer {
 public:
  static constexpr uint32_t kControlChunkStream = 2;
  static constexpr uint32_t kHandshakeSize = 1536;
  static constexpr size_t kMaxIncomingChunkStreams = 1024;
  // Payload bytes the reader holds in messages not yet complete, over all chunk streams. A
  // server legitimately interleaves a few messages; one of the largest accepted size plus
  // room for the others is plenty, and a server that opens many streams each holding an
  // unfinished large message is refused before the client's memory goes with it.
  static constexpr uint64_t kMaxIncomingHeld = uint64_t(kMaxIncomingMessage) + (uint64_t(2) << 20);
  // User control messages waiting to go out. Each kind the client sends supersedes its own
  // predecessor (a pong the one before, a buffer length for a stream the earlier one), so the
  // queue stays this short while the send side is blocked and a server keeps pinging.
  static constexpr size_t kMaxQueuedUserControl = 16;

  // write: copies up to n bytes and returns how many it took.
  using WriteFn = std::function<size_t(const uint8_t*, size_t)>;
  // Owner's event handler; returns whether the event is accepted. Owners hand every
  // code except kEvUserControl back to HandleEvent. Null: the layer handles all itself.
  using EventFn = std::function<bool(int code, const RtmpMessage* msg, uint32_t value)>;

  explicit RtmpChunkLayer(RtmpClock* clock = nullptr);
  ~RtmpChunkLayer();

  void SetWriter(WriteFn w) { write_ = std::move(w); }
  void SetEventHandler(EventFn e) { event_ = std::move(e); }

  // Registers a send channel; returns its chunk stream id (the smallest free id from 3).
  uint32_t Register(IMessageSource* source, uint32_t weight);
  // The channel is going away: it is never fetched from again and is removed at the
  // next scheduler pass (a message in progress is aborted).
  void MarkForRemoval(uint32_t id);

  // Writer: one step; returns a completed data message (the caller frees it) or null.
  // more: whether anything was written.
  MessagePtr WriteStep(bool& more);
  // Reader: consumes bytes from (p, n) until a message completes, the bytes are used up
  // or a protocol error occurs. Advances p and n.
  MessagePtr Read(const uint8_t*& p, size_t& n);
  bool protocol_error() const { return error_; }
  // Why the reader stopped, for the connection's closing status; empty when it did not.
  const char* error_reason() const { return error_reason_; }
  bool handshake_done() const { return rstep_ >= kBasic; }
  bool handshake_error() const { return hs_error_; }

  void AcknowledgeIfDue(int shift);
  void QueueControl(MessagePtr m);      // first control queue (protocol control)
  void QueueUserControl(MessagePtr m);  // second control queue (user control)
  bool HandleEvent(int code, const RtmpMessage* msg, uint32_t value);

  // End of the send loop: drop queued control messages, clear the scheduler history.
  void Reset();
  // A new connection on the same layer: fresh handshake and chunk state for both
  // directions; registered channels stay.
  void ResetForConnect();
  // End of the receive loop: free incoming chunk streams.
  void FreeIncoming();

  // Introspection (tests, engine pacing).
  uint32_t out_chunk_size() const { return out_chunk_size_; }
  uint32_t in_chunk_size() const { return in_chunk_size_; }
  uint32_t peer_bandwidth() const;
  uint32_t window() const { return window_; }
  uint64_t bytes_sent() const { return bytes_sent_; }
  uint64_t bytes_received() const { return bytes_received_; }
  int64_t send_limit() const { return send_limit_; }
  bool has_pending_control() const;
  // Bounds of what a peer can make the layer hold (tests): the largest number of queued
  // control plus user control messages seen, and the payload bytes in unfinished incoming
  // messages, now and at most.
  size_t queued_control_peak() const;
  uint64_t incoming_held() const { return in_held_; }
  uint64_t incoming_held_peak() const { return in_held_peak_; }

  static std::vector<uint8_t> BasicHeader(int fmt, uint32_t id);
  static MessagePtr MakeControl(uint8_t type, uint32_t value);

 private:
  struct StoredHeader {
    uint32_t ts_field = 0;  // 24-bit field value (0xFFFFFF when extended)
    uint32_t length = 0;
    uint8_t type = 0;
    uint32_t msid = 0;
    uint32_t ext = 0;
    uint32_t value() const { return ts_field == 0xFFFFFF ? ext : ts_field; }
  };
  struct ChunkStream {
    uint32_t id = 0;
    uint32_t weight = 0;
    uint32_t picks = 0;
    bool empty = false;
    bool remove = false;
    IMessageSource* source = nullptr;  // null for the control stream and removed channels
    MessagePtr msg;                    // in progress
    uint32_t done = 0;                 // payload bytes sent or received
    uint32_t in_len = 0;               // reader: length of the message being assembled
    uint32_t held = 0;                 // reader: bytes counted against kMaxIncomingHeld
    uint32_t last_ts = 0;              // writer: last complete message; reader: running
    int last_fresh_format = -1;
    StoredHeader hdr;
  };

  // writer
  bool WriteHandshake(bool& more);
  ChunkStream* Schedule();
  MessagePtr FetchFor(ChunkStream* s);
  void BuildHeader(ChunkStream* s, bool fresh);
  void RemoveMarked();
  void ResetHistory();
  void ApplyWrittenControl(const RtmpMessage& m);
  size_t Put(const uint8_t* p, size_t n);
  void OnAckReceived(uint32_t q);
  void OnPeerBandwidth(int32_t w, uint8_t type);
  bool Raise(int code, const RtmpMessage* msg, uint32_t value);
  void NoteQueued();  // with lock_ held

  // reader
  bool Fill(const uint8_t*& p, size_t& n, uint8_t* dst, uint32_t need);
  MessagePtr ApplyIncomingControl(MessagePtr m);
  ChunkStream* InStream(uint32_t id);
  // Counts a stream's unfinished message as holding `bytes`; false (and a protocol error)
  // past kMaxIncomingHeld.
  bool Hold(ChunkStream* s, uint32_t bytes);
  void Release(ChunkStream* s);

  RtmpClock* clock_;
  WriteFn write_;
  EventFn event_;
  mutable std::mutex lock_;

  // writer state
  std::vector<std::unique_ptr<ChunkStream>> streams_;  // sorted by id
  uint32_t total_weight_ = 0;
  ChunkStream* cur_ = nullptr;
  std::vector<uint8_t> head_;  // header bytes of the chunk being written
  size_t head_done_ = 0;
  uint32_t chunk_len_ = 0, chunk_done_ = 0;
  std::array<uint8_t, 100> history_{};
  std::array<bool, 100> history_valid_{};
  size_t history_idx_ = 0;
  uint32_t out_chunk_size_ = 128;
  bool chunk_size_change_queued_ = false;
  std::deque<MessagePtr> control_q_, user_q_;
  size_t queued_peak_ = 0;
  // flow control (64-bit so the counters cannot wrap)
  bool flow_enabled_ = true;
  uint32_t peer_bw_ = 10000000;
  uint32_t last_seq_ = 0;
  uint64_t acked_total_ = 0;  // the server's acknowledged count, wrap-extended
  uint64_t bytes_sent_ = 0;
  bool ack_pending_ = false;
  uint64_t sent_at_last_ack_ = 0;
  int64_t send_limit_ = 10000000;
  uint32_t last_ack_time_ = 0;
  uint32_t last_bw_ = 10000000;
  bool last_bw_hard_ = true;
  // handshake (writer)
  int wstep_ = 1;
  std::vector<uint8_t> hs_out_;
  size_t hs_out_done_ = 0;
  std::vector<uint8_t> c2_;
  bool hs_error_ = false;

  // reader state
  enum RStep { kS0, kS1, kS2, kBasic, kExtra, kHeader, kExtTs, kPayload };
  RStep rstep_ = kS0;
  std::map<uint32_t, std::unique_ptr<ChunkStream>> in_;
  ChunkStream* rcur_ = nullptr;
  uint8_t scratch_[16] = {};
  uint32_t have_ = 0;
  int rfmt_ = 0;
  uint32_t rextra_ = 0;
  uint32_t chunk_len_in_ = 0, chunk_in_done_ = 0;
  uint32_t in_chunk_size_ = 128;
  std::vector<uint8_t> hs_in_;
  uint32_t s1_start_ = 0;
  bool ack_enabled_ = true;
  uint32_t window_ = 250000;
  uint64_t bytes_received_ = 0;
  uint64_t received_at_last_ack_ = 0;
  bool error_ = false;
  const char* error_reason_ = "";
  uint64_t in_held_ = 0, in_held_peak_ = 0;
};

}  // namespace vtl::rtmp
