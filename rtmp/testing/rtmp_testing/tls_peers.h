// Test peers for the secure tunnel: a throw-away certificate authority made at run time,
// a TLS terminator that forwards plain bytes to a local port (what a TLS front end does
// in front of a tunnel server), and an HTTP proxy that answers CONNECT and relays bytes.
// All listen on 127.0.0.1 only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtmp_testing/peers.h"
#include "rtmp_testing/scripted_server.h"

namespace rtmp_test {

// Carries a test client's bytes through a TLS or proxy hop to a loopback port, using blocking
// sockets and short polls so that a stop flag is noticed. The base relay runs an accept loop and
// one thread per client, and its subclasses supply the per-client work, dialling the inner port
// and copying both ways until either side ends. A generated certificate feeds the in-process TLS
// end through an SSL_CTX and the stunnel process through a PEM file. Subclasses start the threads
// in their constructors and stop them in their destructors, because those threads use subclass
// members.
inline int ConnectLoopback(int port) {
  const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(port));
  if (::connect(b, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(b);
    return -1;
  }
  return b;
}

// Loops because send may take only part of the buffer: with 10 bytes to go and 4 taken, p moves on
// 4 and n becomes 6. MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE
// that would end the test process.
inline bool SendAllFd(int fd, const char* p, size_t n) {
  while (n) {
    const ssize_t s = ::send(fd, p, n, MSG_NOSIGNAL);
    if (s <= 0) return false;
    p += s;
    n -= size_t(s);
  }
  return true;
}

// A self-signed certificate for the given names (DNS names and IP addresses), with its key.
class TestCertificate {
 public:
  explicit TestCertificate(const std::string& subject_alt_names) {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Valid from one hour before now to one hour after: made at 12:00, it holds from 11:00 to
    // 13:00, which tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vantrel test"), -1, -1,
                               0);
    // Issuer equals subject, and CA:TRUE is added below, so a client can load this one certificate
    // as its trust root and also meet it as the server's.
    X509_set_issuer_name(cert_, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
    AddExt(&ctx, NID_subject_alt_name, subject_alt_names);
    AddExt(&ctx, NID_basic_constraints, "critical,CA:TRUE");
    // Signing comes last because the signature covers the names, dates, key and extensions; a
    // field changed afterwards would no longer verify.
    X509_sign(cert_, key_, EVP_sha256());
  }
  ~TestCertificate() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  std::string Pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert_);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    // The pointer leads into the BIO's own memory, so the text is copied before BIO_free releases
    // it.
    std::string out(data, size_t(n));
    BIO_free(b);
    return out;
  }

  std::string KeyPem() const {
    BIO* b = BIO_new(BIO_s_mem());
    // With no cipher given the key is written unencrypted, so a server can load it without asking
    // for a passphrase.
    PEM_write_bio_PrivateKey(b, key_, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string out(data, size_t(n));
    BIO_free(b);
    return out;
  }

  // The caller owns the result and frees it with SSL_CTX_free. The context holds its own
  // references to the certificate and key, so it may outlive this object.
  SSL_CTX* NewServerContext() const {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(c, cert_);
    SSL_CTX_use_PrivateKey(c, key_);
    return c;
  }

 private:
  void AddExt(X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    // X509_add_ext stores a copy, appended at the end for position -1, so the extension made here
    // is still ours to free.
    X509_add_ext(cert_, e, -1);
    X509_EXTENSION_free(e);
  }
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

// Base for the two relays: accepts connections and serves each on its own thread.
class Relay {
 public:
  virtual ~Relay() = default;
  int port() const { return port_; }

 protected:
  // Called from the subclass constructor's body, when its members exist and the virtual Serve
  // resolves to the subclass.
  void Start() {
    listen_fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 20 ms limit lets the loop look at stop_ again when no client comes.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> g(m_);
        workers_.emplace_back([this, fd] {
          Serve(fd);
          ::close(fd);
        });
      }
    });
  }
  // Must run in the subclass destructor, while Serve and the members it uses still exist. The
  // accept thread is joined first, so workers_ can no longer grow and is walked without the lock.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& t : workers_) t.join();
    workers_.clear();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }
  virtual void Serve(int fd) = 0;

  std::atomic<bool> stop_{false};
  std::mutex m_;

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// TLS on the outside, plain TCP to `target_port` on the inside.
class TlsFrontend : public Relay {
 public:
  TlsFrontend(const TestCertificate& cert, int target_port) : target_(target_port), ctx_(cert.NewServerContext()) {
    Start();
  }
  ~TlsFrontend() override {
    // Workers create their SSL objects from ctx_, so they must be finished before it is freed.
    Stop();
    SSL_CTX_free(ctx_);
  }
  int handshakes() const { return handshakes_; }

