/*
 * Carries a byte stream inside HTTP POST requests, sent directly or through a proxy named by the
 * environment, with optional TLS. HttpRequest performs one exchange: Open connects, sends the body
 * and parses the reply head, then Read hands out the reply body. RtmptClient::Open obtains a
 * session id, Request posts data under it and queues the reply, and Read drains the queued replies
 * in order. tunnel_lock_ guards the session and sequence number, list_lock_ the replies,
 * read_lock_ the abort flag and open_lock_ the request still opening. Where two are held,
 * tunnel_lock_ is taken before list_lock_.
 */
#include "rtmp/rtmpt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "rtmp/engine.h"
#include "rtmp/tcp_socket.h"

namespace vtl::rtmp {

namespace {

constexpr size_t kMaxHead = 16384;

// Built on first use and shared by later connections; the static initialiser runs once even with
// concurrent callers. A null result from SSL_CTX_new is kept, and TLS requests then fail in
// HttpRequest::Open.
SSL_CTX* TlsContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c) {
      SSL_CTX_set_default_verify_paths(c);  // honours SSL_CERT_FILE / SSL_CERT_DIR
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    }
    return c;
  }();
  return ctx;
}

// Changes ASCII letters only, whatever the locale.
std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

uint32_t NowMs() { return SystemClock()->NowMs(); }

void Sleep20() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

}  // namespace

// An empty host in the result means a direct connection. The lower-case variables win, and an
// empty one counts as unset. The same setting serves plain and TLS requests.
ProxySetting ProxyFor(const std::string& host) {
  ProxySetting p;
  const char* env = std::getenv("http_proxy");
  if (!env || !*env) env = std::getenv("HTTP_PROXY");
  if (!env || !*env) return p;
  const char* np = std::getenv("no_proxy");
  if (!np || !*np) np = std::getenv("NO_PROXY");
  if (np && *np) {
    const std::string h = Lower(host);
    std::string list = np;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      std::string item = Lower(list.substr(start, end - start));
      while (!item.empty() && item.front() == ' ') item.erase(0, 1);
      while (!item.empty() && item.back() == ' ') item.pop_back();
      if (item == "*") return p;
      if (!item.empty() && item[0] == '.') item.erase(0, 1);
      // A suffix counts only at a label boundary: example.com matches api.example.com, where h[3]
      // is the dot, but not myexample.com.
      if (!item.empty() &&
          (h == item || (h.size() > item.size() && h.compare(h.size() - item.size(), item.size(), item) == 0 &&
                         h[h.size() - item.size() - 1] == '.')))
        return p;
      start = end + 1;
    }
  }
  std::string s = env;
  const size_t scheme = s.find("://");
  if (scheme != std::string::npos) s = s.substr(scheme + 3);
  const size_t at = s.rfind('@');
  if (at != std::string::npos) s = s.substr(at + 1);
  const size_t slash = s.find('/');
  if (slash != std::string::npos) s = s.substr(0, slash);
  const size_t colon = s.rfind(':');
  p.port = 80;
  if (colon != std::string::npos) {
    p.port = std::atoi(s.c_str() + colon + 1);
    s = s.substr(0, colon);
  }
  p.host = s;
  // atoi gives 0 for text that is no number, so "proxy:abc" leads to a direct connection, not to
  // port 80.
  if (p.host.empty() || p.port <= 0 || p.port > 65535) p = ProxySetting();
  return p;
}

// ---------------------------------------------------------------- HttpRequest

bool HttpRequest::ConnectTcp(const std::string& host, int port, int timeout_ms) {
  uint32_t addr;
  if (port <= 0 || port > 65535 || !TcpSocket::Resolve(host.c_str(), &addr)) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Stored before connecting so that Abort can reach the socket from another thread. The failure
  // returns below leave it set, and Open then calls Close to release it.
  fd_ = fd;
  const int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = addr;
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc != 0 && errno != EINPROGRESS) return false;
  if (rc != 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (aborted_ || std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{fd, POLLOUT, 0};
      // Waiting in slices of 50 ms lets the loop notice an abort or the deadline soon after it
      // happens.
      const int r = ::poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) return false;
      if (r > 0) break;
    }
    // A socket also turns writable when the connection attempt failed, so only SO_ERROR tells
    // success from failure.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  // Back to blocking mode, because the receive and send time-outs set below have no effect on
  // non-blocking calls.
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A peer that stalls (a TLS handshake or a reply that never comes) counts as broken
  // after the time-out rather than hanging the caller.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return !aborted_;
}

