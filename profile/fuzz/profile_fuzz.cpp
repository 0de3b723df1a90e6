// Fuzz target for the profile reader: no crash on any input; a profile that reads must satisfy
// the checks' invariants, and writing it then reading the result back must be stable.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "profile/encoding_profile.h"
#include "profile/xml.h"

using namespace vtl;

namespace {

// Fixed answers in place of real hardware, so an input's result does not depend on the machine it
// runs on.
class Devices : public CaptureDeviceSource {
 public:
  HRESULT video_device_name_at(int32_t i, std::wstring& n) override { return at(video_, i, n); }
  HRESULT audio_device_name_at(int32_t i, std::wstring& n) override { return at(audio_, i, n); }
  HRESULT probe_frame_sizes(const std::wstring& d, std::vector<FrameSize>& out) override {
    // Only "Cam" can be probed; the other video devices take the failure path.
    if (d != L"Cam") return E_FAIL;
    out = {{320, 240}, {640, 480}, {720, 576}, {1280, 720}};
    return S_OK;
  }
  bool is_dv_source(const std::wstring& d) override { return d == L"DV"; }
  HRESULT dv_signal_standard(int32_t& s) override {
    s = 1;
    return S_OK;
  }

 private:
  static HRESULT at(const std::vector<std::wstring>& l, int32_t i, std::wstring& n) {
    // Index 3 of the video list fails, which is how an enumerating caller finds the end.
    if (i < 0 || static_cast<size_t>(i) >= l.size()) return E_FAIL;
    n = l[static_cast<size_t>(i)];
    return S_OK;
  }
  // The name "1" also reads as a position, and position 1 is "DV", so text and position can
  // disagree about the device.
  std::vector<std::wstring> video_{L"Cam", L"DV", L"1"};
  std::vector<std::wstring> audio_{L"Mic"};
};

// A broken invariant names itself before the abort that reports it.
void check_at(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "profile_fuzz.cpp:%d: %s\n", line, what);
  std::abort();
}
// A macro, so that the message carries the failing expression and the line of the call.
#define check(x) check_at((x), #x, __LINE__)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static because the installed pointer stays in use after this call returns.
  static Devices devices;
  set_capture_device_source(&devices);
  std::istringstream raw(std::string(reinterpret_cast<const char*>(data), size));
  XmlIStream in(raw.rdbuf());
  EncodingProfile p;
  std::wstring error;
  if (FAILED(p.Read(in, error))) {
    // A refusal must explain itself; the partly read profile is not looked at.
    check(!error.empty());
    return 0;
  }
  if (p.m_bVideo) {
    check(std::find(p.m_frameSizes.begin(), p.m_frameSizes.end(), FrameSize{p.m_iWidth, p.m_iHeight}) !=
          p.m_frameSizes.end());
    // Compares doubles exactly, so the rate has to be the very value held in the list, not one
    // close to it.
    check(std::find(p.m_frameRates.begin(), p.m_frameRates.end(), p.m_dFrameRate) != p.m_frameRates.end());
    check(p.m_iVideoDataRate > 0);
  }
  if (p.m_bAudio) check(p.m_iChannels >= 1 && p.m_iChannels <= 3 && p.m_iSampleRate > 0 && p.m_iAudioDataRate > 0);
  check(p.m_iResizeWidth >= 0 && p.m_iResizeWidth <= 2000 && p.m_iResizeHeight >= 0 && p.m_iResizeHeight <= 2000);
  // Deinterlacing implies one of two heights: 640x480 passes, while 1280x720 with it set aborts.
  check(!p.m_bDeinterlace || p.m_iHeight == 480 || p.m_iHeight == 576);

  std::wostringstream first;
  p.Write(first);
  std::wistringstream again(first.str());
  EncodingProfile q;
  std::wstring error2;
  // Whatever Write produces from an accepted profile must be accepted again, this time straight
  // from wide characters without the byte decoding.
  check(SUCCEEDED(q.Read(again, error2)));
  std::wostringstream second;
  q.Write(second);
  // Compares the two texts rather than the profiles, so a field that Write leaves out would go
  // unnoticed here.
  check(first.str() == second.str());
  return 0;
}
