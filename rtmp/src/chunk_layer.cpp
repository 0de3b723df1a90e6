/*
 * Cuts outgoing messages into RTMP chunks and puts incoming chunks back together, including the
 * handshake at both ends. WriteStep sends the handshake and then one chunk at a time, letting
 * Schedule share the line between weighted chunk streams. Read is a state machine that can stop at
 * any byte; it acts on control messages itself and hands other messages to the caller. The two
 * sides meet in the control queues and in the handshake reply, which lock_ guards, and Read
 * reaches them through Raise and QueueControl. ResetForConnect puts both sides back to the start
 * of a connection.
 */
#include "rtmp/chunk_layer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vtl::rtmp {

namespace {

class SteadyClock : public RtmpClock {
 public:
  uint32_t NowMs() override {
    const auto t = std::chrono::steady_clock::now().time_since_epoch();
    // Keeps 31 bits, so the time returns to 0 after about 24.8 days and differences must allow for
    // that.
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()) & 0x7FFFFFFFu;
  }
};

uint32_t Be24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void PutBe24(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x >> 16));
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}
void PutBe32(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x >> 24));
  PutBe24(v, x);
}

// Message header bytes by chunk format: timestamp 3, length 3, type 1 and stream id 4 make 11;
// each later format drops fields from the end, and format 3 has none.
constexpr uint32_t kHeaderSize[4] = {11, 7, 3, 0};

// The queued message a new one makes obsolete: an acknowledgement carries the running count
// and a window size the current value, so only the newest of each needs to go out; a pong
// answers the newest ping, and a buffer length for a stream replaces the earlier one.
template <typename Same>
bool Supersede(std::deque<MessagePtr>& q, MessagePtr& m, Same same) {
  // The newer message takes over the place of the old one in the queue, so it does not lose its
  // turn. On false, m still belongs to the caller.
  for (auto& queued : q)
    if (same(*queued)) {
      queued = std::move(m);
      return true;
    }
  return false;
}

uint16_t EventType(const RtmpMessage& m) {
  // Too short for an event number gives 0xFFFF, which matches neither of the events that replace
  // an earlier one.
  return m.length() >= 2 ? uint16_t((m.data()[0] << 8) | m.data()[1]) : 0xFFFF;
}

}  // namespace

RtmpClock* SystemClock() {
  static SteadyClock clock;
  return &clock;
}

RtmpChunkLayer::RtmpChunkLayer(RtmpClock* clock) : clock_(clock ? clock : SystemClock()) {
  auto control = std::make_unique<ChunkStream>();
  control->id = kControlChunkStream;
  // The large weight lets control messages win over channels with small weights nearly whenever
  // one is waiting.
  control->weight = 1000;
  total_weight_ = 1000;
  streams_.push_back(std::move(control));
  last_ack_time_ = clock_->NowMs();
}

RtmpChunkLayer::~RtmpChunkLayer() = default;

// Ids below 64 fit in the first byte, ids up to 319 take one more byte and larger ones two, low
// byte first, both less 64. Id 1000 in format 0 becomes 01 A8 03, since 936 is 0x03A8.
std::vector<uint8_t> RtmpChunkLayer::BasicHeader(int fmt, uint32_t id) {
  std::vector<uint8_t> h;
  const uint8_t f = uint8_t(fmt << 6);
  if (id < 64) {
    h.push_back(uint8_t(f | id));
  } else if (id < 320) {
    h.push_back(f);
    h.push_back(uint8_t(id - 64));
  } else {
    h.push_back(uint8_t(f | 1));
    h.push_back(uint8_t((id - 64) & 0xFF));
    h.push_back(uint8_t(((id - 64) >> 8) & 0xFF));
  }
  return h;
}

MessagePtr RtmpChunkLayer::MakeControl(uint8_t type, uint32_t value) {
  const uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  return MakeMessage(type, b, 4);
}

// Gives the channel the lowest free id from 3 up. An id marked for removal stays taken until
// RemoveMarked erases it. The source is borrowed and must live until MarkForRemoval. A weight of 0
// becomes 1, because Schedule divides by it.
uint32_t RtmpChunkLayer::Register(IMessageSource* source, uint32_t weight) {
  std::lock_guard<std::mutex> g(lock_);
  uint32_t id = 3;
  for (;;) {
    bool used = false;
    for (auto& s : streams_) used = used || s->id == id;
    if (!used) break;
    ++id;
  }
  auto s = std::make_unique<ChunkStream>();
  s->id = id;
  s->weight = weight ? weight : 1;
  s->source = source;
  // Streams stay sorted by id, which is what makes ties in Schedule go to the lower one.
  auto pos = std::find_if(streams_.begin(), streams_.end(), [&](const auto& x) { return x->id > id; });
  streams_.insert(pos, std::move(s));
  total_weight_ += weight ? weight : 1;
  ResetHistory();
  return id;
}

