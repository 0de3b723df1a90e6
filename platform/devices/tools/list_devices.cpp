// Lists the machine's own capture devices as the device enumerator shows them, with the
// V4L2 node or ALSA PCM behind each, and the formats each offers.
#include <cstdio>

#include "devices/real.h"
#include "dshow/base.h"
#include "win/text.h"

using namespace vtl::dshow;

namespace {

// Prints nothing for a device without a "Capture" pin or without stream configuration. `count`
// starts at 0, so a failed capabilities query also leaves the list empty.
void PrintFormats(IBaseFilter* f) {
  ComPtr<IPin> pin;
  ComPtr<IAMStreamConfig> cfg;
  if (f->FindPin(L"Capture", pin.put()) != S_OK || pin->QueryInterface(IID_IAMStreamConfig, cfg.put_void()) != S_OK)
    return;
  int32_t count = 0, size = 0;
  cfg->GetNumberOfCapabilities(&count, &size);
  for (int32_t i = 0; i < count; ++i) {
    AM_MEDIA_TYPE* mt = nullptr;
    // GetStreamCaps needs a place to write the capabilities, for video and audio alike; their
    // contents are not used here.
    BYTE caps[128] = {};
    if (cfg->GetStreamCaps(i, &mt, caps) != S_OK) continue;
    if (mt->formattype == FORMAT_VideoInfo) {
      const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
      const DWORD fcc = vih->bmiHeader.biCompression;
      // A FOURCC keeps its first letter in the lowest byte: 0x32595559 gives "YUY2". The final 0
      // ends the string.
      const char name[5] = {char(fcc), char(fcc >> 8), char(fcc >> 16), char(fcc >> 24), 0};
      // A compression of 0 is BI_RGB, which has no letters to print. Frame times are in 100 ns
      // units, so 333333 prints as 30.00 fps.
      std::printf("    %s %dx%d %.2f fps\n", fcc ? name : "RGB", static_cast<int>(vih->bmiHeader.biWidth),
                  static_cast<int>(vih->bmiHeader.biHeight), 1e7 / static_cast<double>(vih->AvgTimePerFrame));
    } else if (mt->formattype == FORMAT_WaveFormatEx) {
      const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
      std::printf("    PCM %u Hz, %u channels, %u bits\n", static_cast<unsigned>(wf->nSamplesPerSec),
                  static_cast<unsigned>(wf->nChannels), static_cast<unsigned>(wf->wBitsPerSample));
    }
    // `vih` and `wf` point into this type's format block, so it is freed only after printing.
    DeleteMediaType(mt);
  }
}

}  // namespace

int main() {
  const auto devices = vtl::devices::ScanRealDevices();
  if (devices.empty()) std::printf("No camera or microphone on this machine: the built-in devices stand in.\n");
  for (const auto& d : devices) {
    const bool video = d.category == CLSID_VideoInputDeviceCategory;
    std::printf("%s: %s (%s)\n", video ? "Camera" : "Microphone", vtl::win::ToUtf8(d.name).c_str(), d.path.c_str());
    ComPtr<IBaseFilter> f;
    const HRESULT hr = video ? vtl::devices::CreateV4l2Source(d.name, d.path, f.put())
                             : vtl::devices::CreateAlsaSource(d.name, d.path, f.put());
    // A device that cannot be opened is reported with its error text, and the listing goes on with
    // the next one.
    if (FAILED(hr)) {
      std::printf("    unavailable (error %x): %s\n", static_cast<unsigned>(hr),
                  vtl::win::ToUtf8(vtl::devices::LastDeviceError()).c_str());
      continue;
    }
    PrintFormats(f.get());
  }
  return 0;
}
