// Structured-storage byte streams (ISequentialStream, IStream) as the multiplexer's writers use
// them: the downstream file writer's stream and the in-memory stream share this shape.
#pragma once

#include "win/com.h"

// Public interface identifiers.
VTL_DEFINE_GUID(IID_ISequentialStream, 0x0C733A30, 0x2A1C, 0x11CE, 0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D);
VTL_DEFINE_GUID(IID_IStream, 0x0000000C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

constexpr HRESULT STG_E_INVALIDPOINTER = static_cast<HRESULT>(0x80030009u);

constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;

// Stat passes only a pointer to it, so an incomplete type is enough here.
struct STATSTG;

// Declaration order fixes the vtable: Read and Write follow IUnknown's methods, then come
// IStream's own, so reordering them would break separately compiled callers.
struct ISequentialStream : IUnknown {
  virtual HRESULT Read(void* pv, ULONG cb, ULONG* read) = 0;
  virtual HRESULT Write(const void* pv, ULONG cb, ULONG* written) = 0;

 protected:
  // Protected and not virtual, so a stream cannot be deleted through this interface; its lifetime
  // goes through Release.
  ~ISequentialStream() = default;
};

struct IStream : ISequentialStream {
  // The move is signed so that it can go backwards: -4 with STREAM_SEEK_END means four bytes
  // before the end.
  virtual HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* new_position) = 0;
  virtual HRESULT SetSize(ULONGLONG new_size) = 0;
  virtual HRESULT CopyTo(IStream* target, ULONGLONG cb, ULONGLONG* read, ULONGLONG* written) = 0;
  virtual HRESULT Commit(DWORD flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT LockRegion(ULONGLONG offset, ULONGLONG cb, DWORD type) = 0;
  virtual HRESULT UnlockRegion(ULONGLONG offset, ULONGLONG cb, DWORD type) = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
  virtual HRESULT Clone(IStream** out) = 0;

 protected:
  ~IStream() = default;
};