// Returns true only once all n bytes were accepted. SSL_write takes an int length, hence the cap
// of 1 << 30 per call; the loop sends the rest.
bool HttpRequest::SendAll(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    int r;
    if (ssl_) {
      r = SSL_write(ssl_, c, int(n > 1 << 30 ? 1 << 30 : n));
      if (r <= 0) return false;
    } else {
      const ssize_t s = ::send(fd_.load(), c, n, MSG_NOSIGNAL);
      if (s < 0 && errno == EINTR) continue;
      if (s <= 0) return false;
      r = int(s);
    }
    c += r;
    n -= size_t(r);
  }
  return true;
}

// End of stream, time-out and error all come back as -1, so callers cannot tell them apart and
// never see 0.
int HttpRequest::RecvSome(void* p, size_t n) {
  if (aborted_) return -1;
  if (ssl_) {
    const int r = SSL_read(ssl_, p, int(n > 1 << 30 ? 1 << 30 : n));
    return r > 0 ? r : -1;
  }
  for (;;) {
    const ssize_t r = ::recv(fd_.load(), p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? int(r) : -1;
  }
}

// Receives whole blocks, so the start of the body may arrive with the head; that surplus goes to
// pre_, which ReadRaw serves before the socket. The head keeps the CRLF of its last line, so each
// header line ends the same way for the searches in Open.
bool HttpRequest::ReadHead(std::string* head) {
  std::string buf;
  char tmp[2048];
  for (;;) {
    const size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      *head = buf.substr(0, end + 2);
      pre_ = buf.substr(end + 4);
      pre_pos_ = 0;
      return true;
    }
    if (buf.size() > kMaxHead) return false;
    const int r = RecvSome(tmp, sizeof tmp);
    if (r <= 0) return false;
    buf.append(tmp, size_t(r));
  }
}

