// Remote shared objects: named slot sets kept by the server, carried as type-19
// messages on stream 0.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "rtmp/amf.h"
#include "rtmp/net.h"

namespace vtl::rtmp {

// Forward declarations are enough, since this header holds no more than pointers to these two
// classes.
class NetConnection;
class NetConnectionCore;

// Event types of the shared-object message.
enum SharedObjectEvent : uint8_t {
  kSoUse = 1,
  kSoRelease = 2,
  kSoRequestChange = 3,
  kSoChange = 4,
  kSoSuccess = 5,
  kSoSendMessage = 6,
  kSoStatus = 7,
  kSoClear = 8,
  kSoRemove = 9,
  kSoRequestRemove = 10,
  kSoUseSuccess = 11,
};

bool IsValidSharedObjectName(const char* name);

// The flags are bits that combine: 5, for example, is a slot accepted from the server that also
// has a change pending.
struct SharedObjectSlot {
  std::string name;
  AmfValue value;
  uint32_t changes = 0;
  uint32_t flags = 0;  // 4 accepted from the server, 1 change pending, 2 sticky
};

class SharedObjectRecord {
 public:
  std::string name, url;
  bool persistent = false;
  bool waiting = true;
  uint32_t persistence_field = 0;
  NetConnectionCore* core = nullptr;
  ISharedObjectSink* sink = nullptr;
  // A list keeps the address of a slot stable while others are added or erased, so a pointer from
  // Find or a reference given to RequestChange stays good until that slot itself goes.
  std::list<SharedObjectSlot> slots;

  SharedObjectSlot* Find(const std::string& n);
  void SendEvent(uint32_t version, uint8_t type, const uint8_t* data, uint32_t length);
  void RequestChange(SharedObjectSlot& slot);
};

class SharedObject : public ISharedObject {
 public:
  // Both pointers are stored as given, and the class declares no destructor, so neither is freed
  // here. They have to outlive each call that uses them.
  SharedObject(NetConnection* connection, SharedObjectRecord* record) : connection_(connection), record_(record) {}
  bool Connect() override;
  bool Reserved() override { return false; }
  uint32_t GetProperty(const char* name, uint8_t* buffer, uint32_t size) override;
  bool SetProperty(const char* name, const uint8_t* bytes, uint32_t length) override;
  bool Send(const char* handler, const uint8_t* args, uint32_t length) override;
  SharedObjectRecord* record() const { return record_; }

 private:
  NetConnection* connection_;
  SharedObjectRecord* record_;
};

}  // namespace vtl::rtmp
