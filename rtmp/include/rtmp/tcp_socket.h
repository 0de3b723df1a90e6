// Blocking IPv4 TCP socket of one engine. Connecting is non-blocking underneath (poll),
// so a stop request or a time-out ends an attempt on an unreachable host. Shutdown wakes
// a receive blocked on another thread; the descriptor is closed only by Close.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

namespace vtl::rtmp {

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket() { Close(); }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // stopped: polled while connecting; timeout_ms bounds the attempt.
  bool Connect(const char* host, int port, bool keep_nagle, const std::function<bool()>& stopped,
               int timeout_ms = 10000);
  int Send(const void* bytes, size_t n);  // count sent, -1 on error, kSendTimedOut
  // A send that moves no byte for this long gives up (0: wait without limit).
  void SetSendTimeout(int ms);
  static constexpr int kSendTimedOut = -2;
  int Receive(void* buffer, size_t n);  // count received; 0 (peer closed) and errors give -1
  void Shutdown();                      // wakes a blocked Receive; keeps the descriptor
  void Close();
  bool is_open() const { return fd_.load() >= 0; }

  // Resolves the host the way Connect does: "localhost" (exactly), null and empty are
  // 127.0.0.1; a dotted address; otherwise the name service. IPv4 only.
  static bool Resolve(const char* host, uint32_t* addr_be);

 private:
  std::atomic<int> fd_{-1};
};

}  // namespace vtl::rtmp
