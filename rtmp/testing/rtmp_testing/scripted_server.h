// A scripted RTMP server for tests: listens on a free 127.0.0.1 port, completes the
// server half of the handshake, hands every client message to a script, and lets the
// script send commands, control messages or raw bytes, or drop the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtmp/amf.h"
#include "rtmp/chunk_layer.h"
#include "vtl_testing/wait.h"

namespace rtmp_test {

using namespace vtl::rtmp;

// Binds a listening socket on 127.0.0.1 with an ephemeral port.
inline int ListenLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// A port on which nothing listens (bound, then closed).
inline int ClosedPort() {
  int port = 0;
  const int fd = ListenLoopback(&port);
  ::close(fd);
  return port;
}

// Why a client's command is one a strict server refuses, or empty: its transaction id must be a
// whole number (0 when it wants no answer). A client whose numbers are misencoded fails here at
// once, where it would otherwise wait for answers that cannot match what it sent.
inline std::string TransactionFault(const RtmpMessage& m) {
  if (m.type != kMsgCommand) return "";
  AmfCodec c;
  c.InitRead(m.data(), m.length());
  AmfValue name, txn;
  c.Value(name);
  c.Value(txn);
  const double id = txn.number();
  if (txn.kind() == kAmfNumber && id >= 0 && id <= 4294967295.0 && id == std::floor(id)) return "";
  char text[200];
  std::snprintf(text, sizeof text, "command \"%s\" with transaction id %g, not a whole number", name.text().c_str(),
                id);
  return text;
}

class ScriptedServer : public IMessageSource {
 public:
  using Script = std::function<void(ScriptedServer&, const RtmpMessage&)>;

