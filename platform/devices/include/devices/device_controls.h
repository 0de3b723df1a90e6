// A capture device's adjustable controls (a camera's brightness and contrast, a microphone's
// capture volume) and the settings page that shows them.
//
// A device filter keeps its controls behind a `ControlAccess`: the built-in devices' own
// settings, a V4L2 node's controls, an ALSA card's capture volumes. The filter answers
// ISpecifyPropertyPages with the one page class `CLSID_DeviceControlsPage` (made by the window
// layer, which draws a slider per control) and `IDeviceControls`, through which that page reads
// and writes the values. A device without controls publishes no page.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dshow/dshow.h"

namespace vtl::devices {

VTL_DEFINE_GUID(IID_IDeviceControls, 0x83d824ca, 0xc5f8, 0x47bf, 0x8c, 0x3c, 0xeb, 0x4f, 0x53, 0xb8, 0xd7, 0xd9);
VTL_DEFINE_GUID(CLSID_DeviceControlsPage, 0xf9f56917, 0xa5ab, 0x49bf, 0xb3, 0x7c, 0x7e, 0x00, 0x41, 0xea, 0xa2, 0xb8);

struct DeviceControl {
  std::wstring name;
  LONG min = 0, max = 0, step = 1, default_value = 0;
};

// Where a device's controls really are. Indexes are positions in List().
class ControlAccess {
 public:
  virtual ~ControlAccess() = default;
  virtual std::vector<DeviceControl> List() = 0;
  // S_OK with the value the device holds now, or the failure code.
  virtual HRESULT Get(size_t index, LONG* value) = 0;
  // S_OK once the device holds the value; a failure leaves the device as it was.
  virtual HRESULT Set(size_t index, LONG value) = 0;
};

struct IDeviceControls : public IUnknown {
  virtual HRESULT GetControls(std::vector<DeviceControl>* controls) = 0;
  virtual HRESULT GetValue(LONG index, LONG* value) = 0;
  // E_INVALIDARG for an unknown index or a value outside the control's range.
  virtual HRESULT SetValue(LONG index, LONG value) = 0;
};

// A filter's ISpecifyPropertyPages and IDeviceControls over its control access (none: no
// controls, no page). It has no
// identity of its own: its IUnknown is the filter that owns it.
class DeviceControlsPart final : public ISpecifyPropertyPages, public IDeviceControls {
 public:
  DeviceControlsPart(IUnknown* owner, std::unique_ptr<ControlAccess> access)
      : owner_(owner), access_(std::move(access)) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner_->QueryInterface(riid, ppv); }
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }

  HRESULT GetPages(CAUUID* pages) override;
  HRESULT GetControls(std::vector<DeviceControl>* controls) override;
  HRESULT GetValue(LONG index, LONG* value) override;
  HRESULT SetValue(LONG index, LONG value) override;

  // The filter's QueryFilterInterface hands these two out; false for other interfaces.
  bool Answers(REFIID riid, void** ppv);

 private:
  std::vector<DeviceControl> ListLocked();
  IUnknown* owner_;
  std::mutex m_;  // the page and the streaming side may reach the device at once
  std::unique_ptr<ControlAccess> access_;
};

// A plain object with the page and the controls of `access`, for a settings page without a
// filter behind it (one reference in *out).
HRESULT CreateDeviceControlsObject(std::unique_ptr<ControlAccess> access, IUnknown** out);

// A V4L2 node's integer, boolean and menu controls (VIDIOC_QUERYCTRL, VIDIOC_G_CTRL,
// VIDIOC_S_CTRL); a node that cannot be opened has none.
std::unique_ptr<ControlAccess> OpenV4l2Controls(const std::string& path);

}  // namespace vtl::devices
