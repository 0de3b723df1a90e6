/*
 * Keeps local copies of shared objects and synchronises them with the server through shared object
 * messages. SharedObject is the caller's handle, while SharedObjectRecord holds the slots, the
 * sink and the way to send, and handles for the same object share one record. SetProperty stores a
 * value locally and requests the change; OnSharedObjectMessage later applies the server's answer
 * and reports it to the sink. The connection's recursive lock guards records and slots, and it is
 * released before the sink is called.
 */
#include "rtmp/shared_object.h"

#include <cstring>
#include <vector>

#include "rtmp/connection.h"

namespace vtl::rtmp {

// Null and empty names are refused, as are the listed characters and two slashes in a row. A
// leading "../" is caught at its slash, where i is 2.
bool IsValidSharedObjectName(const char* name) {
  if (!name || !*name) return false;
  const size_t n = std::strlen(name);
  static const char kBad[] = {7, 8, 9, 10, 12, 13, 27, '"', '#', '&', '\'', ',', ':', ';', '<', '>', '?', '\\', '~'};
  for (size_t i = 0; i < n; ++i) {
    const char c = name[i];
    if (std::memchr(kBad, c, sizeof kBad)) return false;
    if (c != '/') continue;
    if (i > 0 && name[i - 1] == '/') return false;
    if (i == 2 && n >= 2 && name[0] == '.' && name[1] == '.') return false;
    if (i > 2 && n >= 3 && name[0] == '/' && name[1] == '.' && name[2] == '.') return false;
  }
  return true;
}

SharedObjectSlot* SharedObjectRecord::Find(const std::string& n) {
  for (auto& s : slots)
    if (s.name == n) return &s;
  return nullptr;
}

// Writes a message holding a single event: a header for the whole object, then type, length and
// data. OnSharedObjectMessage reads the same layout, but accepts several events after one header.
void SharedObjectRecord::SendEvent(uint32_t version, uint8_t type, const uint8_t* data, uint32_t length) {
  AmfBuffer b;
  b.InitWrite();
  b.WriteText(name, 2);
  b.WriteU32(version);
  b.WriteU32(persistence_field);
  b.WriteU32(0);
  b.WriteByte(type);
  b.WriteU32(length);
  b.WriteBytes(data, length);
  core->Send(MakeMessage(kMsgSharedObject, b.bytes(), b.size()));
}

// Asks the server for a change without waiting for its answer. Bit 1 of flags marks the request as
// pending until a success or change event for the slot clears it.
void SharedObjectRecord::RequestChange(SharedObjectSlot& slot) {
  if (slot.flags & 1) return;  // one change request at a time per slot
  if (!(slot.flags & 2)) slot.flags = 1;
  AmfCodec c;
  c.InitWrite();
  // A null value stands for deletion, so only the slot's name is sent. The slot itself stays until
  // the server confirms.
  if (slot.value.kind() == kAmfNull) {
    c.buffer().WriteText(slot.name, 2);
    SendEvent(slot.changes, kSoRequestRemove, c.buffer().bytes(), uint32_t(c.buffer().size()));
  } else {
    std::string n = slot.name;
    c.Value(slot.value, &n);
    SendEvent(slot.changes, kSoRequestChange, c.buffer().bytes(), uint32_t(c.buffer().size()));
  }
}

bool SharedObject::Connect() {
  // A handle made from an invalid name or persistence has no record, and its methods then report
  // failure.
  if (!record_) return false;
  std::lock_guard<std::recursive_mutex> g(connection_->lock());
  record_->SendEvent(0, kSoUse, nullptr, 0);
  return true;
}

bool SharedObject::Send(const char* handler, const uint8_t* args, uint32_t length) {
  if (!record_ || !handler) return false;
  std::lock_guard<std::recursive_mutex> g(connection_->lock());
  AmfBuffer b;
  b.InitWrite();
  b.WriteText(handler, 2);
  if (args) b.WriteBytes(args, length);
  record_->SendEvent(0, kSoSendMessage, b.bytes(), uint32_t(b.size()));
  return true;
}

// The bytes hold one AMF value, which is decoded and kept in the slot. GetProperty sees it at
// once, before the server has answered.
bool SharedObject::SetProperty(const char* name, const uint8_t* bytes, uint32_t length) {
  if (!record_ || !name) return false;
  std::lock_guard<std::recursive_mutex> g(connection_->lock());
  AmfCodec c;
  c.InitRead(bytes, length);
  AmfValue v;
  c.Value(v);
  SharedObjectSlot* slot = record_->Find(name);
  if (!slot) {
    record_->slots.push_front(SharedObjectSlot{name, v, 0, 4});
    slot = &record_->slots.front();
  } else {
    slot->value = v;
  }
  record_->RequestChange(*slot);
  return true;
}

// Returns the encoded size even when it exceeds size, in which case nothing is copied. A value of
// 40 bytes with a buffer of 16 returns 40, so the caller can retry with more room. 0 means no such
// slot or bad arguments.
uint32_t SharedObject::GetProperty(const char* name, uint8_t* buffer, uint32_t size) {
  if (!record_ || !name || !buffer || !size) return 0;
  std::lock_guard<std::recursive_mutex> g(connection_->lock());
  SharedObjectSlot* slot = record_->Find(name);
  if (!slot) return 0;
  AmfCodec c;
  c.InitWrite();
  c.Value(slot->value);
  const uint32_t n = uint32_t(c.buffer().size());
  if (n <= size) std::memcpy(buffer, c.buffer().bytes(), n);
  return n;
}

// Returns a handle even for invalid arguments, but without a record behind it. Name, URL and
// persistence together identify a record, so a persistent and a temporary object may share a name.
ISharedObject* NetConnection::CreateSharedObject(const char* name, int32_t persistence, ISharedObjectSink* sink) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  SharedObjectRecord* rec = nullptr;
  if (IsValidSharedObjectName(name) && (persistence == 0 || persistence == 1)) {
    for (auto& r : records_)
      if (r->name == name && r->url == url_ && r->persistent == (persistence == 1)) rec = r.get();
    if (!rec) {
      auto r = std::make_unique<SharedObjectRecord>();
      r->name = name;
      r->url = url_;
      r->persistent = persistence == 1;
      // Bit 2 of this header field marks a persistent object, and incoming messages are matched by
      // the same bit.
      r->persistence_field = persistence == 1 ? 2 : 0;
      r->core = core_.get();
      r->sink = sink;
      rec = r.get();
      records_.push_back(std::move(r));
    }
  }
  auto* h = new SharedObject(this, rec);
  shared_objects_.insert(h);
  return h;
}