  // handshake=false: accept the TCP connection and stay silent.
  explicit ScriptedServer(Script script, bool handshake = true) : script_(std::move(script)), handshake_(handshake) {
    listen_fd_ = ListenLoopback(&port_);
    layer_.Register(this, 10);  // chunk stream 3 for everything the script sends
    layer_.SetWriter([this](const uint8_t* p, size_t n) {
      out_.insert(out_.end(), p, p + n);
      return n;
    });
    // User control messages from the client are recorded like any other message.
    layer_.SetEventHandler([this](int code, const RtmpMessage* m, uint32_t v) {
      if (code == kEvUserControl) {
        if (m) {
          std::lock_guard<std::mutex> g(rx_lock_);
          rx_.push_back(*m);
        }
        rx_cv_.notify_all();
        return true;
      }
      return layer_.HandleEvent(code, m, v);
    });
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() override {
    stop_ = true;
    thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  int port() const { return port_; }

  // Queues a message to the client (any thread).
  void Send(MessagePtr m) {
    std::lock_guard<std::mutex> g(q_lock_);
    q_.push_back(std::move(m));
  }
  void SendCommand(const std::string& name, double txn, const std::vector<AmfValue>& args, uint32_t stream_id = 0,
                   bool null_object = true) {
    AmfCommand c;
    c.SetName(name);
    c.SetTransaction(txn);
    for (const auto& a : args) c.AddArgument(a);
    MessagePtr m = c.BuildCommand();
    if (!null_object) {
      // Drop the null command object: some servers omit it.
      m->payload.erase(m->payload.begin() + 3 + name.size() + 9);
    }
    m->stream_id = stream_id;
    Send(std::move(m));
  }
  static AmfValue Status(const std::string& level, const std::string& code, const std::string& desc = "") {
    AmfValue o = AmfValue::Object();
    o.Append("level", AmfValue::String(level));
    o.Append("code", AmfValue::String(code));
    if (!desc.empty()) o.Append("description", AmfValue::String(desc));
    return o;
  }
  void AcceptConnect() { SendCommand("_result", 1, {Status("status", "NetConnection.Connect.Success", "ok")}); }
  void SendControl(uint8_t type, const std::vector<uint8_t>& payload) {
    std::lock_guard<std::mutex> g(q_lock_);
    layer_control_.push_back(MakeMessage(type, payload.data(), payload.size()));
  }
  void SendRaw(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(q_lock_);
    raw_.insert(raw_.end(), bytes.begin(), bytes.end());
  }
  void Drop() { drop_ = true; }

  // Client messages seen so far (copies).
  std::vector<RtmpMessage> Received() {
    std::lock_guard<std::mutex> g(rx_lock_);
    return rx_;
  }
  // Waits until pred(received) holds or the time is up.
  bool WaitFor(const std::function<bool(const std::vector<RtmpMessage>&)>& pred,
               std::chrono::milliseconds timeout = vtl::testing::kHangTimeout) {
    std::unique_lock<std::mutex> g(rx_lock_);
    return rx_cv_.wait_for(g, timeout, [&] { return pred(rx_); });
  }
  static std::string CommandName(const RtmpMessage& m) {
    if (m.type != kMsgCommand && m.type != kMsgData) return "";
    AmfBuffer b;
    b.InitRead(m.data(), m.length());
    std::string s;
    b.ReadStringValue(s);
    return s;
  }
  static double CommandTxn(const RtmpMessage& m) {
    AmfCodec c;
    c.InitRead(m.data(), m.length());
    AmfValue v;
    c.Value(v);
    c.Value(v);
    return v.number();
  }
  bool WaitForCommand(const std::string& name, std::chrono::milliseconds timeout = vtl::testing::kHangTimeout) {
    return WaitFor(
        [&](const std::vector<RtmpMessage>& v) {
          for (const auto& m : v)
            if (CommandName(m) == name) return true;
          return false;
        },
        timeout);
  }
  bool connected() const { return client_fd_ >= 0; }
  std::atomic<int> accepted{0};

 private:
  MessagePtr Fetch() override {
    std::lock_guard<std::mutex> g(q_lock_);
    if (q_.empty()) return nullptr;
    MessagePtr m = std::move(q_.front());
    q_.pop_front();
    return m;
  }

  void Run() {
    while (!stop_) {
      if (client_fd_ < 0) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
          client_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
          layer_.ResetForConnect();  // a new client starts with a new handshake
          out_.clear();
          ++accepted;
        }
        continue;
      }
      if (drop_) {
        ::close(client_fd_);
        client_fd_ = -1;
        drop_ = false;
        continue;
      }
      pollfd p{client_fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) {
        uint8_t buf[65536];
        const ssize_t n = ::recv(client_fd_, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(client_fd_);
          client_fd_ = -1;
          drop_ = false;
          continue;
        }
        if (handshake_) {
          const uint8_t* q = buf;
          size_t left = size_t(n);
          while (left > 0 && !layer_.protocol_error()) {
            MessagePtr m = layer_.Read(q, left);
            if (!m) continue;
            {
              std::lock_guard<std::mutex> g(rx_lock_);
              rx_.push_back(*m);
            }
            rx_cv_.notify_all();
            if (const std::string fault = TransactionFault(*m); !fault.empty()) {
              std::fprintf(stderr, "scripted server: client dropped: %s\n", fault.c_str());
              drop_ = true;
              break;
            }
            if (script_) script_(*this, *m);
          }
          layer_.AcknowledgeIfDue(1);
        }
      }
      if (!handshake_) continue;
      std::deque<MessagePtr> control;
      {
        std::lock_guard<std::mutex> g(q_lock_);
        control.swap(layer_control_);
      }
      for (auto& m : control) layer_.QueueControl(std::move(m));
      for (int i = 0; i < 1000; ++i) {
        bool more = false;
        layer_.WriteStep(more);
        if (!more) break;
      }
      {
        std::lock_guard<std::mutex> g(q_lock_);
        out_.insert(out_.end(), raw_.begin(), raw_.end());
        raw_.clear();
      }
      size_t done = 0;
      while (done < out_.size()) {
        const ssize_t s = ::send(client_fd_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
        if (s <= 0) break;
        done += size_t(s);
      }
      out_.clear();
    }
    if (client_fd_ >= 0) ::close(client_fd_);
  }

  Script script_;
  bool handshake_;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  int port_ = 0;
  // The client's C0/C1/C2 read as S0/S1/S2 and our "C0/C1/C2" written back make a valid
  // server handshake, so one chunk layer serves as the server's wire layer.
  RtmpChunkLayer layer_;
  std::vector<uint8_t> out_;
  std::mutex q_lock_;
  std::deque<MessagePtr> q_;
  std::vector<uint8_t> raw_;
  std::deque<MessagePtr> layer_control_;
  std::mutex rx_lock_;
  std::condition_variable rx_cv_;
  std::vector<RtmpMessage> rx_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::thread thread_;
};

// A script that accepts "connect", answers "createStream" with stream id 1 and "publish"
// with NetStream.Publish.Start. A "publish" on another stream (the client misread the answer)
// cannot start: the server drops the client, which hears it at once.
inline void PublishingScript(ScriptedServer& s, const RtmpMessage& m) {
  const std::string name = ScriptedServer::CommandName(m);
  if (name == "connect") {
    s.AcceptConnect();
  } else if (name == "createStream") {
    s.SendCommand("_result", ScriptedServer::CommandTxn(m), {AmfValue::Number(1)});
  } else if (name == "publish" && m.stream_id != 1) {
    s.Drop();
  } else if (name == "publish" && m.length() > 20) {
    s.SendCommand("onStatus", 0, {ScriptedServer::Status("status", "NetStream.Publish.Start", "started")}, 1);
  }
}

}  // namespace rtmp_test
