// Hostile RTMP servers for tests, on 127.0.0.1: each answers "connect" (and, where it lets a
// publication start, "createStream" and "publish") and then misbehaves:
// - kPingFlood: stops reading and sends ping requests as fast as the client takes them;
// - kPartialMessages: opens chunk stream after chunk stream, each with an unfinished message
//   of the largest size a client accepts;
// - kSlowReader: reads about 1 KB per second.
// Its receive buffer is small, so a client's send side blocks early once it stops reading.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtmp/amf.h"
#include "rtmp/chunk_layer.h"
#include "rtmp_testing/scripted_server.h"

namespace rtmp_test {

using namespace vtl::rtmp;

class HostileServer : public IMessageSource {
 public:
  enum class Behaviour { kPingFlood, kPartialMessages, kSlowReader };

  // flood_bytes bounds the hostile traffic, so that a client without the bounds under test
  // fails its test instead of taking the machine's memory.
  HostileServer(Behaviour behaviour, size_t flood_bytes) : behaviour_(behaviour), flood_limit_(flood_bytes) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1, small = 16384;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // inherited by the client socket
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(listen_fd_, 4) == 0) {
      socklen_t len = sizeof sa;
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
    }
    layer_.Register(this, 10);
    layer_.SetWriter([this](const uint8_t* p, size_t n) {
      out_.insert(out_.end(), p, p + n);
      return n;
    });
    thread_ = std::thread([this] { Run(); });
  }
  ~HostileServer() {
    stop_ = true;
    thread_.join();
    if (client_fd_ >= 0) ::close(client_fd_);
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  // Set once the misbehaviour begins (the publication started, or the connection accepted).
  std::atomic<bool> hostile{false};
  // Bytes of hostile traffic written, and bytes read while reading slowly.
  std::atomic<uint64_t> flooded{0}, slow_read{0};
  // The client closed the connection (a write failed, or a read saw its end).
  std::atomic<bool> client_gone{false};

 private:
  MessagePtr Fetch() override {
    if (q_.empty()) return nullptr;
    MessagePtr m = std::move(q_.front());
    q_.pop_front();
    return m;
  }

  void Command(const std::string& name, double txn, std::vector<AmfValue> args, uint32_t stream_id = 0) {
    AmfCommand c;
    c.SetName(name);
    c.SetTransaction(txn);
    for (auto& a : args) c.AddArgument(a);
    MessagePtr m = c.BuildCommand();
    m->stream_id = stream_id;
    q_.push_back(std::move(m));
  }
  static AmfValue Status(const std::string& code) {
    AmfValue o = AmfValue::Object();
    o.Append("level", AmfValue::String("status"));
    o.Append("code", AmfValue::String(code));
    return o;
  }

  // Answers the set-up commands; true once the misbehaviour should begin.
  bool Answer(const RtmpMessage& m) {
    if (m.type != kMsgCommand) return false;
    if (const std::string fault = TransactionFault(m); !fault.empty()) {
      std::fprintf(stderr, "hostile server: client dropped: %s\n", fault.c_str());
      refused_ = true;
      return false;
    }
    AmfBuffer b;
    b.InitRead(m.data(), m.length());
    std::string name;
    b.ReadStringValue(name);
    AmfCodec c;
    c.InitRead(m.data(), m.length());
    AmfValue v;
    c.Value(v);
    c.Value(v);
    const double txn = v.number();
    if (name == "connect") {
      Command("_result", txn, {Status("NetConnection.Connect.Success")});
      return behaviour_ == Behaviour::kPartialMessages;
    }
    if (name == "createStream") Command("_result", txn, {AmfValue::Number(kStreamId)});
    if (name == "publish" && m.stream_id != kStreamId) {
      // A publication on a stream this server never created (the client misread the
      // "createStream" answer) cannot start: the server drops the client, which hears that at
      // once instead of waiting for a start that will never come.
      refused_ = true;
      return false;
    }
    if (name == "publish") {
      Command("onStatus", 0, {Status("NetStream.Publish.Start")}, kStreamId);
      return true;
    }
    return false;
  }

  bool SendAll(const uint8_t* p, size_t n) {
    while (n > 0 && !stop_) {
      pollfd pf{client_fd_, POLLOUT, 0};
      if (::poll(&pf, 1, 20) <= 0) continue;
      const ssize_t k = ::send(client_fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (k <= 0) {
        client_gone = true;
        return false;
      }
      p += k;
      n -= size_t(k);
    }
    return !stop_;
  }

  static void ChunkHeader(std::vector<uint8_t>& v, uint32_t csid, uint32_t length, uint8_t type, uint32_t msid) {
    const std::vector<uint8_t> basic = RtmpChunkLayer::BasicHeader(0, csid);
    v.insert(v.end(), basic.begin(), basic.end());
    const uint8_t h[11] = {0,
                           0,
                           0,
                           uint8_t(length >> 16),
                           uint8_t(length >> 8),
                           uint8_t(length),
                           type,
                           uint8_t(msid),
                           uint8_t(msid >> 8),
                           uint8_t(msid >> 16),
                           uint8_t(msid >> 24)};
    v.insert(v.end(), h, h + 11);
  }

  void Flood() {
    std::vector<uint8_t> blob;
    if (behaviour_ == Behaviour::kPingFlood) {
      for (uint32_t i = 0; blob.size() < 65536; ++i) {
        ChunkHeader(blob, 2, 6, kMsgUserControl, 0);
        const uint8_t ping[6] = {0, 6, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        blob.insert(blob.end(), ping, ping + 6);
      }
      while (flooded < flood_limit_ && SendAll(blob.data(), blob.size())) flooded += blob.size();
      return;
    }
    // Chunks of 64 KB, each the first of a message that never completes.
    constexpr uint32_t kChunk = 65536;
    ChunkHeader(blob, 2, 4, kMsgSetChunkSize, 0);
    const uint8_t size[4] = {0, 1, 0, 0};
    blob.insert(blob.end(), size, size + 4);
    if (!SendAll(blob.data(), blob.size())) return;
    const std::vector<uint8_t> payload(kChunk, 0x17);
    for (uint32_t csid = 4; flooded < flood_limit_; ++csid) {
      blob.clear();
      ChunkHeader(blob, csid, kMaxIncomingMessage, kMsgVideo, 1);
      blob.insert(blob.end(), payload.begin(), payload.end());
      if (!SendAll(blob.data(), blob.size())) return;
      flooded += blob.size();
    }
  }

  void ReadSlowly() {
    const auto start = std::chrono::steady_clock::now();
    uint8_t buf[1024];
    while (!stop_) {
      const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const uint64_t allowed = uint64_t(elapsed * 1024);
      pollfd pf{client_fd_, POLLIN, 0};
      if (slow_read >= allowed || ::poll(&pf, 1, 20) <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reader's pace
        continue;
      }
      const ssize_t k = ::recv(client_fd_, buf, std::min<uint64_t>(sizeof buf, allowed - slow_read), 0);
      if (k <= 0) {
        client_gone = true;
        return;
      }
      slow_read += uint64_t(k);
    }
  }

  void Run() {
    while (!stop_ && client_fd_ < 0) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) client_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    bool begin = false;
    while (!stop_ && !begin) {
      pollfd p{client_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[65536];
      const ssize_t n = ::recv(client_fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        client_gone = true;
        return;
      }
      const uint8_t* q = buf;
      size_t left = size_t(n);
      while (left > 0 && !layer_.protocol_error()) {
        MessagePtr m = layer_.Read(q, left);
        if (m && Answer(*m)) begin = true;
      }
      for (bool more = true; more;) {
        more = false;
        layer_.WriteStep(more);
      }
      if (!SendAll(out_.data(), out_.size())) return;
      out_.clear();
      if (refused_) {
        ::shutdown(client_fd_, SHUT_RDWR);
        return;
      }
    }
    hostile = true;
    if (behaviour_ == Behaviour::kSlowReader) {
      ReadSlowly();
      return;
    }
    Flood();
    // Then nothing: the connection stays open, unread, until the client gives up on it.
    while (!stop_ && !client_gone) {
      pollfd p{client_fd_, POLLRDHUP, 0};
      if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) client_gone = true;
    }
  }

  static constexpr uint32_t kStreamId = 1;  // the one stream this server creates
  Behaviour behaviour_;
  size_t flood_limit_;
  bool refused_ = false;  // a command the server refuses: the client is dropped
  int listen_fd_ = -1;
  int client_fd_ = -1;
  int port_ = 0;
  RtmpChunkLayer layer_;
  std::vector<uint8_t> out_;
  std::deque<MessagePtr> q_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace rtmp_test
