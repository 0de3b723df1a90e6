/*
 * Holds a set of named, typed values (numbers, booleans, strings and nested objects) and turns it
 * into an AMF0 ECMA array; a small stream over a fixed memory block completes it. The setters for
 * all four types end in SetValue, which adds a name or replaces a value of the same type. Nested
 * objects are cloned on the way in and on the way out, so a caller never shares one with the set.
 * AppendTo builds the array in a string and Write sends the same bytes to a stream. GetSize works
 * out that length beforehand, so a block of that size just holds what Write puts into a
 * MemoryStream.
 */
#include "zktmux/script_object.h"

#include <cstring>
#include <new>

#include "rtmp/amf0_walk.h"

namespace {

// Folds only A to Z, whatever the locale is; bytes of multi-byte characters pass unchanged.
inline unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

namespace amf0 = vtl::rtmp::amf0;

void PutBytes(std::string& out, const uint8_t* b, size_t n) { out.append(reinterpret_cast<const char*>(b), n); }
void PutBE16(std::string& out, uint16_t v) {
  uint8_t b[2];
  amf0::StoreBe16(b, v);
  PutBytes(out, b, 2);
}
// An ECMA array's marker and count.
void PutEcmaStart(std::string& out, size_t count) {
  // One marker byte and a 32-bit count fill the five bytes.
  uint8_t b[5];
  PutBytes(out, b, amf0::EncodeCountedStart(b, amf0::kEcmaArray, static_cast<uint32_t>(count)));
}
// A string value's marker and length.
void PutStringHeader(std::string& out, size_t length) {
  // Room for the longer form, a marker and a 32-bit length; short strings use three bytes.
  uint8_t b[5];
  PutBytes(out, b, amf0::StoreStringHeader(b, length));
}

// Writes all of `n` bytes or reports why not: the stream's error, or E_FAIL for a short write.
HRESULT WriteAll(ISequentialStream* s, const void* p, size_t n) {
  const BYTE* b = static_cast<const BYTE*>(p);
  while (n > 0) {
    // Write takes a 32-bit count, so larger data goes in pieces of at most 1 GiB: 2.5 GiB leaves
    // as 1, 1 and 0.5.
    ULONG chunk = n > 0x40000000u ? 0x40000000u : static_cast<ULONG>(n);
    ULONG written = 0;
    HRESULT hr = s->Write(b, chunk, &written);
    if (FAILED(hr)) return hr;
    // A full MemoryStream answers S_FALSE with a smaller count, which FAILED lets through, so the
    // count itself must be checked.
    if (written != chunk) return E_FAIL;
    b += chunk;
    n -= chunk;
  }
  return S_OK;
}

using amf0::kLongStringFrom;

}  // namespace

// Compares without regard to ASCII case, and a name that is a prefix of the other comes first.
// "Width" and "width" are each not less than the other and so count as one name, while "width"
// sorts before "widths".
bool ZktScriptObject::NameLess::operator()(const std::string& a, const std::string& b) const {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = Lower(static_cast<unsigned char>(a[i]));
    unsigned char y = Lower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The caller receives the object with a reference already taken and gives it back with Release.
HRESULT ZktScriptObject::Create(ZktScriptObject** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) ZktScriptObject();
  if (!*out) return E_OUTOFMEMORY;
  (*out)->AddRef();
  return S_OK;
}