 private:
  void Serve(int fd) override {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // The inner connection is opened only after a completed handshake; if either step fails,
    // nothing is forwarded and the client is closed.
    const int inner = SSL_accept(ssl) == 1 ? ConnectLoopback(target_) : -1;
    if (inner >= 0) {
      ++handshakes_;
      char buf[16384];
      while (!stop_) {
        pollfd p[2] = {{fd, POLLIN, 0}, {inner, POLLIN, 0}};
        // Bytes already decrypted inside the SSL object don't show up in poll, so they are checked
        // first. When poll is skipped for them, revents keeps its initial 0 and the inner side
        // waits for the next round.
        if (SSL_pending(ssl) == 0 && ::poll(p, 2, 50) <= 0) continue;
        if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) {
            const int e = SSL_get_error(ssl, n);
            // Only part of a record, or no application data, has come; the loop polls again.
            if (e == SSL_ERROR_WANT_READ) continue;
            break;
          }
          if (!SendAllFd(inner, buf, size_t(n))) break;
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = ::recv(inner, buf, sizeof buf, 0);
          if (n <= 0 || SSL_write(ssl, buf, int(n)) != int(n)) break;
        }
      }
      ::close(inner);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  int target_;
  SSL_CTX* ctx_;
  std::atomic<int> handshakes_{0};
};

// An HTTP proxy that only answers CONNECT to 127.0.0.1 and relays the bytes.
class ConnectProxy : public Relay {
 public:
  ConnectProxy() { Start(); }
  ~ConnectProxy() override { Stop(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }

 private:
  void Serve(int fd) override {
    std::string head;
    char c;
    // Reads one byte at a time so that nothing past the blank line is consumed: what follows
    // belongs to the tunnel and must reach the relay loop.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      pollfd p{fd, POLLIN, 0};
      if (stop_ || ::poll(&p, 1, 50) < 0) return;
      if (!(p.revents & POLLIN)) continue;
      if (::recv(fd, &c, 1, 0) != 1) return;
      head += c;
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard<std::mutex> g(m_);
      // Recorded before the target is judged, so refused requests are listed too.
      requests_.push_back(line);
    }
    const std::string prefix = "CONNECT 127.0.0.1:";
    const int inner = line.rfind(prefix, 0) == 0 ? ConnectLoopback(std::atoi(line.c_str() + prefix.size())) : -1;
    if (inner < 0) {
      const char refuse[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      SendAllFd(fd, refuse, sizeof refuse - 1);
      return;
    }
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    // The minus 1 leaves out the string's terminating zero, which the client would otherwise read
    // as the first tunnelled byte.
    SendAllFd(fd, ok, sizeof ok - 1);
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{fd, POLLIN, 0}, {inner, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        // Index 1 - i is the opposite socket: bytes read from the client (0) go to the inner side
        // (1), and the reverse. An end on either side closes both directions.
        done = n <= 0 || !SendAllFd(p[1 - i].fd, buf, size_t(n));
      }
      if (done) break;
    }
    ::close(inner);
  }

  std::vector<std::string> requests_;
};

inline const char* kStunnel = "/usr/bin/stunnel4";

inline bool StunnelAvailable() { return access(kStunnel, X_OK) == 0; }

// stunnel4 as the TLS front end: an independent TLS server in front of `target_port`.
class StunnelFrontend {
 public:
  StunnelFrontend(const TestCertificate& cert, int target_port) {
    dir_ = MakeTempDir("stunnel");
    port_ = ClosedPort();
    // Certificate and key share one file because the configuration names only "cert". Each
    // temporary stream closes at the end of its statement, so both files are complete before
    // stunnel starts.
    std::ofstream(dir_ + "/cert.pem") << cert.Pem() << cert.KeyPem();
    std::ofstream(dir_ + "/stunnel.conf")
        << "foreground = yes\npid =\noutput = " << dir_ << "/stunnel.log\n"
        << "[tunnel]\naccept = 127.0.0.1:" << port_ << "\nconnect = 127.0.0.1:" << target_port << "\ncert = " << dir_
        << "/cert.pem\n";
    const std::string conf = dir_ + "/stunnel.conf";
    char* argv[] = {const_cast<char*>(kStunnel), const_cast<char*>(conf.c_str()), nullptr};
    // After this, pid_ is positive only for a spawned process not yet reaped. The constructor
    // reports no failure, so a test asks running().
    if (posix_spawn(&pid_, kStunnel, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    if (pid_ > 0) WaitUntilListening(&pid_, port_);
  }
  ~StunnelFrontend() {
    // The guard matters: kill with -1 would signal every process the user may signal. Reaping
    // before the folder is removed means stunnel no longer writes its log there.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool running() const { return pid_ > 0 && PortAccepts(port_); }
  int port() const { return port_; }
  std::string Log() const { return Capture("cat " + dir_ + "/stunnel.log 2>/dev/null | tail -20"); }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace rtmp_test
