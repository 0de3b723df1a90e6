/*
 * Runs one client RTMP connection on two threads. The send thread opens a TCP socket or an HTTP
 * tunnel, starts the receive thread and then writes queued messages at a paced rate; the receive
 * thread feeds incoming bytes through the chunk layer to the connection core or the listener.
 * Outgoing messages go from Enqueue into a MessageQueue, which sheds frames as its backlog grows,
 * then through the chunk layer into out_ and Flush. The threads share stopped_, the rate counters
 * under stats_lock_, and wake_, which ends the send thread's wait. A new run begins only after the
 * threads of the last one are joined.
 */
#include "rtmp/engine.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "rtmp/connection.h"
#include "rtmp/rtmpt.h"
#include "win/log.h"

namespace vtl::rtmp {

// ---------------------------------------------------------------- ClientEvent

void ClientEvent::Set() {
  {
    std::lock_guard<std::mutex> g(m_);
    signalled_ = true;
  }
  // Notifying after the lock is released lets the woken thread take m_ without blocking on this
  // one.
  cv_.notify_one();
}

// Waits for the flag and consumes it. Set calls made while nobody waits collapse into one: after
// three of them the first Wait returns true at once and the second blocks, so a woken caller must
// look for more than one piece of work. A negative ms waits without limit; a time-out returns
// false.
bool ClientEvent::Wait(int ms) {
  std::unique_lock<std::mutex> g(m_);
  if (ms < 0) {
    cv_.wait(g, [&] { return signalled_; });
  } else if (!cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return signalled_; })) {
    return false;
  }
  signalled_ = false;
  return true;
}

// ---------------------------------------------------------------- ClientThread
ClientThread::~ClientThread() {
  // The result is ignored because Join then waits as long as the routine needs. Destroying a
  // std::thread that is still joinable would terminate the process.
  Stop(2000);
  Join();
}

// Refuses until the previous thread has been joined; a routine that has merely returned still
// leaves thread_ joinable.
bool ClientThread::Start(std::function<void()> routine) {
  if (thread_.joinable()) return false;
  {
    ClientLockGuard g(lock_);
    // Raised before the thread exists. If the new thread set it, a Stop called straight after
    // Start could see false and report the routine as ended before it began.
    running_ = true;
    stop_request_ = false;
  }
  thread_ = std::thread([this, routine = std::move(routine)] {
    routine();
    ClientLockGuard g(lock_);
    running_ = false;
    stop_request_ = false;
  });
  return true;
}