HRESULT ZktScriptObject::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_ZktScriptObject) {
    *ppv = this;
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG ZktScriptObject::AddRef() { return ++refcount_; }

ULONG ZktScriptObject::Release() {
  // The count is copied to a local because refcount_ no longer exists after the delete.
  ULONG n = --refcount_;
  if (n == 0) delete this;
  return n;
}

// Returns S_OK for a new name and S_FALSE when an existing value was replaced, so callers must not
// take S_FALSE for a failure. A replaced entry keeps the spelling of its first name, since only
// the value is assigned.
template <class T>
HRESULT ZktScriptObject::SetValue(const char* name, T&& value) {
  if (!name) return E_POINTER;
  try {
    std::string key(name);
    // The serialised name carries a 16-bit length.
    if (key.size() > 0xFFFF) return E_INVALIDARG;
    auto it = props_.find(key);
    if (it == props_.end()) {
      props_.emplace(std::move(key), ScriptValue(std::forward<T>(value)));
      return S_OK;
    }
    ScriptValue v(std::forward<T>(value));
    // An existing name keeps its type: SetString on a name that holds a number fails and leaves
    // the number as it was.
    if (v.index() != it->second.index()) return E_INVALIDARG;
    it->second = std::move(v);
    return S_FALSE;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT ZktScriptObject::SetNumber(const char* name, double value) { return SetValue(name, value); }

HRESULT ZktScriptObject::SetBoolean(const char* name, BOOL flag) {
  // Only the low byte is kept, so -1 is stored as 255. The cast to BYTE also selects the boolean
  // alternative of ScriptValue.
  return SetValue(name, static_cast<BYTE>(flag & 0xFF));
}

HRESULT ZktScriptObject::SetStringN(const char* name, const char* bytes, ULONG length) {
  if (!name) return E_POINTER;
  // A null pointer with length 0 is accepted and stores an empty string. Zero bytes inside the
  // text are kept, because the length decides where it ends.
  if (!bytes && length > 0) return E_INVALIDARG;
  // The string is built before SetValue is entered, outside that method's own handler, so running
  // out of memory must be caught here as well.
  try {
    return SetValue(name, bytes ? std::string(bytes, length) : std::string());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT ZktScriptObject::SetString(const char* name, const char* text) {
  size_t n = text ? std::strlen(text) : 0;
  // Keeps the cast to ULONG below from cutting off a length that needs more than 32 bits.
  if (n > 0xFFFFFFFFu) return E_INVALIDARG;
  return SetStringN(name, text, static_cast<ULONG>(n));
}

// Stores a deep copy, so later changes to the caller's object do not reach this set, and an object
// put into itself forms no cycle.
HRESULT ZktScriptObject::SetObject(const char* name, ZktScriptObject* object) {
  if (!name) return E_POINTER;
  if (!object) return E_POINTER;
  auto it = props_.find(name);
  if (it != props_.end()) {
    if (auto* stored = std::get_if<ObjectRef>(&it->second); stored && stored->get() == object) return E_INVALIDARG;
  }
  ZktScriptObject* copy = nullptr;
  HRESULT hr = object->Clone(&copy);
  if (FAILED(hr)) return hr;
  // Clone already counted a reference for this method; the false lets ObjectRef take it over
  // without adding another.
  return SetValue(name, ObjectRef(copy, false));
}

ULONG ZktScriptObject::GetCount() { return static_cast<ULONG>(props_.size()); }

// Must agree byte for byte with AppendValue. A number is a marker and 8 bytes, a boolean a marker
// and 1 byte, and a string its text plus a marker and a 2-byte or 4-byte length. A nested object
// counts its own start and end.
ULONGLONG ZktScriptObject::ValueSize(const ScriptValue& v) {
  switch (v.index()) {
    case 0: return 9;
    case 1: return 2;
    case 2: {
      const auto& s = std::get<std::string>(v);
      return s.size() < kLongStringFrom ? s.size() + 3 : s.size() + 5;
    }
    default: return std::get<ObjectRef>(v)->GetSize();
  }
}

ULONGLONG ZktScriptObject::GetSize() {
  // Five bytes for the marker and count, three for the end mark. A set holding just the number
  // "width" takes 8 + 2 + 5 + 9 = 24 bytes.
  ULONGLONG size = 5 + 3;
  for (const auto& [name, value] : props_) size += 2 + name.size() + ValueSize(value);
  return size;
}

void ZktScriptObject::AppendValue(std::string& out, const ScriptValue& v) {
  switch (v.index()) {
    case 0: {
      uint8_t b[9];
      PutBytes(out, b, amf0::EncodeNumber(b, std::get<double>(v)));
      break;
    }
    case 1: {
      uint8_t b[2];
      PutBytes(out, b, amf0::EncodeBoolean(b, std::get<BYTE>(v)));
      break;
    }
    case 2: {
      const auto& s = std::get<std::string>(v);
      PutStringHeader(out, s.size());
      out.append(s);
      break;
    }
    default: std::get<ObjectRef>(v)->AppendTo(out);
  }
}

void ZktScriptObject::AppendTo(std::string& out) const {
  PutEcmaStart(out, props_.size());
  for (const auto& [name, value] : props_) {
    // The cast loses nothing, as SetValue refuses names longer than 0xFFFF bytes and Clone copies
    // only names already accepted.
    PutBE16(out, static_cast<uint16_t>(name.size()));
    out.append(name);
    AppendValue(out, value);
  }
  PutBytes(out, amf0::kObjectEndBytes, 3);
}

// Gives the same bytes as AppendValue, but sends string text straight from the stored value
// instead of copying it into a buffer first; nested objects write themselves recursively.
HRESULT ZktScriptObject::WriteValue(ISequentialStream* s, const ScriptValue& v) {
  if (v.index() == 3) return std::get<ObjectRef>(v)->Write(s);
  std::string head;
  if (v.index() == 2) {
    const auto& str = std::get<std::string>(v);
    PutStringHeader(head, str.size());
    HRESULT hr = WriteAll(s, head.data(), head.size());
    if (FAILED(hr)) return hr;
    return WriteAll(s, str.data(), str.size());
  }
  AppendValue(head, v);
  return WriteAll(s, head.data(), head.size());
}

// Stops at the first error, and whatever was sent before it stays in the stream, so after a
// failure the output is an incomplete array.
HRESULT ZktScriptObject::Write(ISequentialStream* stream) {
  if (!stream) return E_POINTER;
  std::string head;
  PutEcmaStart(head, props_.size());
  HRESULT hr = WriteAll(stream, head.data(), head.size());
  if (FAILED(hr)) return hr;
  for (const auto& [name, value] : props_) {
    head.clear();
    PutBE16(head, static_cast<uint16_t>(name.size()));
    head.append(name);
    hr = WriteAll(stream, head.data(), head.size());
    if (FAILED(hr)) return hr;
    hr = WriteValue(stream, value);
    if (FAILED(hr)) return hr;
  }
  return WriteAll(stream, amf0::kObjectEndBytes, 3);
}

HRESULT ZktScriptObject::Clone(ZktScriptObject** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ZktScriptObject* copy = nullptr;
  HRESULT hr = Create(&copy);
  if (FAILED(hr)) return hr;
  // Owns the unfinished copy, so each early return below releases it; only detach at the end hands
  // it to the caller.
  ObjectRef holder(copy, false);
  try {
    for (const auto& [name, value] : props_) {
      // Copying the ObjectRef would leave both sets sharing one inner object, so nested objects
      // are cloned level by level.
      if (value.index() == 3) {
        ZktScriptObject* inner = nullptr;
        hr = std::get<ObjectRef>(value)->Clone(&inner);
        if (FAILED(hr)) return hr;
        copy->props_.emplace(name, ScriptValue(ObjectRef(inner, false)));
      } else {
        copy->props_.emplace(name, value);
      }
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  *out = holder.detach();
  return S_OK;
}

HRESULT ZktScriptObject::Clear() {
  props_.clear();
  return S_OK;
}

// Returns copies, which stay valid when the set is changed or cleared afterwards.
std::vector<std::string> ZktScriptObject::Names() const {
  std::vector<std::string> names;
  names.reserve(props_.size());
  for (const auto& p : props_) names.push_back(p.first);
  return names;
}

// Reports the index of the stored alternative: 0 number, 1 boolean, 2 string, 3 object. A missing
// name gives S_FALSE and leaves the output untouched, as in the getters below, so test for S_OK
// rather than with SUCCEEDED.
HRESULT ZktScriptObject::GetType(const char* name, LONG* type) {
  if (!name || !type) return E_POINTER;
  auto it = props_.find(name);
  if (it == props_.end()) return S_FALSE;
  *type = static_cast<LONG>(it->second.index());
  return S_OK;
}

HRESULT ZktScriptObject::GetNumber(const char* name, double* value) {
  if (!name || !value) return E_POINTER;
  auto it = props_.find(name);
  if (it == props_.end()) return S_FALSE;
  auto* p = std::get_if<double>(&it->second);
  // No conversion between types takes place; a value of another type is an error, unlike a missing
  // name.
  if (!p) return E_INVALIDARG;
  *value = *p;
  return S_OK;
}

HRESULT ZktScriptObject::GetBoolean(const char* name, BYTE* value) {
  if (!name || !value) return E_POINTER;
  auto it = props_.find(name);
  if (it == props_.end()) return S_FALSE;
  auto* p = std::get_if<BYTE>(&it->second);
  if (!p) return E_INVALIDARG;
  *value = *p;
  return S_OK;
}

HRESULT ZktScriptObject::GetString(const char* name, char** text) {
  if (!name || !text) return E_POINTER;
  auto it = props_.find(name);
  if (it == props_.end()) return S_FALSE;
  auto* p = std::get_if<std::string>(&it->second);
  if (!p) return E_INVALIDARG;
  // The block belongs to the caller, who frees it with CoTaskMemFree; the extra byte is for the
  // terminator.
  char* block = static_cast<char*>(CoTaskMemAlloc(p->size() + 1));
  if (!block) return E_OUTOFMEMORY;
  std::memcpy(block, p->data(), p->size());
  block[p->size()] = 0;
  *text = block;
  return S_OK;
}

HRESULT ZktScriptObject::GetObject(const char* name, ZktScriptObject** out) {
  if (!name || !out) return E_POINTER;
  auto it = props_.find(name);
  if (it == props_.end()) return S_FALSE;
  auto* p = std::get_if<ObjectRef>(&it->second);
  if (!p) return E_INVALIDARG;
  // The caller gets its own copy; changes to it take effect here only when it is passed to
  // SetObject again.
  return (*p)->Clone(out);
}

// ---------------------------------------------------------------------------------------------

MemoryStream::MemoryStream(void* block, size_t size)
    : begin_(static_cast<BYTE*>(block)), end_(static_cast<BYTE*>(block) + (block ? size : 0)), pos_(begin_) {}

HRESULT MemoryStream::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
    *ppv = static_cast<IStream*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// Copies what is left when less than cb remains: with 10 bytes left, a request for 16 yields 10
// and S_FALSE. A null buffer is refused only if there is something to copy, and then the position
// does not move.
HRESULT MemoryStream::Read(void* pv, ULONG cb, ULONG* read) {
  size_t avail = static_cast<size_t>(end_ - pos_);
  size_t n = cb < avail ? cb : avail;
  if (n > 0) {
    if (!pv) return E_POINTER;
    std::memcpy(pv, pos_, n);
  }
  pos_ += n;
  if (read) *read = static_cast<ULONG>(n);
  return n < cb ? S_FALSE : S_OK;
}

// The block never grows: data beyond its end is dropped, and the caller learns this from S_FALSE
// and the count.
HRESULT MemoryStream::Write(const void* pv, ULONG cb, ULONG* written) {
  size_t avail = static_cast<size_t>(end_ - pos_);
  size_t n = cb < avail ? cb : avail;
  if (n > 0) {
    if (!pv) return E_POINTER;
    std::memcpy(pos_, pv, n);
  }
  pos_ += n;
  if (written) *written = static_cast<ULONG>(n);
  return n < cb ? S_FALSE : S_OK;
}

// Keeps the position between the start and the end of the block, the end included; a refused move
// changes nothing. Read and Write rely on this when they compute the bytes left.
HRESULT MemoryStream::Seek(LARGE_INTEGER move_li, DWORD origin, ULARGE_INTEGER* new_position) {
  const LONGLONG move = move_li.QuadPart;
  const LONGLONG size = end_ - begin_;
  const LONGLONG cur = pos_ - begin_;
  LONGLONG target;
  switch (origin) {
    case STREAM_SEEK_SET:
      if (move < 0 || move > size) return STG_E_INVALIDFUNCTION;
      target = move;
      break;
    case STREAM_SEEK_CUR:
      // The forward test uses the room left, because cur + move could overflow for a huge move.
      // With size 100 and position 40, +60 reaches the end and +61 is refused.
      if ((move > 0 && move > size - cur) || (move < 0 && -move > cur)) return STG_E_INVALIDFUNCTION;
      target = cur + move;
      break;
    case STREAM_SEEK_END:
      if (move > 0 || move < -size) return STG_E_INVALIDFUNCTION;
      target = size + move;
      break;
    default: return STG_E_INVALIDFUNCTION;
  }
  pos_ = begin_ + target;
  if (new_position) new_position->QuadPart = static_cast<ULONGLONG>(target);
  return S_OK;
}

HRESULT MemoryStream::CopyTo(IStream* target, ULARGE_INTEGER cb_li, ULARGE_INTEGER* read, ULARGE_INTEGER* written) {
  const ULONGLONG cb = cb_li.QuadPart;
  // Cleared before the checks, so the counts are 0 on the early error returns too.
  if (read) read->QuadPart = 0;
  if (written) written->QuadPart = 0;
  if (!target) return E_POINTER;
  // Source and destination would share one position, so copying onto itself is refused.
  if (target == static_cast<IStream*>(this)) return STG_E_INVALIDPOINTER;
  ULONGLONG avail = static_cast<ULONGLONG>(end_ - pos_);
  // A request of 4 GiB or more means all that is left, which the next line limits to what a single
  // Write call can take.
  ULONGLONG n = (cb >> 32) != 0 ? avail : (cb < avail ? cb : avail);
  if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu;
  ULONG done = 0;
  HRESULT hr = target->Write(pos_, static_cast<ULONG>(n), &done);
  // A target that reports more than it was given must not push the position past the end.
  if (done > n) done = static_cast<ULONG>(n);
  // The position advances by what the target took, even when its Write failed, so a caller can go
  // on from there.
  pos_ += done;
  if (read) read->QuadPart = done;
  if (written) written->QuadPart = done;
  return hr;
}

HRESULT MemoryStream::Clone(IStream** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return E_NOTIMPL;
}
