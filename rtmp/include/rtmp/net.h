// Public face of the RTMP client: plain abstract interfaces, no reference counting.
// Objects the client creates are deleted through the first operation of their
// interface; results are bools or plain integers; texts are zero-terminated 8-bit
// strings (UTF-8) and may be null where stated.
#pragma once

#include <cstdint>

namespace vtl::rtmp {

class IResultHandler {
 public:
  virtual ~IResultHandler() = default;
  // AMF0 values that follow the command object of the "_result" answer.
  virtual void OnResult(const uint8_t* bytes, uint32_t length) = 0;
  // Texts from the info object of the "_error" answer, null where absent.
  virtual void OnError(const char* code, const char* level, const char* description) = 0;
};

// Made by the connection for one incoming call; valid only during OnCall.
class ICallReply {
 public:
  virtual ~ICallReply() = default;
  virtual void SetResult(const uint8_t* bytes, uint32_t length) = 0;
  virtual void SetError(const char* level, const char* code, const char* description, const char* details) = 0;
};

class INetConnectionSink {
 public:
  virtual ~INetConnectionSink() = default;
  virtual void OnStatus(const char* code, const char* level, const char* description, const char* details) = 0;
  virtual void OnCall(const char* method, const uint8_t* args, uint32_t length, ICallReply* reply) = 0;
};

class INetStreamSink {
 public:
  virtual ~INetStreamSink() = default;
  virtual void OnStatus(const char* code, const char* level, const char* description, const char* details) = 0;
  // Never called by the client.
  virtual void OnCommand(const char* name, const uint8_t* args, uint32_t length, ICallReply* reply) = 0;
  virtual void OnData(const char* handler, const uint8_t* args, uint32_t length) = 0;
  virtual void OnMedia(uint32_t timestamp, uint8_t type, const uint8_t* bytes, uint32_t length) = 0;
};

class INetStream {
 public:
  // Deleted only through INetConnection::DeleteStream.
  virtual ~INetStream() = default;
  virtual double GetBufferLength(uint32_t* bytes) = 0;
  // Video frames lost on this stream: dropped by congestion control, left in the queue when
  // the connection closed, or offered after it closed.
  virtual uint32_t GetDroppedFrames() = 0;
  virtual uint32_t GetQueueStatistic() = 0;
  virtual void SetFrameDropMode(int32_t mode, int32_t value) = 0;
  virtual void GetBandwidth(uint32_t* bytes_per_second) = 0;
  virtual bool Close() = 0;
  virtual bool Publish(const char* name, const char* type) = 0;
  virtual bool Unpublish() = 0;
  virtual bool Play(const char* name, double start, double length, bool flag_a, bool flag_b) = 0;
  virtual bool Seek(double position) = 0;
  virtual bool Pause(bool flag) = 0;
  virtual void ReceiveMedia(uint8_t type, bool flag) = 0;
  virtual void SetBufferTime(double seconds) = 0;
  virtual double GetBufferTime() = 0;
  virtual double GetTime() = 0;
  virtual bool SendDataMessage(const char* handler, const uint8_t* args, uint32_t length) = 0;
  // Queues a message while publishing; false for audio or video once the connection is gone
  // (the frame is lost).
  virtual bool SendMessage(double timestamp_ms, uint8_t type, const uint8_t* bytes, uint32_t length) = 0;
};

// One synchronisation event of a shared object.
struct SharedObjectSyncEvent {
  const char* code;      // "change", "reject", "success", "delete"
  const char* name;      // slot name
  const uint8_t* value;  // the slot's value as AMF0
  uint32_t length;
};

class ISharedObjectSink {
 public:
  virtual ~ISharedObjectSink() = default;
  virtual void Reserved() {}
  virtual void OnMessage(const char* handler, const uint8_t* args, uint32_t length) = 0;
  virtual void OnSync(const SharedObjectSyncEvent& event) = 0;
};

class ISharedObject {
 public:
  virtual ~ISharedObject() = default;
  virtual bool Connect() = 0;
  virtual bool Reserved() = 0;
  virtual uint32_t GetProperty(const char* name, uint8_t* buffer, uint32_t size) = 0;
  virtual bool SetProperty(const char* name, const uint8_t* bytes, uint32_t length) = 0;
  virtual bool Send(const char* handler, const uint8_t* args, uint32_t length) = 0;
};

class INetConnection {
 public:
  virtual ~INetConnection() = default;
  virtual bool Call(const char* method, const uint8_t* args, uint32_t length, IResultHandler* handler) = 0;
  virtual bool Close() = 0;
  virtual bool Connect(const char* url, const uint8_t* args, uint32_t length) = 0;
  virtual bool SetProperty(const char* name, const char* value) = 0;
  virtual bool GetUrl(char* buffer, uint32_t* size) = 0;
  virtual void SetAudioCodecs(int32_t value) = 0;
  virtual void SetVideoCodecs(int32_t value) = 0;
  virtual bool IsConnected() = 0;
  virtual INetStream* CreateStream(INetStreamSink* sink) = 0;
  virtual bool DeleteStream(INetStream* stream) = 0;
  virtual ISharedObject* CreateSharedObject(const char* name, int32_t persistence, ISharedObjectSink* sink) = 0;
  virtual void DeleteSharedObject(ISharedObject* object) = 0;
  virtual bool Reserved(uint32_t a, uint32_t b, uint32_t c) = 0;
};

// Null sink: stores null and returns null. The connection starts no thread before Connect.
INetConnection* CreateNetConnection(INetConnection** out, INetConnectionSink* sink);
// Closes and deletes; null is ignored.
void DestroyNetConnection(INetConnection* connection);

}  // namespace vtl::rtmp
