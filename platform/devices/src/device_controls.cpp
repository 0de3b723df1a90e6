// A device filter's page and controls over its control access.
#include "devices/device_controls.h"

#include "dshow/com_object.h"
#include "dshow/pin_info.h"

namespace vtl::devices {

// A device whose controls could not be reached has none.
std::vector<DeviceControl> DeviceControlsPart::ListLocked() {
  // Callers hold m_. With a null access_ the list is empty, so the index checks in GetValue and
  // SetValue fail before access_ is dereferenced.
  return access_ ? access_->List() : std::vector<DeviceControl>();
}

HRESULT DeviceControlsPart::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  bool any;
  {
    // The lock covers only the listing and is released before the page array is filled. An empty
    // list still succeeds, with a count of zero and a null array.
    std::lock_guard<std::mutex> l(m_);
    any = !ListLocked().empty();
  }
  if (any) return dshow::FillPages(pages, {CLSID_DeviceControlsPage});
  *pages = CAUUID{0, nullptr};
  return S_OK;
}

HRESULT DeviceControlsPart::GetControls(std::vector<DeviceControl>* controls) {
  if (!controls) return E_POINTER;
  std::lock_guard<std::mutex> l(m_);
  *controls = ListLocked();
  return S_OK;
}

HRESULT DeviceControlsPart::GetValue(LONG index, LONG* value) {
  if (!value) return E_POINTER;
  std::lock_guard<std::mutex> l(m_);
  if (index < 0 || static_cast<size_t>(index) >= ListLocked().size()) return E_INVALIDARG;
  return access_->Get(static_cast<size_t>(index), value);
}

HRESULT DeviceControlsPart::SetValue(LONG index, LONG value) {
  std::lock_guard<std::mutex> l(m_);
  // The list, the range check and the Set share one lock, so no other call through this part comes
  // between them. The copy also keeps c valid.
  const std::vector<DeviceControl> list = ListLocked();
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return E_INVALIDARG;
  const DeviceControl& c = list[static_cast<size_t>(index)];
  if (value < c.min || value > c.max) return E_INVALIDARG;
  return access_->Set(static_cast<size_t>(index), value);
}

// On false, ppv is left untouched and no reference is taken, so the caller can go on to its own
// lookup, as ControlsObject does with ComObject.
bool DeviceControlsPart::Answers(REFIID riid, void** ppv) {
  if (riid == IID_ISpecifyPropertyPages) {
    *ppv = static_cast<ISpecifyPropertyPages*>(this);
  } else if (riid == IID_IDeviceControls) {
    *ppv = static_cast<IDeviceControls*>(this);
  } else {
    return false;
  }
  AddRef();
  return true;
}

namespace {

// Gives a DeviceControlsPart a COM object to live in when no filter owns it; the part gets this
// object as its owner.
class ControlsObject final : public dshow::ComObject<IUnknown, IID_IUnknown> {
 public:
  explicit ControlsObject(std::unique_ptr<ControlAccess> access) : part_(this, std::move(access)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (part_.Answers(riid, ppv)) return S_OK;
    return ComObject::QueryInterface(riid, ppv);
  }

 private:
  DeviceControlsPart part_;
};

}  // namespace

HRESULT CreateDeviceControlsObject(std::unique_ptr<ControlAccess> access, IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The nothrow form turns a failed allocation into E_OUTOFMEMORY, with *out already null.
  auto* o = new (std::nothrow) ControlsObject(std::move(access));
  if (!o) return E_OUTOFMEMORY;
  *out = o;  // constructed with one reference
  return S_OK;
}

}  // namespace vtl::devices