// Compares the pointer with the known handles before using it, so null or an unknown handle is
// ignored. The record stays in records_, where a later handle can pick it up.
void NetConnection::DeleteSharedObject(ISharedObject* object) {
  SharedObject* o = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (SharedObject* x : shared_objects_)
      if (static_cast<ISharedObject*>(x) == object) o = x;
    if (!o) return;
    shared_objects_.erase(o);
  }
  delete o;
}

void NetConnection::OnSharedObjectMessage(uint32_t, uint8_t, const uint8_t* bytes, uint32_t length) {
  struct Sync {
    std::string code, name;
    std::vector<uint8_t> value;
  };
  struct Note {
    std::string handler;
    std::vector<uint8_t> args;
  };
  // Results are copied here under the lock and delivered after it is released, so the sink does
  // not run with the lock held by this method.
  std::vector<Sync> syncs;
  std::vector<Note> notes;
  ISharedObjectSink* sink = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    AmfBuffer b;
    b.InitRead(bytes, length);
    const std::string name = b.ReadText(2);
    b.ReadU32();
    const uint32_t persistence = b.ReadU32();
    b.ReadU32();
    // A damaged header drops the whole message, whereas an event header cut short further down
    // only ends the loop and keeps the events before it.
    if (b.overrun()) return;
    SharedObjectRecord* rec = nullptr;
    for (auto& r : records_)
      if (r->name == name && r->url == url_ && r->persistent == ((persistence & 2) != 0)) rec = r.get();
    if (!rec) return;
    sink = rec->sink;
    auto encode = [](AmfValue v) {
      AmfCodec c;
      c.InitWrite();
      c.Value(v);
      return std::vector<uint8_t>(c.buffer().bytes(), c.buffer().bytes() + c.buffer().size());
    };
    while (!b.at_end()) {
      const uint8_t type = b.ReadByte();
      const uint32_t len = b.ReadU32();
      if (b.overrun()) break;
      // The event's data, bounded by what the message really holds.
      const size_t avail = b.remaining();
      const uint32_t elen = len < avail ? len : uint32_t(avail);
      const uint8_t* ed = b.current();
      b.Skip(elen);
      // Until the server accepts the use request, other events are passed over. Their data was
      // already skipped, so the loop stands at the next event.
      if (rec->waiting && type != kSoUseSuccess) continue;
      AmfCodec c;
      c.InitRead(ed, elen);
      AmfBuffer& e = c.buffer();
      switch (type) {
        case kSoUseSuccess: rec->waiting = false; break;
        case kSoChange: {
          const std::string slot_name = e.ReadText(2);
          AmfValue v;
          c.Value(v);
          Sync s{"change", slot_name, {}};
          if (SharedObjectSlot* slot = rec->Find(slot_name)) {
            // Taken before the new value is stored, so for a known slot the sink receives the
            // previous value; a new slot reports the value just received.
            s.value = encode(slot->value);
            slot->value = v;
            // The count goes out as the version of the slot's next change request.
            ++slot->changes;
            if (slot->flags != 4) {
              s.code = "reject";
              // Overwriting flags also clears the pending bit, so RequestChange can send again for
              // this slot.
              slot->flags = 4;
            }
          } else {
            rec->slots.push_front(SharedObjectSlot{slot_name, v, 0, 4});
            s.value = encode(v);
          }
          syncs.push_back(std::move(s));
          break;
        }
        case kSoSuccess:
          while (!e.at_end()) {
            const std::string slot_name = e.ReadText(2);
            if (e.overrun()) break;
            for (auto it = rec->slots.begin(); it != rec->slots.end(); ++it) {
              // Only a slot with a pending request can be confirmed; a success for another is
              // ignored.
              if (it->name != slot_name || !(it->flags & 1)) continue;
              syncs.push_back(Sync{"success", slot_name, encode(it->value)});
              it->flags &= ~1u;
              // A confirmed null completes a deletion. The erase invalidates the iterator, so the
              // break must follow directly.
              if (it->value.kind() == kAmfNull) rec->slots.erase(it);
              break;
            }
          }
          break;
        case kSoSendMessage: {
          const std::string handler = e.ReadText(2);
          if (!e.overrun())
            notes.push_back(Note{handler, std::vector<uint8_t>(e.current(), e.current() + e.remaining())});
          break;
        }
        case kSoStatus:
          e.ReadText(2);
          e.ReadText(2);
          break;
        case kSoClear: rec->slots.clear(); break;
        case kSoRemove: {
          const std::string slot_name = e.ReadText(2);
          if (SharedObjectSlot* slot = rec->Find(slot_name))
            syncs.push_back(Sync{"delete", slot_name, encode(slot->value)});
          break;
        }
        default: break;
      }
    }
  }
  // Without a sink the slots are still updated, but nothing is reported.
  if (!sink) return;
  for (auto& n : notes) sink->OnMessage(n.handler.c_str(), n.args.data(), uint32_t(n.args.size()));
  // Messages go out first, in order of arrival, and then the sync events, last one first: changes
  // to a and then b are reported as b, a. The pointers in ev refer to syncs and are valid only
  // during the call.
  for (auto it = syncs.rbegin(); it != syncs.rend(); ++it) {
    SharedObjectSyncEvent ev{it->code.c_str(), it->name.c_str(), it->value.data(), uint32_t(it->value.size())};
    sink->OnSync(ev);
  }
}

}  // namespace vtl::rtmp
