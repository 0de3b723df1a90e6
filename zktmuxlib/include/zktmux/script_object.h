// Script data objects: named numbers, booleans, texts and nested objects that serialise
// themselves as an AMF0 ECMA array (the onMetaData object, cue points, time-code messages),
// the in-memory IStream they are serialised into, and the byte-order helpers of the tag writers.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "win/com.h"
#include "dshow/ole.h"

// {EE53BC28-1FDC-42DA-A3A8-7730C5AEC782}
VTL_DEFINE_GUID(IID_ZktScriptObject, 0xEE53BC28, 0x1FDC, 0x42DA, 0xA3, 0xA8, 0x77, 0x30, 0xC5, 0xAE, 0xC7, 0x82);

// Byte order: the first bytes in memory of the result are the big-endian form of the value.
inline uint32_t BE32(uint32_t v) { return __builtin_bswap32(v); }
inline uint32_t BE24(uint32_t v) { return ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16); }
inline uint16_t BE16(uint16_t v) { return __builtin_bswap16(v); }

class ZktScriptObject;

// Type codes of script values.
enum : LONG { kScriptNumber = 0, kScriptBoolean = 1, kScriptString = 2, kScriptObject = 3 };

class ZktScriptObject : public IUnknown {
 public:
  // A new, empty object holding one reference for the caller.
  static HRESULT Create(ZktScriptObject** out);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // Setters: S_OK for a new name, S_FALSE when a value of the same type was replaced,
  // E_INVALIDARG when the name holds another type, E_POINTER for a null name.
  virtual HRESULT SetNumber(const char* name, double value);
  virtual HRESULT SetBoolean(const char* name, BOOL flag);
  virtual HRESULT SetStringN(const char* name, const char* bytes, ULONG length);
  virtual HRESULT SetString(const char* name, const char* text);
  // Stores a private copy of `object`, never the object itself.
  virtual HRESULT SetObject(const char* name, ZktScriptObject* object);
  virtual ULONG GetCount();
  // Serialised size in bytes (64-bit: a long text property can make it exceed 4 GB).
  virtual ULONGLONG GetSize();
  virtual HRESULT Write(ISequentialStream* stream);
  virtual HRESULT Clone(ZktScriptObject** out);
  virtual HRESULT Clear();
  // Getters: S_FALSE when the name is absent, E_INVALIDARG on another type.
  virtual HRESULT GetType(const char* name, LONG* type);
  virtual HRESULT GetNumber(const char* name, double* value);
  virtual HRESULT GetBoolean(const char* name, BYTE* value);
  // A CoTaskMemAlloc copy with a terminator; the caller frees it.
  virtual HRESULT GetString(const char* name, char** text);
  // A copy of the stored object.
  virtual HRESULT GetObject(const char* name, ZktScriptObject** out);

  // Appends the serialised form to `out` (one allocation, no stream calls).
  void AppendTo(std::string& out) const;
  std::string Serialize() const {
    std::string s;
    AppendTo(s);
    return s;
  }
  // Names in map order, for callers that walk the properties (the ZKM metadata items).
  std::vector<std::string> Names() const;

 private:
  ZktScriptObject() = default;
  virtual ~ZktScriptObject() = default;

  struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  using ObjectRef = ComPtr<ZktScriptObject>;
  using ScriptValue = std::variant<double, BYTE, std::string, ObjectRef>;

  template <class T>
  HRESULT SetValue(const char* name, T&& value);
  static ULONGLONG ValueSize(const ScriptValue& v);
  static void AppendValue(std::string& out, const ScriptValue& v);
  static HRESULT WriteValue(ISequentialStream* s, const ScriptValue& v);

  std::atomic<ULONG> refcount_{0};
  std::map<std::string, ScriptValue, NameLess> props_;
};

// An IStream over a fixed memory block that it does not own. The block never grows; Release
// never deletes the stream (it lives in its user's frame or object).
class MemoryStream final : public IStream {
 public:
  MemoryStream(void* block, size_t size);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return ++count_; }
  ULONG Release() override { return --count_; }
  HRESULT Read(void* pv, ULONG cb, ULONG* read) override;
  HRESULT Write(const void* pv, ULONG cb, ULONG* written) override;
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* new_position) override;
  HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override;
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IStream** out) override;

  size_t position() const { return static_cast<size_t>(pos_ - begin_); }

 private:
  BYTE* begin_;
  BYTE* end_;
  BYTE* pos_;
  ULONG count_ = 1;
};