// Ends an earlier exchange first. Returns true only for a 2xx status with the body framing worked
// out, and the failure paths close the connection.
bool HttpRequest::Open(const std::string& host, const std::string& path, int port, const uint8_t* body, size_t length,
                       bool secure, int timeout_ms) {
  Close();
  aborted_ = false;
  const ProxySetting proxy = ProxyFor(host);
  const bool via_proxy = !proxy.host.empty();
  if (!ConnectTcp(via_proxy ? proxy.host : host, via_proxy ? proxy.port : port, timeout_ms)) {
    Close();
    return false;
  }
  const std::string authority = host + ":" + std::to_string(port);
  if (secure) {
    if (via_proxy) {
      // Through the proxy, TLS runs inside a CONNECT tunnel.
      const std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
      std::string head;
      // In "HTTP/1.1 200" index 9 is the first status digit, and 12 is the length up to the last
      // one. Surplus bytes in pre_ are refused because OpenSSL reads the socket itself and would
      // miss them.
      if (!SendAll(req.data(), req.size()) || !ReadHead(&head) || head.size() < 12 || head.compare(9, 1, "2") != 0 ||
          !pre_.empty()) {
        Close();
        return false;
      }
    }
    SSL_CTX* ctx = TlsContext();
    ssl_ = ctx ? SSL_new(ctx) : nullptr;
    // A dotted address is checked against the certificate's IP entries and is not sent
    // as a server name (SNI carries host names only); a name is checked as a name.
    in_addr literal;
    const bool is_ip = inet_pton(AF_INET, host.c_str(), &literal) == 1;
    const bool named =
        ssl_ && (is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1
                       : SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 && SSL_set1_host(ssl_, host.c_str()) == 1);
    if (!named || SSL_set_fd(ssl_, fd_.load()) != 1 || SSL_connect(ssl_) != 1) {
      // The OpenSSL error queue belongs to the thread, so entries left here could be mistaken for
      // the result of a later TLS call.
      ERR_clear_error();
      Close();
      return false;
    }
  }
  std::string req = "POST ";
  // A proxy needs the absolute URL to find the target; a direct server or the far end of a tunnel
  // gets just the path.
  req += (via_proxy && !secure) ? "http://" + authority + path : path;
  req += " HTTP/1.1\r\nHost: " + authority +
         "\r\nUser-Agent: Brisco Zekt\r\nContent-Type: application/x-fcs\r\nPragma: no-cache\r\n"
         "Cache-Control: no-cache\r\nConnection: close\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
  std::string head;
  if (!SendAll(req.data(), req.size()) || (length && !SendAll(body, length)) || !ReadHead(&head)) {
    Close();
    return false;
  }
  // Status line: HTTP/1.x NNN ...
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) {
    Close();
    return false;
  }
  status_ = std::atoi(head.c_str() + 9);
  if (status_ < 200 || status_ > 299) {
    Close();
    return false;
  }
  const std::string lower = Lower(head);
  // The leading CRLF ties the match to the start of a line. It makes 17 characters with
  // "content-length:", and strtoull skips blanks before the digits.
  size_t pos = lower.find("\r\ncontent-length:");
  if (pos != std::string::npos) {
    has_length_ = true;
    remaining_ = std::strtoull(lower.c_str() + pos + 17, nullptr, 10);
  }
  pos = lower.find("\r\ntransfer-encoding:");
  // The word must stand before the end of this header's own line. Chunked framing overrides a
  // content length, and remaining_ at 0 makes Read expect a size line first.
  if (pos != std::string::npos && lower.find("chunked", pos) < lower.find("\r\n", pos + 2)) {
    chunked_ = true;
    has_length_ = false;
    remaining_ = 0;
  }
  // A stated length of 0 ends the body at once. With neither header done_ stays false, and the
  // body runs until the connection ends.
  done_ = has_length_ && remaining_ == 0;
  return true;
}

int HttpRequest::ReadRaw(uint8_t* buffer, size_t n) {
  if (pre_pos_ < pre_.size()) {
    const size_t k = std::min(n, pre_.size() - pre_pos_);
    std::memcpy(buffer, pre_.data() + pre_pos_, k);
    pre_pos_ += k;
    return int(k);
  }
  return RecvSome(buffer, n);
}

// Returns between 1 and n bytes, or -1 at the end of the body, on failure or when n is 0.
int HttpRequest::Read(uint8_t* buffer, size_t n) {
  if (done_ || n == 0 || fd_.load() < 0) return -1;
  if (chunked_) {
    if (remaining_ == 0) {
      // Chunk size line (hex), possibly after the CRLF that ends the previous chunk.
      std::string line;
      for (;;) {
        uint8_t c;
        if (ReadRaw(&c, 1) != 1) return -1;
        if (c == '\n') {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.empty()) continue;
          break;
        }
        if (line.size() > 64) return -1;
        line += char(c);
      }
      char* end = nullptr;
      // "1A" gives 26 bytes of data. Once they are consumed, the next call meets the chunk's
      // closing CRLF as an empty line and skips it. Parsing stops at the first character that is
      // not hex, so an extension after ";" is ignored.
      remaining_ = std::strtoull(line.c_str(), &end, 16);
      if (end == line.c_str()) return -1;
      if (remaining_ == 0) {
        done_ = true;
        return -1;
      }
    }
    const size_t want = size_t(std::min<uint64_t>(n, remaining_));
    const int r = ReadRaw(buffer, want);
    if (r <= 0) return -1;
    remaining_ -= uint64_t(r);
    return r;
  }
  const size_t want = has_length_ ? size_t(std::min<uint64_t>(n, remaining_)) : n;
  const int r = ReadRaw(buffer, want);
  if (r <= 0) {
    done_ = true;
    return -1;
  }
  if (has_length_) {
    remaining_ -= uint64_t(r);
    if (remaining_ == 0) done_ = true;
  }
  return r;
}

