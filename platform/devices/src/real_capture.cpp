// The filter and pin bases of the real-device sources, and the device error text.
#include "real_capture.h"

#include <cerrno>
#include <cstring>

#include "devices/real.h"
#include "filter_util.h"
#include "win/log.h"
#include "win/text.h"

namespace vtl::devices {
namespace {

// Guards g_error, the one text shared by all devices; a new error replaces the last.
std::mutex g_error_m;
std::wstring g_error;

}  // namespace

// Returns a copy made under the lock, so the caller's text does not change when another device
// fails.
std::wstring LastDeviceError() {
  std::lock_guard<std::mutex> l(g_error_m);
  return g_error;
}

namespace real {

void SetDeviceError(const std::wstring& device, const std::string& what, int err) {
  std::string text = what;
  // Zero or a negative `err` means there is no system error to explain, and `what` stands alone.
  if (err > 0) text += std::string(": ") + std::strerror(err);
  std::lock_guard<std::mutex> l(g_error_m);
  g_error = device + L": " + ::vtl::win::FromUtf8(text);
}

// Takes a positive errno value. Codes not listed become E_FAIL.
HRESULT HresultFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return VFW_E_NO_CAPTURE_HARDWARE;
    case EBUSY: return HRESULT_FROM_WIN32(170);  // ERROR_BUSY
    case EACCES:
    case EPERM: return E_ACCESSDENIED;
    case EINVAL: return VFW_E_TYPE_NOT_ACCEPTED;
    case ENOMEM: return E_OUTOFMEMORY;
    default: return E_FAIL;
  }
}

AM_MEDIA_TYPE* NewTaskType(const AM_MEDIA_TYPE& mt) {
  auto* p = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!p) return nullptr;
  // The structure and its format block are separate allocations. If the block cannot be copied the
  // structure is freed too, so the caller gets a complete type or null.
  if (FAILED(CopyMediaType(p, &mt))) {
    CoTaskMemFree(p);
    return nullptr;
  }
  return p;
}

// ---- filter -------------------------------------------------------------------------------

std::vector<RealCapturePin*> RealCaptureFilter::CapturePins() {
  std::vector<RealCapturePin*> out;
  // pins_ can hold pins of other kinds; the cast leaves those out.
  for (auto& p : pins_)
    if (auto* c = dynamic_cast<RealCapturePin*>(p.get())) out.push_back(c);
  return out;
}

// Opens the device of each connected capture pin. Streaming starts later, in OnRun.
HRESULT RealCaptureFilter::OnActive() {
  std::vector<RealCapturePin*> opened;
  for (RealCapturePin* c : CapturePins()) {
    if (!c->IsConnected()) continue;
    HRESULT hr = c->OpenDevice();
    if (FAILED(hr)) {
      // Activation succeeds as a whole or not at all: devices opened before the failing one are
      // closed again.
      for (RealCapturePin* o : opened) o->CloseDevice();
      return hr;
    }
    opened.push_back(c);
  }
  return S_OK;
}

HRESULT RealCaptureFilter::OnRun(REFERENCE_TIME) {
  for (RealCapturePin* c : CapturePins())
    if (c->IsConnected()) {
      HRESULT hr = c->StartStreaming();
      if (FAILED(hr)) return hr;
    }
  return S_OK;
}

// Undoes OnRun and OnActive in reverse order, streaming first and then the device. It covers
// unconnected pins as well, so both calls must be harmless on a pin that was never opened.
void RealCaptureFilter::OnInactive() {
  for (RealCapturePin* c : CapturePins()) {
    c->StopStreaming();
    c->CloseDevice();
  }
}

// The filter must be stopped before the pins go, since stopping still calls into them.
void RealCaptureFilter::Shutdown() {
  Stop();
  pins_.clear();
}

// ---- pin ----------------------------------------------------------------------------------

RealCapturePin::~RealCapturePin() {
  FreeMediaType(format_);
  for (auto& c : caps_) FreeMediaType(c);
}