// Just marks the stream, as a chunk of it may be half written; Schedule erases it once no chunk is
// open.
void RtmpChunkLayer::MarkForRemoval(uint32_t id) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& s : streams_) {
    if (s->id == id && id != kControlChunkStream) {
      s->remove = true;
      s->source = nullptr;  // the channel may be destroyed right after this call
    }
  }
}

// A stream's picks equal its entries in the history, so the two must be cleared together.
void RtmpChunkLayer::ResetHistory() {
  for (auto& s : streams_) s->picks = 0;
  history_valid_.fill(false);
  history_idx_ = 0;
}

void RtmpChunkLayer::RemoveMarked() {
  bool removed = false;
  for (auto it = streams_.begin(); it != streams_.end();) {
    ChunkStream* s = it->get();
    // The stream whose chunk is under way has to stay, since the peer still expects the rest of
    // that chunk.
    if (!s->remove || s == cur_) {
      ++it;
      continue;
    }
    if (s->msg) {
      // The peer may hold part of this message, so it is told to discard it before the stream goes
      // away.
      control_q_.push_back(MakeControl(kMsgAbort, s->id));
      s->msg.reset();
    }
    total_weight_ -= s->weight;
    it = streams_.erase(it);
    removed = true;
  }
  if (removed) ResetHistory();
}

MessagePtr RtmpChunkLayer::FetchFor(ChunkStream* s) {
  if (s->id == kControlChunkStream) {
    // Protocol control goes before user control; the second queue is served when the first is
    // empty.
    auto& q = !control_q_.empty() ? control_q_ : user_q_;
    if (q.empty()) return nullptr;
    MessagePtr m = std::move(q.front());
    q.pop_front();
    return m;
  }
  if (!s->source || s->remove) return nullptr;
  return s->source->Fetch();
}

// Picks the stream that has used the smallest part of its share. With weights 10 and 30 and picks
// 1 and 2, the ratios are 1/10 and 2/30, so the second goes next. A stream found without a message
// is left out for the rest of this call, and null means that nothing is waiting.
RtmpChunkLayer::ChunkStream* RtmpChunkLayer::Schedule() {
  RemoveMarked();
  for (auto& s : streams_) s->empty = false;
  for (;;) {
    ChunkStream* best = nullptr;
    double best_v = 0;
    for (auto& s : streams_) {
      if (s->empty || s->remove) continue;
      // picks / (weight / total): a lower share used so far wins; ties go to the lower id.
      const double v = double(s->picks) * double(total_weight_) / double(s->weight);
      if (!best || v < best_v) {
        best = s.get();
        best_v = v;
      }
    }
    if (!best) return nullptr;
    // A stream with an unfinished message goes on with it; a new one is fetched when there is
    // none.
    if (!best->msg) {
      MessagePtr m = FetchFor(best);
      if (!m) {
        best->empty = true;
        continue;
      }
      best->msg = std::move(m);
      best->done = 0;
    }
    ++best->picks;
    // The history is a ring. Once it is full, the entry about to be overwritten gives its pick
    // back, so shares are measured over the latest picks and not since the start.
    if (history_valid_[history_idx_]) {
      const uint8_t old = history_[history_idx_];
      for (auto& s : streams_)
        if ((s->id & 0xFF) == old && s->picks > 0) {
          --s->picks;
          break;
        }
    }
    history_[history_idx_] = uint8_t(best->id & 0xFF);
    history_valid_[history_idx_] = true;
    history_idx_ = (history_idx_ + 1) % history_.size();
    return best;
  }
}

