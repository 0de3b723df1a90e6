// Common part of the sources over real devices: the filter that opens its pins' devices when
// it leaves the stopped state, and the capture pin with its format list (IAMStreamConfig),
// its category (IKsPropertySet) and the device-lost report.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dshow/base.h"
#include "filter_util.h"

namespace vtl::devices::real {

using namespace vtl::dshow;

inline constexpr REFERENCE_TIME kUnits = 10000000;  // 100 ns units per second

// Records "<device>: <what>[: <reason of errno>]" as the last device error.
void SetDeviceError(const std::wstring& device, const std::string& what, int err = 0);
// The failure code for a positive errno from a device call.
HRESULT HresultFromErrno(int err);

AM_MEDIA_TYPE* NewTaskType(const AM_MEDIA_TYPE& mt);  // a task-memory deep copy, or null

class RealCapturePin;

class RealCaptureFilter : public BaseFilter {
 public:
  RealCaptureFilter(REFCLSID clsid, std::wstring device_name)
      : BaseFilter(clsid), device_name_(std::move(device_name)) {}

  int GetPinCount() override { return static_cast<int>(pins_.size()); }
  BasePin* GetPin(int i) override { return i >= 0 && i < GetPinCount() ? pins_[i].get() : nullptr; }
  HRESULT OnActive() override;
  HRESULT OnRun(REFERENCE_TIME) override;
  void OnInactive() override;
  HRESULT PausedStateResult() override { return VFW_S_CANT_CUE; }
  const std::wstring& device_name() const { return device_name_; }

 protected:
  // Derived destructors call this first: no streaming thread may outlive the pins.
  void Shutdown();
  std::vector<std::unique_ptr<BasePin>> pins_;

 private:
  std::vector<RealCapturePin*> CapturePins();
  std::wstring device_name_;
};

// The pin category is "capture".
class RealCapturePin : public CaptureSourcePin {
 public:
  RealCapturePin(RealCaptureFilter* filter, std::wstring name)
      : CaptureSourcePin(filter, std::move(name), PIN_CATEGORY_CAPTURE), owner_(filter) {}
  ~RealCapturePin() override;

  // IAMStreamConfig over caps_.
  HRESULT SetFormat(AM_MEDIA_TYPE* mt) override;
  HRESULT GetFormat(AM_MEDIA_TYPE** mt) override;
  HRESULT GetNumberOfCapabilities(int32_t* count, int32_t* size) override;
  HRESULT GetStreamCaps(int32_t index, AM_MEDIA_TYPE** mt, BYTE* caps) override;

  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;
  HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override;

  // Opens the device in the connected format (the filter leaves the stopped state); a failure
  // is recorded with SetDeviceError. CloseDevice after the streaming thread has ended.
  virtual HRESULT OpenDevice() = 0;
  virtual void CloseDevice() = 0;

 protected:
  // The format the device would deliver for a requested type (e.g. its nearest frame rate),
  // or false when it cannot deliver that type.
  virtual bool Choose(const AM_MEDIA_TYPE& requested, AM_MEDIA_TYPE* chosen) = 0;
  virtual void FillCaps(int index, BYTE* caps) = 0;
  virtual size_t CapsSize() const = 0;

  // The stream time now, 0 without a clock.
  REFERENCE_TIME Now();
  // Posts EC_DEVICE_LOST once, then sleeps until the pin is stopped; answers S_FALSE for FillBuffer.
  HRESULT DeviceLost(const std::string& what, int err);
  // A copy of the current format (caller frees it with FreeMediaType).
  AM_MEDIA_TYPE CurrentFormat();

  RealCaptureFilter* owner_;
  std::mutex format_m_;
  AM_MEDIA_TYPE format_{};
  std::vector<AM_MEDIA_TYPE> caps_;  // owned; filled by the derived constructor
};

}  // namespace vtl::devices::real