// Meant to be called while another thread is blocked in this request: shutdown wakes that call but
// leaves the descriptor for Close to release. aborted_ stays set until the next Open.
void HttpRequest::Abort() {
  aborted_ = true;
  const int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void HttpRequest::Close() {
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  // SSL_set_fd leaves ownership of the descriptor here, so SSL_free has not closed it. The
  // exchange keeps a second Close from closing the same number again.
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  pre_.clear();
  pre_pos_ = 0;
  chunked_ = has_length_ = done_ = false;
  remaining_ = 0;
  status_ = 0;
}

// ---------------------------------------------------------------- RtmptClient

RtmptClient::~RtmptClient() {
  Abort();
  Close();
}

void RtmptClient::ReleaseReplies() {
  std::lock_guard<std::mutex> g(list_lock_);
  // Read may hold its own reference to a reply and be blocked in it, so dropping the list entry is
  // not enough; the abort wakes that call.
  for (auto& r : replies_) r->req->Abort();
  replies_.clear();
  if (reading_) reading_->req->Abort();
  reading_.reset();
}

// Posts one zero byte and accepts an id of 1 to 31 characters ended by a line feed. The session
// fields are filled in only after that succeeds.
bool RtmptClient::Open(const std::string& host, int port, bool secure, int timeout_ms) {
  Close();
  {
    std::lock_guard<std::mutex> g(read_lock_);
    abort_ = false;
  }
  HttpRequest req;
  {
    std::lock_guard<std::mutex> g(open_lock_);
    open_req_ = &req;
  }
  const uint8_t zero = 0;
  bool ok = req.Open(host, "/open/1", port, &zero, 1, secure, timeout_ms);
  std::string id;
  if (ok) {
    // The reply is the session id and a line feed.
    for (;;) {
      uint8_t c;
      if (req.Read(&c, 1) != 1) {
        ok = false;
        break;
      }
      if (c == '\n') break;
      if (c == '\r') continue;
      id += char(c);
      if (id.size() >= 32) {
        ok = false;
        break;
      }
    }
    if (id.empty()) ok = false;
  }
  {
    // req lives on this stack, so the pointer is withdrawn under open_lock_ before req goes away;
    // Abort and Close use it under the same lock.
    std::lock_guard<std::mutex> g(open_lock_);
    open_req_ = nullptr;
  }
  req.Close();
  std::lock_guard<std::mutex> g(tunnel_lock_);
  if (!ok) {
    session_.clear();
    return false;
  }
  host_ = host;
  port_ = port;
  secure_ = secure;
  timeout_ms_ = timeout_ms;
  session_ = id;
  seq_ = 0;
  poll_ref_ = NowMs();
  poll_interval_ = 0;
  return true;
}

// Returns length once the reply's head has arrived, or -1. The reply's data is left for Read.
int RtmptClient::Request(const char* command, const uint8_t* body, size_t length) {
  // At most two requests outstanding.
  for (;;) {
    {
      std::lock_guard<std::mutex> g(list_lock_);
      if (replies_.size() <= 1) break;
    }
    {
      std::lock_guard<std::mutex> g(read_lock_);
      if (abort_) return -1;
    }
    if (engine_ && engine_->stopped() && std::strcmp(command, "/close") != 0) return -1;
    Sleep20();
  }
  // Held through the whole exchange, so requests go out in the order of their sequence numbers.
  // With session ab12, a close as the second request posts to /close/ab12/1. A number is used up
  // even when its request fails.
  std::lock_guard<std::mutex> g(tunnel_lock_);
  if (session_.empty()) return -1;
  const std::string path = std::string(command) + "/" + session_ + "/" + std::to_string(seq_++);
  auto reply = std::make_shared<Reply>();
  reply->req = std::make_unique<HttpRequest>();
  const bool closing = std::strcmp(command, "/close") == 0;
  const bool ok = reply->req->Open(host_, path, port_, body, length, secure_, closing ? 2000 : timeout_ms_);
  // The session ends here even if the server could not be reached, and the reply to a close is not
  // queued.
  if (closing) session_.clear();
  if (!ok) return -1;  // a failed request is a failure, never a silent success
  if (!closing) {
    std::lock_guard<std::mutex> l(list_lock_);
    replies_.push_back(std::move(reply));
  }
  return int(length);
}

bool RtmptClient::RequestPending() {
  std::lock_guard<std::mutex> g(list_lock_);
  return !replies_.empty() || reading_ != nullptr;
}

// Blocks until data arrives. Returns 0 without a session, and -1 after an abort, an engine stop or
// a bad first byte.
int RtmptClient::Read(uint8_t* buffer, size_t n) {
  {
    std::lock_guard<std::mutex> g(tunnel_lock_);
    if (session_.empty()) return 0;
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> g(read_lock_);
      if (abort_) {
        // The flag is consumed here, so one Abort ends one Read.
        abort_ = false;
        return -1;
      }
    }
    if (engine_ && engine_->stopped()) return -1;
    // This extra reference keeps the request alive while it is read outside list_lock_, even if
    // ReleaseReplies drops reading_ meanwhile.
    std::shared_ptr<Reply> cur;
    {
      std::lock_guard<std::mutex> g(list_lock_);
      if (!reading_ && !replies_.empty()) {
        reading_ = replies_.front();
        replies_.pop_front();
      }
      cur = reading_;
    }
    if (!cur) {
      if (ElapsedMs(NowMs(), poll_ref_) >= poll_interval_ && engine_) engine_->SetTunnelIdle();
      Sleep20();
      continue;
    }
    if (cur->first_byte_unread) {
      uint8_t b = 0;
      const int r = cur->req->Read(&b, 1);
      // The first byte of each reply is not stream data. It must be odd, and its upper seven bits
      // set the poll interval: 5 gives 2 * 32 = 64 ms.
      if (r != 1 || !(b & 1)) return -1;
      cur->first_byte_unread = false;
      poll_interval_ = uint32_t(b >> 1) * 32;
      poll_ref_ = NowMs();
      Sleep20();
      continue;
    }
    const int r = cur->req->Read(buffer, n);
    if (r < 0) {
      std::lock_guard<std::mutex> g(list_lock_);
      // This reply is used up, and clearing reading_ lets the next round take the next one.
      // ReleaseReplies may already have cleared it, hence the comparison.
      if (reading_ == cur) reading_.reset();
      cur.reset();
      Sleep20();
      continue;
    }
    if (r > 0) return r;
    Sleep20();
  }
}