// Cooperative stop: raises the request and polls every 20 ms for the routine to return, without
// interrupting it. True means the routine has ended, but Join is still needed before another
// Start.
bool ClientThread::Stop(int timeout_ms) {
  {
    ClientLockGuard g(lock_);
    stop_request_ = true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool ClientThread::Running() const {
  ClientLockGuard g(lock_);
  return running_;
}

bool ClientThread::StopRequested() const {
  ClientLockGuard g(lock_);
  return stop_request_;
}

void ClientThread::Join() {
  // A thread cannot join itself, so a call from inside the routine returns with thread_ still
  // joinable. RtmpEngine::Start checks for that case.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// ---------------------------------------------------------------- MessageQueue

MessageQueue::MessageQueue(RtmpChunkLayer* layer, bool stream_channel, uint32_t weight)
    : layer_(layer),
      stream_channel_(stream_channel),
      log_([](const char* line) { vtl::win::Log(vtl::win::LogLevel::kDebug, line); }) {
  // The layer is given a raw pointer to this queue and the destructor uses the layer again, so the
  // layer must outlive the queue.
  if (layer_) csid_ = layer_->Register(this, weight);
}

MessageQueue::~MessageQueue() {
  if (layer_) layer_->MarkForRemoval(csid_);
}

size_t MessageQueue::size() const {
  std::lock_guard<std::mutex> g(lock_);
  return list_.size();
}

// Empties the queue, but counts as dropped, and returns, only the messages that IsFrame accepts.
uint32_t MessageQueue::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  uint32_t frames = 0;
  for (const auto& m : list_) frames += IsFrame(*m) ? 1 : 0;
  list_.clear();
  dropped_ += frames;
  return frames;
}

void MessageQueue::CountLost(uint8_t type, const uint8_t* bytes, uint32_t length) {
  if (!IsFrame(type, bytes, length)) return;
  std::lock_guard<std::mutex> g(lock_);
  ++dropped_;
}

MessagePtr MessageQueue::Fetch() {
  std::lock_guard<std::mutex> g(lock_);
  while (!list_.empty()) {
    MessagePtr m = std::move(list_.front());
    list_.pop_front();
    // A stream channel never sends a message without the stream's id.
    if (stream_channel_ && m->stream_id == 0) continue;
    return m;
  }
  return nullptr;
}

// False means the frame was refused by Congestion and counted as dropped. Messages that IsFrame
// does not accept skip that check and are queued however long the backlog is.
bool MessageQueue::Push(MessagePtr m) {
  std::lock_guard<std::mutex> g(lock_);
  if (IsFrame(*m) && !Congestion(*m)) {
    ++dropped_;
    return false;
  }
  list_.push_back(std::move(m));
  return true;
}

// Milliseconds from the first to the last queued video message. It takes no lock: callers already
// hold lock_, which is not recursive, and the same goes for RemoveVideo and Congestion. The signed
// difference survives the 32-bit timestamp wrap: 0xFFFFFF00 to 0x00000100 gives 512.
double MessageQueue::QueuedSpan() const {
  const RtmpMessage* first = nullptr;
  const RtmpMessage* last = nullptr;
  for (const auto& m : list_) {
    if (m->type != kMsgVideo) continue;
    if (!first) first = m.get();
    last = m.get();
  }
  if (!first) return 0;
  const int32_t d = int32_t(last->timestamp - first->timestamp);
  return d > 0 ? double(d) : 0.0;
}

// Erases either all queued frames or those stamped later than cutoff. Cutting the newest ones
// keeps the earlier frames that the remaining ones may need for decoding.
int MessageQueue::RemoveVideo(bool all, uint32_t cutoff) {
  int n = 0;
  for (auto it = list_.begin(); it != list_.end();) {
    if (IsFrame(**it) && (all || (*it)->timestamp > cutoff)) {
      it = list_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  dropped_ += uint32_t(n);
  return n;
}

// Decides whether an arriving frame may be queued, and trims the queue at key frames. Here s is
// the backlog in milliseconds, not counting m, a is the mean key-frame interval, and r is the mean
// growth of the backlog as a percentage of that interval.
bool MessageQueue::Congestion(const RtmpMessage& m) {
  const uint32_t t = m.timestamp;
  const double s = QueuedSpan();
  const bool key = IsKeyFrame(m);
  double a = 5000;
  intervals_.Mean(&a);
  double r_mean = 0;
  growth_.Mean(&r_mean);
  int64_t r = int64_t(r_mean);
  uint32_t d = 0;
  if (key) {
    // The first key frame only sets the reference: an interval measured from time 0
    // would be the stream's start offset, not a key-frame interval.
    if (have_key_ && int32_t(t - last_key_ts_) > 0) {
      d = t - last_key_ts_;
      intervals_.Put(d);
      // A backlog that went from 400 to 900 ms over a 2000 ms interval gives 500 * 100 / 2000 =
      // 25. A shrinking backlog counts as 0, and the cap of 99 keeps 100 - r positive in the limit
      // below.
      int64_t g = int64_t((s - prev_span_) * 100.0 / double(d));
      if (g > 100) g = 99;
      if (g < 0) g = 0;
      growth_.Put(g);
      growth_.Mean(&r_mean);
      r = int64_t(r_mean);
      intervals_.Mean(&a);
      if (log_) {
        char line[128];
        std::snprintf(line, sizeof line, "Rate of Increase curr=%i avg=%i OutBandwidth=%d\n", int(g), int(r),
                      int((1.0 - double(r) * 0.01) * 565));
        log_(line);
      }
    }
    // Taken before the trimming below, so the next growth figure is measured from the untrimmed
    // backlog.
    prev_span_ = s;
    last_key_ts_ = t;
    have_key_ = true;
  }
  if (mode_ != 0) {
    // Mode 1 refuses frames while a drop is in force, until a key frame ends it; other non-zero
    // modes accept the frame. The measurements above are kept up to date in every mode.
    if (mode_ == 1 && drop_until_key_) {
      if (key) {
        drop_until_key_ = false;
        return true;
      }
      return false;
    }
    return true;
  }
  if (key) {
    // Once the backlog reaches half the mean interval, for example 1000 ms with a = 2000, the
    // queued frames are all discarded; decoding can start afresh from the key frame now arriving.
    if (2 * s >= a) {
      RemoveVideo(true, 0);
    } else if (!skip_trim_ && s > 0) {
      // Trims the end of the previous group by the share the link failed to carry. With r = 25, d
      // = 2000 and t = 10000 the cut is 9500, and frames stamped later than that go.
      const uint32_t cut = t - uint32_t(uint64_t(r) * d / 100);
      RemoveVideo(false, cut);
    }
    skip_trim_ = false;
    return true;
  }
  if (r <= 0 || !have_key_) return true;
  const uint32_t x = t - last_key_ts_;
  // With r = 25 and a = 2000 the limit is 1500, so a frame more than 1500 ms after its key frame
  // is refused. Both means change only at key frames, so later frames of the same group are
  // refused as well.
  const uint32_t l = uint32_t(double(100 - r) * a / 100.0);
  if (x > l) {
    drop_until_key_ = true;
    // The end of this group is already being refused on arrival, so the next key frame must not
    // trim the queue for it a second time.
    skip_trim_ = true;
    return false;
  }
  return true;
}

// Returns the queued video span in seconds. The byte total covers audio and video and is held at
// the 32-bit maximum; without queued video the result is 0 and *bytes is left untouched, so the
// caller must initialise it.
double MessageQueue::BufferLength(uint32_t* bytes) const {
  std::lock_guard<std::mutex> g(lock_);
  const double span = QueuedSpan();
  bool any_video = false;
  uint64_t total = 0;
  for (const auto& m : list_) {
    if (m->type == kMsgVideo) any_video = true;
    if (m->type == kMsgVideo || m->type == kMsgAudio) total += m->length();
  }
  if (any_video && bytes) *bytes = uint32_t(total > 0xFFFFFFFFu ? 0xFFFFFFFFu : total);
  return any_video ? span / 1000.0 : 0.0;
}

uint32_t MessageQueue::dropped() const {
  std::lock_guard<std::mutex> g(lock_);
  return dropped_;
}

uint32_t MessageQueue::QueueStatistic() const {
  std::lock_guard<std::mutex> g(lock_);
  double r = 0;
  growth_.Mean(&r);
  return uint32_t(int64_t(r));
}

void MessageQueue::SetFrameDropMode(int32_t mode, int32_t value) {
  std::lock_guard<std::mutex> g(lock_);
  mode_ = mode;
  mode_value_ = value;
}

int32_t MessageQueue::frame_drop_mode() const {
  std::lock_guard<std::mutex> g(lock_);
  return mode_;
}

// ---------------------------------------------------------------- RtmpEngine

RtmpEngine::RtmpEngine(NetConnectionCore* core, const EngineOptions& options)
    : core_(core),
      options_(options),
      clock_(options.clock ? options.clock : SystemClock()),
      chunks_(clock_),
      out_(32768) {
  // Both callbacks capture this, so the engine has to stay at the same address for as long as
  // chunks_ may call them.
  chunks_.SetWriter([this](const uint8_t* p, size_t n) { return WriteOut(p, n); });
  chunks_.SetEventHandler([this](int code, const RtmpMessage* m, uint32_t v) { return OnChunkEvent(code, m, v); });
}

RtmpEngine::~RtmpEngine() {
  Stop(true);
  JoinThreads(true);
  socket_.Close();
}

// Takes as many bytes as fit and returns that number, which may be less than n or 0; the rest has
// to be offered again after Flush empties the buffer. out_capacity_ must not exceed the size of
// out_.
size_t RtmpEngine::WriteOut(const uint8_t* p, size_t n) {
  const size_t room = out_capacity_ > out_pending_ ? out_capacity_ - out_pending_ : 0;
  const size_t k = n < room ? n : room;
  std::memcpy(out_.data() + out_pending_, p, k);
  out_pending_ += k;
  return k;
}

void RtmpEngine::JoinThreads(bool with_receive) {
  send_thread_.Join();
  if (with_receive) recv_thread_.Join();
}

bool RtmpEngine::Start(const std::string& host, int port, TransportKind kind) {
  // A previous run must be over before its threads and state are reused.
  Stop(true);
  JoinThreads(true);
  if (recv_thread_.Joinable() || send_thread_.Joinable()) return false;  // called from an engine thread
  socket_.Close();
  if (tunnel_) tunnel_->Close();
  chunks_.ResetForConnect();
  out_pending_ = 0;
  pacer_ = Pacer();
  tunnel_idle_ = false;
  failed_reported_ = false;
  close_reason_ = nullptr;
  {
    ClientLockGuard g(stats_lock_);
    stat_bytes_ = 0;
    stat_time_ = clock_->NowMs();
    rate_valid_.fill(false);
    rate_idx_ = 0;
  }
  {
    // Cleared before the send thread starts, since Attempt gives up at once while stopped_ is set.
    ClientLockGuard g(state_lock_);
    stopped_ = false;
  }
  send_thread_.Start([this, host, port, kind] { SendThread(host, port, kind); });
  wake_.Set();
  return true;
}

// stopped_ is set before the transport is broken, so a thread thrown out of a blocking call finds
// its loop condition false. With wait_receive false the receive thread may still be running on
// return.
void RtmpEngine::Stop(bool wait_receive) {
  {
    ClientLockGuard g(state_lock_);
    stopped_ = true;
  }
  if (tunnel_flag_ && tunnel_) {
    tunnel_->Abort();  // ends a read in progress and an open in progress
  } else {
    // Closing a socket does not wake a blocked recv on Linux; shutting it down does.
    socket_.Shutdown();
  }
  wake_.Set();
  // The send thread first: it is the one that starts the receive thread.
  JoinThreads(wait_receive);
  if (tunnel_flag_ && tunnel_) tunnel_->Close();
}

bool RtmpEngine::RunningAndConnected() const { return !stopped_ && core_->connected(); }

bool RtmpEngine::ThreadsEnded(bool with_receive) const {
  return !send_thread_.Running() && (!with_receive || !recv_thread_.Running());
}

// Reuses a pooled message so that its payload keeps its capacity. Timestamp and stream id are
// reset because they still hold the previous user's values.
MessagePtr MessagePool::Take(uint8_t type, const void* bytes, size_t n) {
  MessagePtr m;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!free_.empty()) {
      m = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!m) return MakeMessage(type, bytes, n);
  m->type = type;
  m->timestamp = 0;
  m->stream_id = 0;
  m->payload.clear();
  if (bytes) m->Append(bytes, n);
  return m;
}

// Keeps only audio and video messages of moderate capacity, up to kMaxKept of them, which bounds
// the memory held by an idle pool. Null is accepted.
void MessagePool::Give(MessagePtr m) {
  if (!m || (m->type != kMsgAudio && m->type != kMsgVideo) || m->payload.capacity() > kMaxCapacity) return;
  std::lock_guard<std::mutex> g(lock_);
  if (free_.size() < kMaxKept) free_.push_back(std::move(m));
}

size_t MessagePool::size() const {
  std::lock_guard<std::mutex> g(lock_);
  return free_.size();
}

// Media without a stream id is discarded here, before it can enter the queue's backlog and growth
// figures.
void RtmpEngine::Enqueue(MessageQueue* channel, MessagePtr m) {
  if ((m->type == kMsgAudio || m->type == kMsgVideo) && m->stream_id == 0) return;
  channel->Push(std::move(m));
  wake_.Set();
}

uint32_t RtmpEngine::SendRate() const {
  ClientLockGuard g(stats_lock_);
  // The send thread closes a window when a send completes. While the peer reads nothing no send
  // completes, and the windows would go on showing the rate of before: after two windows' time
  // without one, the open time is closed here as whole windows carrying what was sent in it,
  // so the rate falls to nothing within the ring's ten seconds.
  const uint32_t open = ElapsedMs(clock_->NowMs(), stat_time_);
  if (open >= 2000) {
    const uint32_t windows = open / 1000;
    // For 2500 ms open with 50000 bytes sent, two windows of 20000 bytes per second are stored and
    // stat_time_ moves on by 2000, leaving 500 ms in the new window.
    const uint32_t spread = uint32_t(stat_bytes_ * 1000 / open);
    for (uint32_t i = 0; i < windows && i < rate_.size(); ++i) {
      rate_[rate_idx_] = spread;
      rate_valid_[rate_idx_] = true;
      rate_idx_ = (rate_idx_ + 1) % rate_.size();
    }
    stat_bytes_ = 0;
    stat_time_ += windows * 1000;
  }
  uint64_t sum = 0;
  int n = 0;
  for (size_t i = 0; i < rate_.size(); ++i)
    if (rate_valid_[i]) {
      sum += rate_[i];
      ++n;
    }
  return n ? uint32_t(sum / n) : 0;
}

void RtmpEngine::SetTunnelIdle() {
  tunnel_idle_ = true;
  wake_.Set();
}

bool RtmpEngine::Attempt(const std::string& host, int port, TransportKind kind) {
  if (stopped_) return false;
  if (kind == TransportKind::kTcp) {
    // The limit depends on the transport; the tunnel's 32768 is the full size of out_, so raising
    // it means enlarging that buffer too.
    out_capacity_ = 16384;
    tunnel_flag_ = false;
    if (!socket_.Connect(
            host.c_str(), port, false, [this] { return stopped_.load(); }, options_.connect_timeout_ms))
      return false;
    socket_.SetSendTimeout(options_.send_timeout_ms);
    return true;
  }
  out_capacity_ = 32768;
  tunnel_flag_ = true;
  if (!tunnel_) tunnel_ = std::make_unique<RtmptClient>(this);
  return tunnel_->Open(host, port, kind == TransportKind::kSecureTunnel, options_.connect_timeout_ms);
}

// A port of -1 selects the default for the transport. Only TCP with that default goes on to the
// fallback ports and finally to the plain tunnel; an explicit port gets a single attempt.
// *first_port keeps the first port tried, which is the one named in a failure report.
bool RtmpEngine::OpenTransport(const std::string& host, int port, TransportKind kind, int* first_port) {
  int p = port;
  if (p == -1) {
    p = kind == TransportKind::kTcp      ? options_.tcp_port
        : kind == TransportKind::kTunnel ? options_.tunnel_default_port
                                         : options_.secure_tunnel_default_port;
  }
  *first_port = p;
  if (Attempt(host, p, kind)) return true;
  if (kind != TransportKind::kTcp || port != -1) return false;
  for (int fb : options_.fallback_ports)
    if (Attempt(host, fb, TransportKind::kTcp)) return true;
  if (stopped_) return false;
  return Attempt(host, options_.tunnel_port, TransportKind::kTunnel);
}

// Sends the whole buffer, as one request through the tunnel or in as many partial sends as the
// socket needs. The buffer is emptied even on failure, so unsent bytes are not retried.
bool RtmpEngine::Flush() {
  bool ok = true;
  if (tunnel_flag_) {
    ok = tunnel_->Request("/send", out_.data(), out_pending_) >= 0;
  } else {
    size_t done = 0;
    while (done < out_pending_) {
      const int r = socket_.Send(out_.data() + done, out_pending_ - done);
      if (r < 0) {
        // Stored before the caller shuts the transport down, so the receive thread finds it when
        // it reports the close.
        if (r == TcpSocket::kSendTimedOut) close_reason_ = "The server has stopped reading";
        ok = false;
        break;
      }
      done += size_t(r);
      // Counted as it goes out: a send slowed by the link shows its progress in the rate.
      ClientLockGuard g(stats_lock_);
      stat_bytes_ += size_t(r);
    }
  }
  if (tunnel_flag_ && ok) {
    ClientLockGuard g(stats_lock_);
    stat_bytes_ += out_pending_;
  }
  out_pending_ = 0;
  return ok;
}

void RtmpEngine::SendThread(std::string host, int port, TransportKind kind) {
  int first_port = port;
  const auto opened_at = std::chrono::steady_clock::now();
  if (!OpenTransport(host, port, kind, &first_port)) {
    bool report;
    {
      ClientLockGuard g(state_lock_);
      // The test and the set share one lock, so a Stop request that came first is seen and no
      // failure is reported for it.
      report = !stopped_;  // a stop request is not a connection failure
      stopped_ = true;
    }
    if (report) {
      char details[300];
      std::snprintf(details, sizeof details, "host:%s port:%d", host.c_str(), first_port);
      failed_reported_ = true;
      core_->listener()->OnStatus("NetConnection.Connect.Failed", "error", "Connection failed", details);
    }
    return;
  }
  recv_thread_.Start([this] { ReceiveThread(); });

  // The limit runs from before the transport was opened, so connecting and waiting for the answer
  // share one time allowance.
  const auto deadline = opened_at + std::chrono::milliseconds(options_.connect_timeout_ms);
  while (!stopped_) {
    if (!core_->answered() && std::chrono::steady_clock::now() >= deadline) {
      // A server that accepts the connection and then stays silent (or never answers
      // "connect") must not hold the caller for ever.
      bool report;
      {
        ClientLockGuard g(state_lock_);
        report = !stopped_;
        stopped_ = true;
      }
      if (report) {
        char details[300];
        std::snprintf(details, sizeof details, "host:%s port:%d", host.c_str(), first_port);
        failed_reported_ = true;
        core_->listener()->OnStatus("NetConnection.Connect.Failed", "error", "Connection failed", details);
      }
      if (tunnel_flag_ && tunnel_)
        tunnel_->Abort();
      else
        socket_.Shutdown();
      break;
    }
    const uint32_t now = clock_->NowMs();
    const uint32_t peer_bandwidth = chunks_.peer_bandwidth();
    int64_t budget = pacer_.Budget(now, peer_bandwidth);
    if (budget > 64) {
      while (out_pending_ < out_capacity_) {
        bool more = false;
        // A message handed back by the chunk layer returns to the pool for reuse. The budget is
        // compared after the step, so a batch can exceed it by what the last step wrote; OnFlush
        // is given the real count.
        pool_.Give(chunks_.WriteStep(more));
        if (!more || int64_t(out_pending_) > budget) break;
      }
    }
    // The flag is consumed before RequestPending is asked, so an idle signal that arrives during
    // an outstanding request is discarded, not saved for later.
    if (tunnel_flag_ && tunnel_idle_.exchange(false) && !tunnel_->RequestPending()) {
      const uint8_t zero = 0;
      tunnel_->Request("/idle", &zero, 1);
    }
    if (out_pending_ > 0) {
      const size_t count = out_pending_;
      pacer_.OnFlush(now, budget, count);
      if (!Flush()) {
        {
          ClientLockGuard g(state_lock_);
          stopped_ = true;
        }
        // Wake the receive thread so the loss is reported at once.
        if (tunnel_flag_)
          tunnel_->Abort();
        else
          socket_.Shutdown();
        break;
      }
      {
        ClientLockGuard g(stats_lock_);
        const uint32_t el = ElapsedMs(clock_->NowMs(), stat_time_);
        if (el >= 1000) {
          // Scaled to bytes per second, because a window closes only when a send completes: 30000
          // bytes over 1500 ms are stored as 20000.
          rate_[rate_idx_] = uint32_t(stat_bytes_ * 1000 / el);
          rate_valid_[rate_idx_] = true;
          rate_idx_ = (rate_idx_ + 1) % rate_.size();
          stat_bytes_ = 0;
          stat_time_ = clock_->NowMs();
        }
      }
      if (budget <= 0) wake_.Wait(50);
    } else {
      // Nothing to send: wait for a new message (or a short while when the budget is
      // used up). The wait stays bounded so time-outs and stops are noticed.
      wake_.Wait(budget <= 64 ? 50 : 200);
    }
  }
  chunks_.Reset();
}

// A negative read ends the loop, while zero only leads to another look at stopped_. Whatever ended
// the loop, the code after it reports the close, unless a connection failure was already reported,
// and wakes the send thread.
void RtmpEngine::ReceiveThread() {
  uint8_t in[4096];
  while (!stopped_) {
    const int n = tunnel_flag_ ? tunnel_->Read(in, sizeof in) : socket_.Receive(in, sizeof in);
    if (n < 0) break;
    if (n == 0) continue;
    Dispatch(in, size_t(n));
    if (chunks_.protocol_error()) break;
  }
  const bool was_failed = failed_reported_.load();
  // Done before the status callback, so a listener that asks RunningAndConnected from inside it
  // gets false.
  core_->set_connected(false);
  // Why the connection ended, when it was not the server closing it: the server stopped
  // reading, or sent what the client refuses to hold.
  const char* reason = close_reason_.load();
  if (!reason && chunks_.protocol_error() && *chunks_.error_reason()) reason = chunks_.error_reason();
  if (!was_failed) core_->listener()->OnStatus("NetConnection.Connect.Closed", "status", reason, nullptr);
  {
    ClientLockGuard g(state_lock_);
    if (!stopped_) stopped_ = true;
  }
  if (!tunnel_flag_) socket_.Shutdown();
  wake_.Set();
  chunks_.FreeIncoming();
}

// One read may hold several messages or part of one, so Read advances p and n itself and returns
// null when no message is ready. A non-zero stream id goes to the listener; on stream 0 only
// commands and non-empty shared object messages are passed on.
void RtmpEngine::Dispatch(const uint8_t* p, size_t n) {
  while (n > 0 && !chunks_.protocol_error()) {
    MessagePtr m = chunks_.Read(p, n);
    if (!m) continue;
    if (m->stream_id != 0) {
      core_->listener()->OnStreamMessage(m->stream_id, m->timestamp, m->type, m->data(), m->length());
    } else if (m->type == kMsgCommand) {
      core_->HandleCommand(*m);
    } else if (m->type == kMsgSharedObject && m->length() > 0) {
      core_->listener()->OnSharedObjectMessage(m->timestamp, m->type, m->data(), m->length());
    }
  }
  chunks_.AcknowledgeIfDue(1);
  // Control replies are written by the send thread, which could otherwise sleep out its wait
  // before sending them.
  if (chunks_.has_pending_control()) wake_.Set();
}

// Handles user control events here and passes other codes to the chunk layer, whose refusal stops
// the engine. User control messages too short to carry a type and four data bytes are ignored
// without ending the connection.
bool RtmpEngine::OnChunkEvent(int code, const RtmpMessage* m, uint32_t value) {
  if (code == kEvUserControl) {
    if (!m || m->length() < 2) return true;
    const uint8_t* d = m->data();
    const uint16_t type = uint16_t((d[0] << 8) | d[1]);
    if (m->length() < 6) return true;  // every event we act on carries 4 bytes of data
    // Both fields are big-endian: the bytes 00 04 00 00 00 01 give type 4 and data 1.
    const uint32_t data = (uint32_t(d[2]) << 24) | (uint32_t(d[3]) << 16) | (uint32_t(d[4]) << 8) | d[5];
    if (type == 0 || type == 1 || type == 2 || type == 4) {
      core_->listener()->OnUserControl(data, type);
    } else if (type == 6) {
      // A ping request (6) is answered with a ping response (7) that echoes its four data bytes
      // unchanged, as the peer expects its own timestamp back.
      uint8_t pong[6] = {0, 7, d[2], d[3], d[4], d[5]};
      chunks_.QueueUserControl(MakeMessage(kMsgUserControl, pong, 6));
      wake_.Set();
    }
    return true;
  }
  const bool ok = chunks_.HandleEvent(code, m, value);
  if (!ok) {
    {
      ClientLockGuard g(state_lock_);
      stopped_ = true;
    }
    wake_.Set();
  } else {
    wake_.Set();
  }
  return ok;
}

}  // namespace vtl::rtmp
