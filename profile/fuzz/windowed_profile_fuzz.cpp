// Fuzz target for the windowed front end's profile reader: no crash on any input; a refused
// document leaves the settings as they were; what it reads, written and read again, is stable.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "profile/devices.h"
#include "profile/windowed_profile.h"
#include "profile/xml.h"

using namespace vtl;

namespace {

class Devices : public CaptureDeviceSource {
 public:
  HRESULT video_device_name_at(int32_t i, std::wstring& n) override { return at({L"Cam", L"DV"}, i, n); }
  HRESULT audio_device_name_at(int32_t i, std::wstring& n) override { return at({L"Mic"}, i, n); }
  HRESULT probe_frame_sizes(const std::wstring&, std::vector<FrameSize>&) override { return E_FAIL; }
  bool is_dv_source(const std::wstring& d) override { return d == L"DV"; }
  HRESULT dv_signal_standard(int32_t& s) override {
    s = 1;
    return S_OK;
  }

 private:
  static HRESULT at(const std::vector<std::wstring>& l, int32_t i, std::wstring& n) {
    if (i < 0 || static_cast<size_t>(i) >= l.size()) return E_FAIL;
    n = l[static_cast<size_t>(i)];
    return S_OK;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Devices devices;
  set_capture_device_source(&devices);
  std::istringstream raw(std::string(reinterpret_cast<const char*>(data), size));
  XmlIStream in(raw.rdbuf());
  WindowedProfile p;
  p.preset_name = L"before";
  const WindowedProfile before = p;
  std::wstring warnings, failure;
  if (FAILED(ReadProfileXml(in, p, warnings, failure, L"/logs"))) {
    check(!failure.empty() && p == before);
    return 0;
  }
  check(p.channels >= 0 && p.channels <= 2);
  check(p.resize_width >= 0 && p.resize_width <= 2000 && p.resize_height >= 0 && p.resize_height <= 2000);
  // A device named by a position (the empty name is position 0) reads back as the device's
  // name, so one round may change the document; after it, writing and reading are stable.
  auto round = [](const WindowedProfile& from, WindowedProfile& to) {
    std::wostringstream out;
    WriteProfileXml(out, from);
    std::wistringstream back(out.str());
    to = from;
    std::wstring w, f;
    check(SUCCEEDED(ReadProfileXml(back, to, w, f, L"/logs")));
    return out.str();
  };
  WindowedProfile q, r, s;
  round(p, q);
  const std::wstring second = round(q, r);
  const std::wstring third = round(r, s);
  check(second == third);
  return 0;
}