// The flag stops the waiting loops in Read and Request, while the two request aborts wake calls
// blocked on a socket.
void RtmptClient::Abort() {
  {
    std::lock_guard<std::mutex> g(read_lock_);
    abort_ = true;
  }
  {
    std::lock_guard<std::mutex> g(open_lock_);
    if (open_req_) open_req_->Abort();
  }
  std::lock_guard<std::mutex> g(list_lock_);
  if (reading_) reading_->req->Abort();
}

void RtmptClient::Close() {
  bool has_session;
  {
    std::lock_guard<std::mutex> g(tunnel_lock_);
    has_session = !session_.empty();
  }
  if (has_session) {
    // Emptying the list first keeps the close request below from waiting behind outstanding
    // replies.
    ReleaseReplies();
    if (engine_) engine_->Wake();
    const uint8_t zero = 0;
    Request("/close", &zero, 1);
  } else {
    // session_ is set only at the end of Open, so without one another thread may still be opening;
    // this breaks its request off.
    std::lock_guard<std::mutex> g(open_lock_);
    if (open_req_) open_req_->Abort();
  }
  // A Request that was under way during the first release may have queued its reply since.
  ReleaseReplies();
  std::lock_guard<std::mutex> g(tunnel_lock_);
  session_.clear();
  host_.clear();
  port_ = 0;
  secure_ = false;
  seq_ = 0;
  poll_interval_ = 0;
}

}  // namespace vtl::rtmp
