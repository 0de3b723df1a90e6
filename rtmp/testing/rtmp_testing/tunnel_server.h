// A small RTMP-over-HTTP tunnel server for tests: "/open/1" opens a TCP connection to a
// backend RTMP server and answers the session id; "/send", "/idle" and "/close" carry
// the bytes, each reply starting with the poll byte. Requests may arrive on keep-alive
// connections (ffmpeg's client) or one per connection (ours), in origin form or in the
// absolute form a proxy receives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtmp/rtmpt.h"
#include "rtmp_testing/scripted_server.h"
#include "vtl_testing/wait.h"

namespace rtmp_test {

class TunnelServer {
 public:
  struct Seen {
    std::string method_path;  // e.g. "/send/ABC/0", or "http://h:p/send/..." via a proxy
  };

  explicit TunnelServer(int backend_port) : backend_port_(backend_port) {
    listen_fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] { Accept(); });
  }
  ~TunnelServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
    for (auto& s : sessions_) ::close(s.second);
  }
  int port() const { return port_; }

  // Knobs.
  std::atomic<int> poll_byte{0x01};
  std::string session_reply;  // non-empty: sent instead of a real session id line
  std::atomic<bool> fail_send{false};
  // Replies in chunked transfer coding, cut into small chunks (one with an extension,
  // then a trailer) so a client has to reassemble the body across chunk boundaries.
  std::atomic<bool> chunked{false};

  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> g(m_);
    return paths_;
  }

 private:
  static bool ReadRequest(int fd, std::string& buf, std::string* line, std::string* body) {
    for (;;) {
      const size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string head = buf.substr(0, end);
        size_t len = 0;
        std::string lower = head;
        for (auto& c : lower) c = char(tolower(c));
        const size_t cl = lower.find("content-length:");
        if (cl != std::string::npos) len = size_t(std::atol(head.c_str() + cl + 15));
        if (buf.size() >= end + 4 + len) {
          *line = head.substr(0, head.find("\r\n"));
          *body = buf.substr(end + 4, len);
          buf.erase(0, end + 4 + len);
          return true;
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) return false;
      char tmp[65536];
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, size_t(n));
    }
  }

  static void SendRaw(int fd, const std::string& r) {
    size_t done = 0;
    while (done < r.size()) {
      const ssize_t s = ::send(fd, r.data() + done, r.size() - done, MSG_NOSIGNAL);
      if (s <= 0) return;
      done += size_t(s);
    }
  }

  void Reply(int fd, int status, const std::string& body) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                    "\r\nContent-Type: application/x-fcs\r\n";
    if (!chunked) {
      SendRaw(fd, r + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body);
      return;
    }
    r += "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n";
    size_t at = 0, piece = 1;
    while (at < body.size()) {
      const size_t n = std::min(piece, body.size() - at);
      char size[32];
      std::snprintf(size, sizeof size, "%zX%s\r\n", n, piece == 3 ? ";ext=1" : "");
      r += size + body.substr(at, n) + "\r\n";
      at += n;
      piece += 2;
    }
    SendRaw(fd, r + "0\r\nX-Trailer: 1\r\n\r\n");
  }

  std::string Drain(int backend) {
    std::string out;
    char tmp[65536];
    for (;;) {
      const ssize_t n = ::recv(backend, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(tmp, size_t(n));
    }
    return out;
  }

  void Serve(int fd) {
    std::string buf;
    std::string line, body;
    while (!stop_) {
      if (!ReadRequest(fd, buf, &line, &body)) {
        if (stop_) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          char c;
          if (::recv(fd, &c, 1, MSG_PEEK) <= 0) break;  // the client hung up
        }
        continue;
      }
      // "POST /cmd/id/seq HTTP/1.1", or with an absolute URI through a proxy.
      std::string target = line.substr(line.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      {
        std::lock_guard<std::mutex> g(m_);
        paths_.push_back(target);
      }
      std::string path = target;
      if (path.rfind("http://", 0) == 0) path = path.substr(path.find('/', 7));
      std::vector<std::string> parts;
      size_t start = 1;
      while (start <= path.size()) {
        size_t e = path.find('/', start);
        if (e == std::string::npos) e = path.size();
        parts.push_back(path.substr(start, e - start));
        start = e + 1;
      }
      const std::string cmd = parts.empty() ? "" : parts[0];
      if (cmd == "open") {
        if (!session_reply.empty()) {
          Reply(fd, 200, session_reply);
          continue;
        }
        const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(uint16_t(backend_port_));
        if (::connect(b, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
          ::close(b);
          Reply(fd, 503, "");
          continue;
        }
        std::string id;
        {
          std::lock_guard<std::mutex> g(m_);
          id = "S" + std::to_string(++next_id_) + "x";
          sessions_[id] = b;
        }
        Reply(fd, 200, id + "\n");
        continue;
      }
      int backend = -1;
      if (parts.size() >= 2) {
        std::lock_guard<std::mutex> g(m_);
        auto it = sessions_.find(parts[1]);
        if (it != sessions_.end()) backend = it->second;
      }
      if (backend < 0) {
        Reply(fd, 404, "");
        continue;
      }
      if (cmd == "send") {
        if (fail_send) {
          Reply(fd, 500, "");
          continue;
        }
        size_t done = 0;
        while (done < body.size()) {
          const ssize_t s = ::send(backend, body.data() + done, body.size() - done, MSG_NOSIGNAL);
          if (s <= 0) break;
          done += size_t(s);
        }
        // Give the backend a moment to answer so replies carry data promptly.
        pollfd p{backend, POLLIN, 0};
        ::poll(&p, 1, 5);
      }
      if (cmd == "close") {
        {
          std::lock_guard<std::mutex> g(m_);
          sessions_.erase(parts[1]);
        }
        ::close(backend);
        Reply(fd, 200, std::string(1, char(poll_byte.load())));
        continue;
      }
      Reply(fd, 200, std::string(1, char(poll_byte.load())) + Drain(backend));
    }
    ::close(fd);
  }

  void Accept() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  int backend_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex m_;
  std::map<std::string, int> sessions_;
  int next_id_ = 0;
  std::vector<std::string> paths_;
};

// Reads a tunnel client on a thread of its own, to see what a reply does to the client: the
// poll byte at its head sets the poll interval or, when it is not a poll byte, ends the read
// with a failure. Once the client has taken the reply in whole or the read has ended, the
// interval can no longer change: a test waits for that, not for the value it hopes for, so a
// wrong value fails at once. The read is aborted when the reader goes.
class PollReader {
 public:
  explicit PollReader(vtl::rtmp::RtmptClient& client) : client_(client) {
    thread_ = std::thread([this] {
      uint8_t buf[16];
      result_ = client_.Read(buf, sizeof buf);
      returned_ = true;
    });
  }
  ~PollReader() {
    client_.Abort();
    thread_.join();
  }
  PollReader(const PollReader&) = delete;
  PollReader& operator=(const PollReader&) = delete;

  // False only when neither came within the hang time-out.
  bool WaitReplyTakenOrReadEnded() {
    return vtl::testing::WaitUntil([this] { return returned_ || !client_.RequestPending(); });
  }
  bool returned() const { return returned_; }
  int result() const { return result_; }

 private:
  vtl::rtmp::RtmptClient& client_;
  std::atomic<int> result_{1};
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

}  // namespace rtmp_test
