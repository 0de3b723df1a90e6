// Device registry, clock events, monotonic time and media type record helpers.
#include "dshow/runtime.h"
#include "dshow/scoped_lock.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace vtl::dshow {
namespace {

// Keeps a process-wide list of device factories and supplies the clock wait, the time source and
// the ownership helpers for media type records. Registering yields a cookie that later removes the
// entry, and a lookup by category copies out the matches, with the one mutex held for each. The
// media type helpers build on each other: creating goes through copying, deleting through freeing.
struct Registry {
  std::mutex m;
  DWORD next_cookie = 1;
  struct Entry {
    DWORD cookie;
    DeviceInfo info;
  };
  std::vector<Entry> entries;
};

Registry& GetRegistry() {
  static Registry* r = new Registry;  // outlives every static DeviceRegistration
  return *r;
}

}  // namespace

DWORD RegisterDevice(REFCLSID category, const std::wstring& friendly_name, DeviceCreateFn create) {
  if (friendly_name.empty() || !create) return 0;
  Registry& r = GetRegistry();
  ScopedLock l(r.m);
  DWORD cookie = r.next_cookie++;
  // Zero means a refused registration, so the counter skips it when it wraps: after 0xFFFFFFFF the
  // next cookie is 1.
  if (r.next_cookie == 0) r.next_cookie = 1;
  r.entries.push_back({cookie, DeviceInfo{friendly_name, category, std::move(create)}});
  return cookie;
}

bool UnregisterDevice(DWORD cookie) {
  if (cookie == 0) return false;
  Registry& r = GetRegistry();
  ScopedLock l(r.m);
  auto it = std::find_if(r.entries.begin(), r.entries.end(), [&](const auto& e) { return e.cookie == cookie; });
  if (it == r.entries.end()) return false;
  r.entries.erase(it);
  return true;
}

// Returns copies in registration order, so callers can use them without holding the lock.
std::vector<DeviceInfo> RegisteredDevices(REFCLSID category) {
  Registry& r = GetRegistry();
  ScopedLock l(r.m);
  std::vector<DeviceInfo> out;
  for (const auto& e : r.entries)
    if (e.info.category == category) out.push_back(e.info);
  return out;
}

// A successful wait consumes one count, so a count of 2 lets two waits through. A timeout of 0
// only polls; 0xFFFFFFFF waits without limit.
bool ClockEvent::Wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> l(m_);
  auto ready = [&] { return count_ > 0; };
  if (timeout_ms == 0xFFFFFFFFu) {
    cv_.wait(l, ready);
  } else if (!cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), ready)) {
    return false;
  }
  --count_;
  return true;
}

// Counts 100 ns units: 2 s and 500 ns give 20000005.
REFERENCE_TIME MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<REFERENCE_TIME>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

void FreeMediaType(AM_MEDIA_TYPE& mt) {
  if (mt.pbFormat) CoTaskMemFree(mt.pbFormat);
  mt.pbFormat = nullptr;
  mt.cbFormat = 0;
  if (mt.pUnk) mt.pUnk->Release();
  mt.pUnk = nullptr;
}

void DeleteMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return;
  FreeMediaType(*mt);
  CoTaskMemFree(mt);
}

HRESULT CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src) {
  if (!dst || !src) return E_POINTER;
  *dst = *src;
  dst->cbFormat = 0;
  dst->pbFormat = nullptr;
  if (src->cbFormat && src->pbFormat) {
    dst->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src->cbFormat));
    if (!dst->pbFormat) {
      // No reference was taken yet, so the pointer copied from src must go, or freeing dst would
      // release a reference it never owned.
      dst->pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    std::memcpy(dst->pbFormat, src->pbFormat, src->cbFormat);
    dst->cbFormat = src->cbFormat;
  }
  if (dst->pUnk) dst->pUnk->AddRef();
  return S_OK;
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* src) {
  if (!src) return nullptr;
  auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!mt) return nullptr;
  if (FAILED(CopyMediaType(mt, src))) {
    CoTaskMemFree(mt);
    return nullptr;
  }
  return mt;
}

}  // namespace vtl::dshow