// Chooses the shortest header the peer can complete from the previous one. For equal-sized audio
// at 100, 123, 146 ms the first gets format 0, the second format 2 with a delta of 23, and the
// third format 3 as the delta repeats. Chunks that continue a message use format 3.
void RtmpChunkLayer::BuildHeader(ChunkStream* s, bool fresh) {
  int fmt = 3;
  StoredHeader& h = s->hdr;
  if (fresh) {
    const RtmpMessage& m = *s->msg;
    auto store = [&](uint32_t v) {
      // Values from 0xFFFFFF up do not fit the 24-bit field: 20000000 is stored as the mark
      // 0xFFFFFF with the real value in ext.
      if (v > 0xFFFFFE) {
        h.ts_field = 0xFFFFFF;
        h.ext = v;
      } else {
        h.ts_field = v;
        h.ext = 0;
      }
    };
    const uint32_t delta = m.timestamp - s->last_ts;
    // A delta needs an earlier nonzero timestamp on the same message stream and cannot go
    // backward, so the other cases get a full header.
    if (m.stream_id == h.msid && s->last_ts != 0 && int32_t(delta) >= 0) {
      if (m.length() == h.length && m.type == h.type) {
        if (h.value() == delta && s->last_fresh_format != 0) {
          fmt = 3;
        } else {
          // Format 2 also where format 3 would directly follow a format-0 header: some
          // servers take the delta of such a format-3 header as 0.
          fmt = 2;
          store(delta);
        }
      } else {
        fmt = 1;
        h.type = m.type;
        h.length = m.length();
        store(delta);
      }
    } else {
      fmt = 0;
      h.type = m.type;
      h.msid = m.stream_id;
      h.length = m.length();
      store(m.timestamp);
    }
    s->last_fresh_format = fmt;
  }
  head_ = BasicHeader(fmt, s->id);
  if (fmt <= 2) PutBe24(head_, h.ts_field);
  if (fmt <= 1) {
    PutBe24(head_, h.length);
    head_.push_back(h.type);
  }
  if (fmt == 0) {
    head_.push_back(uint8_t(h.msid));
    head_.push_back(uint8_t(h.msid >> 8));
    head_.push_back(uint8_t(h.msid >> 16));
    head_.push_back(uint8_t(h.msid >> 24));
  }
  // ts_field persists, so continuation chunks repeat the extended timestamp too; Read expects the
  // same of the peer.
  if (h.ts_field == 0xFFFFFF) PutBe32(head_, h.ext);
  head_done_ = 0;
}

// May take fewer bytes than offered. Callers keep their own offset and go on from there at the
// next step.
size_t RtmpChunkLayer::Put(const uint8_t* p, size_t n) {
  if (n == 0 || !write_) return 0;
  const size_t k = write_(p, n);
  bytes_sent_ += k;
  return k;
}

// Step 1 sends the version byte and C1, step 2 sends C2, and step 3 means done. C2 exists once the
// S1 event has filled c2_. A short write leaves the offset in place for the next call, and more is
// set when bytes went out.
bool RtmpChunkLayer::WriteHandshake(bool& more) {
  if (wstep_ == 1) {
    if (hs_out_.empty()) {
      const uint32_t t = clock_->NowMs();
      hs_out_.assign(1 + kHandshakeSize, 0);
      hs_out_[0] = 3;
      uint8_t* c1 = &hs_out_[1];
      c1[0] = uint8_t(t >> 24);
      c1[1] = uint8_t(t >> 16);
      c1[2] = uint8_t(t >> 8);
      c1[3] = uint8_t(t);
      uint8_t c = uint8_t(t);
      for (uint32_t i = 8; i < kHandshakeSize; i += 2) {
        // Each even byte follows from the one before, starting from the low byte of the time. From
        // 0 the sequence runs 1, 118, 239; bytes 4 to 7 stay zero.
        c = uint8_t(c * 117 + 1);
        c1[i] = c;
        c1[i + 1] = uint8_t(i * 7);  // the server does not interpret the odd bytes
      }
      hs_out_done_ = 0;
    }
    const size_t k = Put(hs_out_.data() + hs_out_done_, hs_out_.size() - hs_out_done_);
    more = more || k > 0;
    hs_out_done_ += k;
    if (hs_out_done_ < hs_out_.size()) return false;
    hs_out_.clear();
    hs_out_done_ = 0;
    wstep_ = 2;
  }
  if (wstep_ == 2) {
    if (c2_.empty()) return false;  // S1 not yet received
    const size_t k = Put(c2_.data() + hs_out_done_, c2_.size() - hs_out_done_);
    more = more || k > 0;
    hs_out_done_ += k;
    if (hs_out_done_ < c2_.size()) return false;
    c2_.clear();
    c2_.shrink_to_fit();
    hs_out_done_ = 0;
    wstep_ = 3;
  }
  return true;
}

// Runs when a control message is fully written, because the peer too changes its chunk size at
// that point. Switching any earlier would cut chunks at lengths it does not expect.
void RtmpChunkLayer::ApplyWrittenControl(const RtmpMessage& m) {
  if (m.type == kMsgSetChunkSize && m.length() >= 4) {
    const uint32_t v = Be32(m.data()) & 0x7FFFFFFF;
    if (v) out_chunk_size_ = v;
    chunk_size_change_queued_ = false;
  } else if (m.type == kMsgAck) {
    ack_pending_ = false;
  }
}

