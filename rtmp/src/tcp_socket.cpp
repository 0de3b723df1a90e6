/*
 * Wraps one blocking IPv4 TCP connection for a client. Connect resolves the host, connects within
 * a time limit and stores the descriptor only on success; Send and Receive then use it. The atomic
 * fd_ is the shared state: -1 means not connected, and Shutdown wakes a thread blocked in a
 * transfer before Close gives the descriptor up.
 */
#include "rtmp/tcp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vtl::rtmp {

// Null, empty and "localhost" give the loopback address without a lookup, and a dotted address
// needs none either. Otherwise the first IPv4 result is taken. The address is in network byte
// order.
bool TcpSocket::Resolve(const char* host, uint32_t* addr_be) {
  if (!host || !*host || std::strcmp(host, "localhost") == 0) {
    *addr_be = htonl(INADDR_LOOPBACK);
    return true;
  }
  in_addr a{};
  if (inet_pton(AF_INET, host, &a) == 1) {
    *addr_be = a.s_addr;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
  *addr_be = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return true;
}

bool TcpSocket::Connect(const char* host, int port, bool keep_nagle, const std::function<bool()>& stopped,
                        int timeout_ms) {
  Close();
  if (port < 0 || port > 65535) return false;
  uint32_t addr;
  if (!Resolve(host, &addr)) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = addr;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return false;
  }
  if (rc != 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // fd_ is not set yet, so Shutdown cannot interrupt this wait; the callback can, being asked
      // at least about every 50 ms.
      if (stopped && stopped()) {
        ::close(fd);
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::close(fd);
        return false;
      }
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) {
        ::close(fd);
        return false;
      }
      if (r > 0) break;
    }
    // Writable can also mean refused, so the socket's error decides.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return false;
    }
  }
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  if (!keep_nagle) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int sndbuf = 262144;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  fd_ = fd;
  return true;
}

// May accept fewer than n bytes, and the caller must send the rest.
int TcpSocket::Send(const void* bytes, size_t n) {
  const int fd = fd_.load();
  if (fd < 0) return -1;
  for (;;) {
    const ssize_t r = ::send(fd, bytes, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    // On a blocking socket this means that the time from SetSendTimeout ran out; the connection
    // itself may still be good.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kSendTimedOut;
    return r < 0 ? -1 : int(r);
  }
}

void TcpSocket::SetSendTimeout(int ms) {
  const int fd = fd_.load();
  if (fd < 0) return;
  // A zero timeval means no time limit, which is what ms of 0 or less selects. 1500 becomes 1 s
  // and 500000 us.
  timeval tv{};
  if (ms > 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The peer's orderly end and an error both return -1.
int TcpSocket::Receive(void* buffer, size_t n) {
  const int fd = fd_.load();
  if (fd < 0) return -1;
  for (;;) {
    const ssize_t r = ::recv(fd, buffer, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r <= 0 ? -1 : int(r);
  }
}

void TcpSocket::Shutdown() {
  const int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void TcpSocket::Close() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace vtl::rtmp