// Choose turns the request into a format the device has and fills `chosen` with a type that must
// be freed on every path that does not store it. The format changes only while the filter is
// stopped.
HRESULT RealCapturePin::SetFormat(AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  AM_MEDIA_TYPE chosen{};
  if (!Choose(*mt, &chosen)) return VFW_E_INVALIDMEDIATYPE;
  if (owner_->state() != State_Stopped) {
    FreeMediaType(chosen);
    return VFW_E_NOT_STOPPED;
  }
  {
    std::lock_guard<std::mutex> l(format_m_);
    FreeMediaType(format_);
    format_ = chosen;  // takes over the format block
  }
  // A connected pin takes the new format through a reconnection.
  if (IsConnected()) {
    // Works on a copy so that format_m_ is not held while the peer is called.
    AM_MEDIA_TYPE now = CurrentFormat();
    const HRESULT accept = peer()->QueryAccept(&now);
    FreeMediaType(now);
    if (accept != S_OK) return VFW_E_INVALIDMEDIATYPE;
    if (IFilterGraph* g = owner_->graph()) return g->Reconnect(this);
  }
  return S_OK;
}

HRESULT RealCapturePin::GetFormat(AM_MEDIA_TYPE** mt) {
  if (!mt) return E_POINTER;
  std::lock_guard<std::mutex> l(format_m_);
  *mt = NewTaskType(format_);
  return *mt ? S_OK : E_OUTOFMEMORY;
}

HRESULT RealCapturePin::GetNumberOfCapabilities(int32_t* count, int32_t* size) {
  if (!count || !size) return E_POINTER;
  *count = static_cast<int32_t>(caps_.size());
  *size = static_cast<int32_t>(CapsSize());
  return S_OK;
}

HRESULT RealCapturePin::GetStreamCaps(int32_t index, AM_MEDIA_TYPE** mt, BYTE* caps) {
  if (!mt || !caps) return E_POINTER;
  // S_FALSE marks an index past the end, which lets a caller count up until it stops getting S_OK.
  if (index < 0 || index >= static_cast<int32_t>(caps_.size())) return S_FALSE;
  *mt = NewTaskType(caps_[index]);
  if (!*mt) return E_OUTOFMEMORY;
  FillCaps(index, caps);
  return S_OK;
}

HRESULT RealCapturePin::CheckMediaType(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  AM_MEDIA_TYPE chosen{};
  // Choose may settle on a format other than the one asked for, hence the comparison that follows.
  if (!Choose(*mt, &chosen)) return VFW_E_TYPE_NOT_ACCEPTED;
  // Only the exact format the device delivers connects (frame rate included).
  const bool same = MediaTypesEqual(chosen, *mt);
  FreeMediaType(chosen);
  return same ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

// The current format first, then the capabilities.
HRESULT RealCapturePin::GetMediaType(int index, AM_MEDIA_TYPE* mt) {
  if (index < 0) return E_INVALIDARG;
  if (index == 0) {
    std::lock_guard<std::mutex> l(format_m_);
    return CopyMediaType(mt, &format_);
  }
  // Index 0 was the current format, so index 1 is caps_[0]. The current format can therefore turn
  // up twice in the list.
  if (index - 1 >= static_cast<int>(caps_.size())) return VFW_S_NO_MORE_ITEMS;
  return CopyMediaType(mt, &caps_[index - 1]);
}

// Returns a deep copy that the caller must free.
AM_MEDIA_TYPE RealCapturePin::CurrentFormat() {
  std::lock_guard<std::mutex> l(format_m_);
  AM_MEDIA_TYPE copy{};
  CopyMediaType(&copy, &format_);
  return copy;
}

REFERENCE_TIME RealCapturePin::Now() {
  REFERENCE_TIME t = 0;
  // Gives zero when the filter has no stream time to offer.
  return owner_->StreamTime(&t) ? t : 0;
}

// Records and logs the error and tells the graph, then holds the calling thread until a stop or
// the end of the stream is requested.
HRESULT RealCapturePin::DeviceLost(const std::string& what, int err) {
  SetDeviceError(owner_->device_name(), what, err);
  ::vtl::win::Log(::vtl::win::LogLevel::kInfo, ::vtl::win::ToUtf8(LastDeviceError()));
  owner_->NotifyEvent(EC_DEVICE_LOST, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(owner_)), 0);
  // Waits in steps of 20 ms, so the thread does not spin on a device that is gone.
  while (SleepUntilStopped(20)) {
  }
  return S_FALSE;
}

}  // namespace real
}  // namespace vtl::devices
