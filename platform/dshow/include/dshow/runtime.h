// The platform's media graph runtime beyond the interfaces: registration of capture and
// compressor devices with the system device enumerator, the event objects the reference
// clock signals, and small helpers on media type records.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dshow/interfaces.h"

namespace vtl::dshow {

// ---------------------------------------------------------------------------------------
// Device registry behind CLSID_SystemDeviceEnum.
//
// A device is a friendly name, a category (CLSID_VideoInputDeviceCategory,
// CLSID_AudioInputDeviceCategory, CLSID_AudioCompressorCategory, ...) and a function that
// creates a new filter object for it. A device present in two categories is registered
// once per category under the same name. Devices are enumerated in registration order.

// Creates the filter (one reference in *filter) or answers a failure (e.g. the device is gone).
using DeviceCreateFn = std::function<HRESULT(IBaseFilter** filter)>;

struct DeviceInfo {
  std::wstring friendly_name;
  CLSID category;
  DeviceCreateFn create;
};

// Adds a device; returns a cookie (never 0) for UnregisterDevice, or 0 when the name is
// empty or create is empty.
DWORD RegisterDevice(REFCLSID category, const std::wstring& friendly_name, DeviceCreateFn create);
// Removes a device; false when the cookie is unknown. Monikers already handed out stay valid.
bool UnregisterDevice(DWORD cookie);
// The devices of one category, in enumeration order.
std::vector<DeviceInfo> RegisteredDevices(REFCLSID category);

// Registers at static-initialisation time and unregisters at exit:
//   static vtl::dshow::DeviceRegistration reg(CLSID_VideoInputDeviceCategory, L"Cam", &CreateCam);
// A static library holding such objects must be linked whole (WHOLE_ARCHIVE) or the linker drops them.
class DeviceRegistration {
 public:
  DeviceRegistration(REFCLSID category, const std::wstring& friendly_name, DeviceCreateFn create)
      : cookie_(RegisterDevice(category, friendly_name, std::move(create))) {}
  ~DeviceRegistration() { UnregisterDevice(cookie_); }
  DeviceRegistration(const DeviceRegistration&) = delete;
  DeviceRegistration& operator=(const DeviceRegistration&) = delete;
  DWORD cookie() const { return cookie_; }

 private:
  DWORD cookie_;
};

// ---------------------------------------------------------------------------------------
// Event object for IReferenceClock::AdviseTime / AdvisePeriodic. Pass handle() as the
// HEVENT / HSEMAPHORE. AdviseTime sets it once; AdvisePeriodic releases it once per period
// (each release lets one Wait through, like a semaphore).
class ClockEvent {
 public:
  ClockEvent() = default;
  ClockEvent(const ClockEvent&) = delete;
  ClockEvent& operator=(const ClockEvent&) = delete;

  HEVENT handle() { return reinterpret_cast<HEVENT>(this); }
  static ClockEvent* FromHandle(DWORD_PTR h) { return reinterpret_cast<ClockEvent*>(h); }

  void Set() {
    std::lock_guard<std::mutex> l(m_);
    ++count_;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> l(m_);
    count_ = 0;
  }
  // Waits until released or the timeout (ms; 0xFFFFFFFF = no limit) passes; true when released.
  bool Wait(uint32_t timeout_ms);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

// Monotonic time in 100 ns units, the base of the system reference clock.
REFERENCE_TIME MonotonicNow();

// ---------------------------------------------------------------------------------------
// Media type record helpers (task memory, as the enumerators and IAMStreamConfig hand out).

// Frees the format block and releases pUnk; the record itself stays (zeroed block fields).
void FreeMediaType(AM_MEDIA_TYPE& mt);
// FreeMediaType and CoTaskMemFree of the record; null is ignored.
void DeleteMediaType(AM_MEDIA_TYPE* mt);
// Deep copy into raw storage dst (its old contents are not freed). E_OUTOFMEMORY on failure.
HRESULT CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src);
// A CoTaskMemAlloc'd deep copy, or null.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* src);

}  // namespace vtl::dshow