// Sends at most one chunk and can stop after any byte, to resume from the saved offsets. It
// returns a message when the last byte of a channel's message is out, passing ownership to the
// caller, and null otherwise. While more is true, another call may get further.
MessagePtr RtmpChunkLayer::WriteStep(bool& more) {
  std::lock_guard<std::mutex> g(lock_);
  more = false;
  if (wstep_ < 3) {
    WriteHandshake(more);
    if (wstep_ < 3) return nullptr;
  }
  if (!cur_) {
    // Flow control gate: the peer has not acknowledged enough of what we sent.
    if (flow_enabled_ && !ack_pending_ && int64_t(bytes_sent_) > send_limit_ + 10 * int64_t(peer_bw_)) return nullptr;
    ChunkStream* s = Schedule();
    if (!s) return nullptr;
    // From here until its last byte the chunk owns the line, since chunks cannot be mixed inside
    // one another.
    cur_ = s;
    const bool fresh = s->done == 0;
    // A message of 300 bytes at chunk size 128 goes out as 128, 128 and 44.
    chunk_len_ = std::min<uint32_t>(out_chunk_size_, s->msg->length() - s->done);
    chunk_done_ = 0;
    BuildHeader(s, fresh);
  }
  ChunkStream* s = cur_;
  if (head_done_ < head_.size()) {
    const size_t k = Put(head_.data() + head_done_, head_.size() - head_done_);
    more = more || k > 0;
    head_done_ += k;
    if (head_done_ < head_.size()) return nullptr;
  }
  if (chunk_done_ < chunk_len_) {
    const size_t k = Put(s->msg->data() + s->done + chunk_done_, chunk_len_ - chunk_done_);
    more = more || k > 0;
    chunk_done_ += uint32_t(k);
    if (chunk_done_ < chunk_len_) return nullptr;
  }
  more = true;
  s->done += chunk_len_;
  cur_ = nullptr;
  if (s->done >= s->msg->length()) {
    MessagePtr m = std::move(s->msg);
    s->done = 0;
    // Set when the message is complete, so that the next header's delta is counted from it.
    s->last_ts = m->timestamp;
    if (s->id == kControlChunkStream) {
      ApplyWrittenControl(*m);
      return nullptr;
    }
    return m;
  }
  if (s->msg->type == kMsgAudio) {
    // Audio split into many small chunks costs latency and header bytes: raise the
    // chunk size to fit typical audio frames in one chunk.
    const uint32_t b = std::min<uint32_t>(s->msg->length(), 1024);
    if (out_chunk_size_ < b && !chunk_size_change_queued_) {
      // The new size waits its turn in the control queue, so chunks keep the old size until the
      // message is out. The flag keeps further audio chunks from queueing it again.
      control_q_.push_back(MakeControl(kMsgSetChunkSize, b));
      chunk_size_change_queued_ = true;
    }
  }
  return nullptr;
}

// A callback takes the place of HandleEvent altogether. It has to pass on the events it does not
// handle: without the S1 event, for instance, C2 is never made and the handshake stalls.
bool RtmpChunkLayer::Raise(int code, const RtmpMessage* msg, uint32_t value) {
  if (event_) return event_(code, msg, value);
  return HandleEvent(code, msg, value);
}

// Some cases take lock_, which is not recursive, so no caller may hold it when raising an event.
bool RtmpChunkLayer::HandleEvent(int code, const RtmpMessage* msg, uint32_t value) {
  switch (code) {
    case kEvAckToSend: return true;
    case kEvAckReceived: {
      std::lock_guard<std::mutex> g(lock_);
      OnAckReceived(value);
      return true;
    }
    case kEvVersion: return value > 2;
    case kEvS1Complete: {
      std::lock_guard<std::mutex> g(lock_);
      // C2 is S1 sent back with bytes 4 to 7 replaced by value, the milliseconds that receiving S1
      // took.
      c2_ = hs_in_;
      c2_[4] = uint8_t(value >> 24);
      c2_[5] = uint8_t(value >> 16);
      c2_[6] = uint8_t(value >> 8);
      c2_[7] = uint8_t(value);
      return true;
    }
    case kEvS2Complete: return true;
    case kEvPeerBandwidth:
      if (msg && msg->length() >= 5) {
        std::lock_guard<std::mutex> g(lock_);
        OnPeerBandwidth(int32_t(Be32(msg->data())), msg->data()[4]);
      }
      return true;
    case kEvWindowAckSize: return true;
    default: return false;
  }
}

