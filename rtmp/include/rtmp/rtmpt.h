// RTMP carried in HTTP POST requests: a tunnel session ("/open/1"), outgoing bytes in
// "/send" requests, polling with "/idle", the server's bytes in the reply bodies.
// Requests go through our own small HTTP/1.1 client (one connection per request),
// through the proxy named by http_proxy unless no_proxy exempts the host, and over TLS
// (OpenSSL, certificate and host name verified) for the secure tunnel.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

struct ssl_st;

namespace vtl::rtmp {

class RtmpEngine;

// Proxy choice for a host: empty host when the request goes direct.
struct ProxySetting {
  std::string host;
  int port = 0;
};
ProxySetting ProxyFor(const std::string& host);

class HttpRequest {
 public:
  HttpRequest() = default;
  ~HttpRequest() { Close(); }
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // Connects, sends the POST and reads the reply's status and headers; false on any
  // failure, a status other than 2xx included.
  bool Open(const std::string& host, const std::string& path, int port, const uint8_t* body, size_t length, bool secure,
            int timeout_ms = 10000);
  // Reply body bytes; -1 when the reply is complete or broken.
  int Read(uint8_t* buffer, size_t n);
  // Wakes a blocked Open or Read from another thread.
  void Abort();
  void Close();
  int status() const { return status_; }

 private:
  bool ConnectTcp(const std::string& host, int port, int timeout_ms);
  bool SendAll(const void* p, size_t n);
  int RecvSome(void* p, size_t n);
  bool ReadHead(std::string* head);
  int ReadRaw(uint8_t* buffer, size_t n);

  std::atomic<int> fd_{-1};
  std::atomic<bool> aborted_{false};
  ssl_st* ssl_ = nullptr;
  int status_ = 0;
  // Buffered bytes received beyond the headers.
  std::string pre_;
  size_t pre_pos_ = 0;
  bool chunked_ = false;
  bool has_length_ = false;
  uint64_t remaining_ = 0;  // body bytes left (content length or current chunk)
  bool done_ = false;
};

class RtmptClient {
 public:
  explicit RtmptClient(RtmpEngine* engine) : engine_(engine) {}
  ~RtmptClient();

  bool Open(const std::string& host, int port, bool secure, int timeout_ms = 10000);
  // Sends a request; the body length, or -1 on failure.
  int Request(const char* command, const uint8_t* body, size_t length);
  // The server's bytes: a count, 0 without session, -1 when the tunnel is broken.
  int Read(uint8_t* buffer, size_t n);
  void Close();
  void Abort();
  bool RequestPending();
  const std::string& session() const { return session_; }
  uint32_t poll_interval_ms() const { return poll_interval_; }

 private:
  struct Reply {
    std::unique_ptr<HttpRequest> req;
    bool first_byte_unread = true;
  };
  void ReleaseReplies();

  RtmpEngine* engine_;
  std::string host_;
  int port_ = 0;
  bool secure_ = false;
  int timeout_ms_ = 10000;
  std::string session_;
  uint32_t seq_ = 0;
  std::mutex tunnel_lock_;
  std::mutex list_lock_;
  std::deque<std::shared_ptr<Reply>> replies_;
  std::shared_ptr<Reply> reading_;
  std::atomic<uint32_t> poll_interval_{0};
  uint32_t poll_ref_ = 0;
  std::mutex open_lock_;
  HttpRequest* open_req_ = nullptr;
  std::mutex read_lock_;
  bool abort_ = false;
};

}  // namespace vtl::rtmp
