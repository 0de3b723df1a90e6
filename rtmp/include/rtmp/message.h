// The unit every send channel and the chunk layer move: one RTMP message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace vtl::rtmp {

// Message types the client knows by number.
constexpr uint8_t kMsgSetChunkSize = 1;
constexpr uint8_t kMsgAbort = 2;
constexpr uint8_t kMsgAck = 3;
constexpr uint8_t kMsgUserControl = 4;
constexpr uint8_t kMsgWindowAckSize = 5;
constexpr uint8_t kMsgSetPeerBandwidth = 6;
constexpr uint8_t kMsgAudio = 8;
constexpr uint8_t kMsgVideo = 9;
constexpr uint8_t kMsgData = 18;
constexpr uint8_t kMsgSharedObject = 19;
constexpr uint8_t kMsgCommand = 20;

// Largest message the reader accepts from a server.
constexpr uint32_t kMaxIncomingMessage = 0xA00000;

struct RtmpMessage {
  static constexpr size_t kInitialReserve = 1024;

  uint8_t type = 0;
  uint32_t timestamp = 0;
  uint32_t stream_id = 0;  // 24 bits on the wire header, 32 in the chunk header
  std::vector<uint8_t> payload;

  RtmpMessage() { payload.reserve(kInitialReserve); }
  explicit RtmpMessage(uint8_t t, uint32_t ts = 0, uint32_t sid = 0) : type(t), timestamp(ts), stream_id(sid) {
    payload.reserve(kInitialReserve);
  }
  // A message whose size is known up front gets exactly that room: one allocation for
  // the bytes instead of a default reserve followed by a reallocation.
  RtmpMessage(uint8_t t, uint32_t ts, uint32_t sid, size_t capacity) : type(t), timestamp(ts), stream_id(sid) {
    payload.reserve(capacity);
  }

  uint32_t length() const { return static_cast<uint32_t>(payload.size()); }
  const uint8_t* data() const { return payload.data(); }
  uint8_t* data() { return payload.data(); }
  void SetLength(size_t n) { payload.resize(n); }
  void Append(const void* bytes, size_t n) {
    if (n == 0) return;
    // insert copies straight in; resize would first zero the new bytes.
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    payload.insert(payload.end(), p, p + n);
  }
};

using MessagePtr = std::unique_ptr<RtmpMessage>;

// Builds a message of the given type holding a copy of the bytes.
inline MessagePtr MakeMessage(uint8_t type, const void* bytes, size_t n, uint32_t ts = 0, uint32_t sid = 0) {
  auto m = std::make_unique<RtmpMessage>(type, ts, sid, bytes ? n : size_t(0));
  if (bytes) m->Append(bytes, n);
  return m;
}

}  // namespace vtl::rtmp