// Works out how far bytes_sent_ may run before WriteStep's gate holds it. With a bandwidth of
// 10000000, 1000000 bytes sent, 900000 acknowledged and 100 ms gone, slack is 9900000 and the
// allowance 1000000, so there is no excess; the limit is 10000000 past the bytes sent, or
// 11000000. The caller holds lock_.
void RtmpChunkLayer::OnAckReceived(uint32_t q) {
  const uint64_t sent_since = bytes_sent_ - sent_at_last_ack_;
  sent_at_last_ack_ = bytes_sent_;
  if (int32_t(q - last_seq_) >= 0) {
    // After 4294967000 a count of 200 is 496 bytes further on, not a step back.
    acked_total_ += uint32_t(q - last_seq_);  // forward, including a 32-bit wrap
  } else {
    acked_total_ += q;  // the peer restarted its count
  }
  last_seq_ = q;
  const int64_t p = peer_bw_;
  const int64_t slack = int64_t(acked_total_) - int64_t(bytes_sent_) + p;
  const uint32_t now = clock_->NowMs();
  const int64_t allowed = p * int64_t(ElapsedMs(now, last_ack_time_)) / 1000;
  const int64_t excess = std::max<int64_t>(int64_t(sent_since) - allowed, 0);
  last_ack_time_ = now;
  // Negative slack means that more than a full window is unacknowledged, so nothing is added
  // beyond the bytes already sent.
  const int64_t limit = slack < 0 ? 0 : std::max(p - excess, slack - p / 2 + 1);
  send_limit_ = limit + int64_t(bytes_sent_);
}

// Type 0 sets the bandwidth, type 1 can just lower it: at 5000000, a soft 8000000 changes nothing
// while a soft 2000000 takes effect. Values below 1000 are raised to it, and zero or negative ones
// are ignored.
void RtmpChunkLayer::OnPeerBandwidth(int32_t w, uint8_t type) {
  if (w <= 0) return;
  const uint32_t bw = w < 1000 ? 1000u : uint32_t(w);
  const uint32_t old = peer_bw_;
  // Any other limit type is taken as hard when the last limit was hard, and ignored otherwise.
  if (type == 0 || (type != 1 && last_bw_hard_)) {
    peer_bw_ = bw;
  } else if (type == 1) {
    peer_bw_ = std::min(peer_bw_, bw);
  }
  if (type == 0 || type == 1) {
    last_bw_ = bw;
    last_bw_hard_ = type == 0;
  }
  if (peer_bw_ != old) {
    send_limit_ += peer_bw_;
    MessagePtr m = MakeControl(kMsgWindowAckSize, peer_bw_);
    // lock_ is already held here, so the message is queued directly; QueueControl would lock again
    // and hang.
    if (!Supersede(control_q_, m, [](const RtmpMessage& q) { return q.type == kMsgWindowAckSize; })) {
      control_q_.push_back(std::move(m));
      NoteQueued();
    }
  }
}

uint32_t RtmpChunkLayer::peer_bandwidth() const {
  std::lock_guard<std::mutex> g(lock_);
  return peer_bw_;
}

bool RtmpChunkLayer::has_pending_control() const {
  std::lock_guard<std::mutex> g(lock_);
  return !control_q_.empty() || !user_q_.empty();
}

// The caller holds lock_, as both queue sizes are read.
void RtmpChunkLayer::NoteQueued() { queued_peak_ = std::max(queued_peak_, control_q_.size() + user_q_.size()); }

size_t RtmpChunkLayer::queued_control_peak() const {
  std::lock_guard<std::mutex> g(lock_);
  return queued_peak_;
}

void RtmpChunkLayer::QueueControl(MessagePtr m) {
  std::lock_guard<std::mutex> g(lock_);
  const uint8_t type = m->type;
  // Opens the flow gate in WriteStep, so the acknowledgement gets out even when sending is held
  // back. It closes again once the acknowledgement is written.
  if (type == kMsgAck) ack_pending_ = true;
  if ((type == kMsgAck || type == kMsgWindowAckSize) &&
      Supersede(control_q_, m, [&](const RtmpMessage& q) { return q.type == type; }))
    return;
  control_q_.push_back(std::move(m));
  NoteQueued();
}

void RtmpChunkLayer::QueueUserControl(MessagePtr m) {
  std::lock_guard<std::mutex> g(lock_);
  const uint16_t event = EventType(*m);
  // Event 3 (buffer length) names its stream in the next four bytes; 7 is the pong.
  const size_t key = event == 3 ? 6 : 2;
  auto same = [&](const RtmpMessage& q) {
    return (event == 3 || event == 7) && q.length() >= key && m->length() >= key &&
           std::memcmp(q.data(), m->data(), key) == 0;
  };
  if (Supersede(user_q_, m, same)) return;
  if (user_q_.size() >= kMaxQueuedUserControl) user_q_.pop_front();  // the oldest is the stalest
  user_q_.push_back(std::move(m));
  NoteQueued();
}

void RtmpChunkLayer::AcknowledgeIfDue(int shift) {
  if (!ack_enabled_) return;
  // A shift of 1 acknowledges after half a window: more than 125000 bytes when the window is
  // 250000.
  if (bytes_received_ - received_at_last_ack_ <= (uint64_t(window_) >> shift)) return;
  // Counters are 64-bit; the acknowledged sequence number is their low 32 bits, which
  // wraps the way the peer's own count does.
  received_at_last_ack_ = bytes_received_;
  Raise(kEvAckToSend, nullptr, uint32_t(bytes_received_));
  QueueControl(MakeControl(kMsgAck, uint32_t(bytes_received_)));
}

// Drops waiting control messages but leaves the streams and any chunk under way alone.
void RtmpChunkLayer::Reset() {
  std::lock_guard<std::mutex> g(lock_);
  control_q_.clear();
  user_q_.clear();
  chunk_size_change_queued_ = false;
  ResetHistory();
}

// Registered streams keep their ids, weights and sources; what belongs to the old connection goes
// back to its starting value. Read takes no lock for its own fields, so it must not run at the
// same time.
void RtmpChunkLayer::ResetForConnect() {
  std::lock_guard<std::mutex> g(lock_);
  cur_ = nullptr;
  for (auto it = streams_.begin(); it != streams_.end();) {
    ChunkStream* s = it->get();
    if (s->remove) {
      total_weight_ -= s->weight;
      it = streams_.erase(it);
      continue;
    }
    s->msg.reset();
    s->done = 0;
    s->last_ts = 0;
    s->last_fresh_format = -1;
    s->hdr = StoredHeader();
    s->empty = false;
    ++it;
  }
  ResetHistory();
  head_.clear();
  head_done_ = chunk_len_ = chunk_done_ = 0;
  // Both directions begin at 128, the protocol's chunk size until a side announces another.
  out_chunk_size_ = 128;
  chunk_size_change_queued_ = false;
  control_q_.clear();
  user_q_.clear();
  flow_enabled_ = true;
  peer_bw_ = 10000000;
  last_seq_ = 0;
  acked_total_ = 0;
  bytes_sent_ = 0;
  ack_pending_ = false;
  sent_at_last_ack_ = 0;
  send_limit_ = 10000000;
  last_ack_time_ = clock_->NowMs();
  last_bw_ = 10000000;
  last_bw_hard_ = true;
  wstep_ = 1;
  hs_out_.clear();
  hs_out_done_ = 0;
  c2_.clear();
  hs_error_ = false;
  rstep_ = kS0;
  in_.clear();
  rcur_ = nullptr;
  have_ = 0;
  in_chunk_size_ = 128;
  hs_in_.clear();
  ack_enabled_ = true;
  window_ = 250000;
  bytes_received_ = 0;
  received_at_last_ack_ = 0;
  error_ = false;
  error_reason_ = "";
  in_held_ = in_held_peak_ = 0;
  queued_peak_ = 0;
}

void RtmpChunkLayer::FreeIncoming() {
  in_.clear();
  // rcur_ points into in_, so it has to go with it.
  rcur_ = nullptr;
  in_held_ = 0;
}

// Collects a field of need bytes over as many calls as it takes: an 11-byte header may come as 4
// and then 7. have_ keeps the count, so it must be set to 0 before the next field begins.
bool RtmpChunkLayer::Fill(const uint8_t*& p, size_t& n, uint8_t* dst, uint32_t need) {
  const uint32_t k = uint32_t(std::min<size_t>(need - have_, n));
  std::memcpy(dst + have_, p, k);
  have_ += k;
  p += k;
  n -= k;
  bytes_received_ += k;
  return have_ == need;
}

// Charges a stream for the bytes its unfinished message holds, against one limit for all streams.
// Just the increase counts: going from 65536 to 70000 adds 4464. Over the limit, it sets the error
// and Read stops.
bool RtmpChunkLayer::Hold(ChunkStream* s, uint32_t bytes) {
  if (bytes <= s->held) return true;
  if (in_held_ + (bytes - s->held) > kMaxIncomingHeld) {
    error_ = true;
    error_reason_ = "The server's unfinished messages exceed the client's limit";
    return false;
  }
  in_held_ += bytes - s->held;
  s->held = bytes;
  in_held_peak_ = std::max(in_held_peak_, in_held_);
  return true;
}

void RtmpChunkLayer::Release(ChunkStream* s) {
  in_held_ -= s->held;
  s->held = 0;
}

RtmpChunkLayer::ChunkStream* RtmpChunkLayer::InStream(uint32_t id) {
  auto it = in_.find(id);
  if (it != in_.end()) return it->second.get();
  // Caps how many chunk streams the peer can open; Read treats null as an error.
  if (in_.size() >= kMaxIncomingChunkStreams) return nullptr;
  auto s = std::make_unique<ChunkStream>();
  s->id = id;
  ChunkStream* raw = s.get();
  in_.emplace(id, std::move(s));
  return raw;
}

// Consumes input until one message for the caller is complete, moving p and n past what it used.
// Call it again while n is above 0. Null means that more bytes are needed or that error_ is set,
// after which nothing more is read until a reset.
MessagePtr RtmpChunkLayer::Read(const uint8_t*& p, size_t& n) {
  while (n > 0 && !error_) {
    switch (rstep_) {
      case kS0: {
        const uint8_t v = *p++;
        --n;
        ++bytes_received_;
        if (v > 3) {
          error_ = true;
          return nullptr;
        }
        if (v < 3) {
          ack_enabled_ = false;
          Raise(kEvVersion, nullptr, v);
          Raise(kEvHandshakeRefused, nullptr, v);
          hs_error_ = true;
          error_ = true;
          return nullptr;
        }
        if (!Raise(kEvVersion, nullptr, v)) {
          error_ = true;
          return nullptr;
        }
        hs_in_.assign(kHandshakeSize, 0);
        have_ = 0;
        s1_start_ = clock_->NowMs();
        rstep_ = kS1;
        break;
      }
      case kS1:
        if (Fill(p, n, hs_in_.data(), kHandshakeSize)) {
          // Must come before any of S2 is read: the handler copies S1 out of hs_in_, and S2 is
          // collected in the same buffer.
          Raise(kEvS1Complete, nullptr, ElapsedMs(clock_->NowMs(), s1_start_));
          have_ = 0;
          rstep_ = kS2;
        }
        break;
      case kS2:
        if (Fill(p, n, hs_in_.data(), kHandshakeSize)) {
          Raise(kEvS2Complete, nullptr, 0);
          hs_in_.clear();
          hs_in_.shrink_to_fit();
          have_ = 0;
          rstep_ = kBasic;
        }
        break;
      case kBasic: {
        const uint8_t b = *p++;
        --n;
        ++bytes_received_;
        rfmt_ = b >> 6;
        const uint32_t id = b & 63;
        have_ = 0;
        // The values 0 and 1 are not ids here but say that one or two more bytes carry the id.
        if (id <= 1) {
          rextra_ = id + 1;
          rstep_ = kExtra;
          break;
        }
        rcur_ = InStream(id);
        if (!rcur_) {
          error_ = true;
          return nullptr;
        }
        rstep_ = kHeader;
        break;
      }
      case kExtra:
        if (Fill(p, n, scratch_, rextra_)) {
          // The reverse of BasicHeader: bytes A8 03 give 3 * 256 + 168 + 64 = 1000.
          const uint32_t id = (rextra_ == 2 ? uint32_t(scratch_[1]) * 256 : 0) + scratch_[0] + 64;
          rcur_ = InStream(id);
          if (!rcur_) {
            error_ = true;
            return nullptr;
          }
          have_ = 0;
          rstep_ = kHeader;
        }
        break;
      case kHeader: {
        const uint32_t size = kHeaderSize[rfmt_];
        // Format 3 has no bytes to wait for and goes on with the header stored for this stream.
        if (size && !Fill(p, n, scratch_, size)) break;
        StoredHeader& h = rcur_->hdr;
        uint32_t new_len = h.length;
        if (rfmt_ <= 2) h.ts_field = Be24(scratch_);
        if (rfmt_ <= 1) {
          new_len = Be24(scratch_ + 3);
          h.type = scratch_[6];
        }
        if (rfmt_ == 0) {
          h.msid = uint32_t(scratch_[7]) | (uint32_t(scratch_[8]) << 8) | (uint32_t(scratch_[9]) << 16) |
                   (uint32_t(scratch_[10]) << 24);
        }
        if (rcur_->msg && rfmt_ <= 1 && new_len != rcur_->in_len) {
          // A header that changes the length of a message still being assembled.
          error_ = true;
          return nullptr;
        }
        h.length = new_len;
        have_ = 0;
        rstep_ = h.ts_field == 0xFFFFFF ? kExtTs : kPayload;
        // Jumps to the shared start, because the message must be set up before the first payload
        // byte and without waiting for more input.
        if (rstep_ == kPayload) goto begin_message;
        break;
      }
      case kExtTs:
        if (!Fill(p, n, scratch_, 4)) break;
        rcur_->hdr.ext = Be32(scratch_);
        have_ = 0;
        rstep_ = kPayload;
      begin_message:
        if (!rcur_->msg) {
          const StoredHeader& h = rcur_->hdr;
          if (h.length > kMaxIncomingMessage) {
            error_ = true;
            return nullptr;
          }
          // Format 0 carries an absolute time and the others a step: 100, then a step of 23, gives
          // 123.
          if (rfmt_ == 0) rcur_->last_ts = 0;
          rcur_->last_ts += h.value();
          auto m = std::make_unique<RtmpMessage>(h.type, rcur_->last_ts, h.msid);
          // At most 64 KB is set aside on the word of the header; beyond that, memory is charged
          // as the bytes really arrive.
          const uint32_t reserve = std::min<uint32_t>(h.length, 65536);
          if (!Hold(rcur_, reserve)) return nullptr;
          m->payload.reserve(reserve);
          rcur_->msg = std::move(m);
          rcur_->done = 0;
          rcur_->in_len = h.length;
        }
        chunk_len_in_ = std::min(in_chunk_size_, rcur_->in_len - rcur_->done);
        chunk_in_done_ = 0;
        // An empty message falls through and completes at once. Waiting in the payload state would
        // hold it back until the next bytes come.
        if (chunk_len_in_ > 0) break;
        [[fallthrough]];
      case kPayload: {
        const uint32_t k = uint32_t(std::min<size_t>(chunk_len_in_ - chunk_in_done_, n));
        if (k) {
          if (!Hold(rcur_, rcur_->done + k)) return nullptr;
          rcur_->msg->Append(p, k);
          p += k;
          n -= k;
          bytes_received_ += k;
          chunk_in_done_ += k;
          rcur_->done += k;
        }
        if (chunk_in_done_ < chunk_len_in_) break;
        rstep_ = kBasic;
        if (rcur_->done < rcur_->in_len) break;
        MessagePtr m = std::move(rcur_->msg);
        Release(rcur_);
        rcur_->done = 0;
        // Control messages are used up here and reading goes on, so the caller does not see them.
        if (rcur_->id == kControlChunkStream) {
          ApplyIncomingControl(std::move(m));
          if (error_) return nullptr;
          break;
        }
        return m;
      }
    }
  }
  return nullptr;
}

// Applies a message from the control stream; one shorter than its fields, or of an unknown type,
// sets the error. It runs without lock_, because the events it raises take that lock themselves.
MessagePtr RtmpChunkLayer::ApplyIncomingControl(MessagePtr m) {
  const uint32_t len = m->length();
  const uint8_t* d = m->data();
  auto need = [&](uint32_t k) {
    if (len < k) error_ = true;  // shorter than its fields
    return len >= k;
  };
  switch (m->type) {
    case kMsgSetChunkSize:
      if (need(4)) {
        const uint32_t v = Be32(d) & 0x7FFFFFFF;
        if (v == 0)
          error_ = true;  // a chunk size of 0 would never advance
        else
          in_chunk_size_ = v;
      }
      break;
    case kMsgAbort:
      if (need(4)) {
        auto it = in_.find(Be32(d));
        // The stream being read now is left alone, since Read still works with it after this call.
        if (it != in_.end() && it->second.get() != rcur_) {
          it->second->msg.reset();
          Release(it->second.get());
          it->second->done = 0;
        }
      }
      break;
    case kMsgAck:
      if (need(4)) Raise(kEvAckReceived, m.get(), Be32(d));
      break;
    case kMsgUserControl:
      if (need(2)) Raise(kEvUserControl, m.get(), 0);
      break;
    case kMsgWindowAckSize:
      if (need(4)) {
        window_ = Be32(d);
        Raise(kEvWindowAckSize, m.get(), window_);
        // A changed window is answered early, at half its size, so the peer is not left waiting on
        // a smaller one.
        AcknowledgeIfDue(1);
      }
      break;
    case kMsgSetPeerBandwidth:
      if (need(5)) Raise(kEvPeerBandwidth, m.get(), Be32(d));
      break;
    default: error_ = true; break;
  }
  return nullptr;
}

}  // namespace vtl::rtmp
