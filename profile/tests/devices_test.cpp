// Capture-device lists and format probing against the platform's real device enumerator,
// filter graph and capture graph builder, with small capture filters registered as devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>

#include "dshow/base.h"
#include "dshow/ext_transport.h"
#include "dshow/dshow.h"
#include "dshow/runtime.h"
#include "profile/capture_probe.h"
#include "profile/encoding_profile.h"

namespace {

using namespace vtl::dshow;

// What a test camera does; shared by every filter object made for the device.
struct CameraSpec {
  // The DV tests change this to "1", because detection looks at the pin name as well as the
  // subtype.
  std::wstring pin_name = L"Capture";
  GUID subtype = MEDIASUBTYPE_YUY2;
  FrameSize current{320, 240};
  std::vector<FrameSize> accepts;    // sizes SetFormat takes
  std::optional<FrameSize> reports;  // size GetFormat answers after an accepted SetFormat
  std::vector<FrameSize> offered;    // VIDEOINFOHEADER types the pin enumerates
  bool vfw = false;
  std::optional<LONG> signal;  // IAMExtTransport present; its input signal
  bool signal_fails = false;
  // Counts each call, including refused ones and those that restore the original format.
  int set_format_calls = 0;
  FrameSize original{0, 0};  // the format the device starts in; it always takes it back
};

// The returned struct owns a CoTaskMemAlloc block through pbFormat, so whoever receives it must
// release it with FreeMediaType or pass that duty on. Copying the struct copies only the pointer.
AM_MEDIA_TYPE video_type(const GUID& subtype, FrameSize size) {
  AM_MEDIA_TYPE mt{};
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = subtype;
  mt.formattype = FORMAT_VideoInfo;
  mt.cbFormat = sizeof(VIDEOINFOHEADER);
  auto* vih = static_cast<VIDEOINFOHEADER*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
  std::memset(vih, 0, sizeof *vih);
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = size.first;
  vih->bmiHeader.biHeight = size.second;
  mt.pbFormat = reinterpret_cast<BYTE*>(vih);
  return mt;
}

// A source filter with a single output pin whose behaviour is read from the shared spec at call
// time. Tests can therefore inspect what a probe did after the filter object itself is gone.
// Optional interfaces are exposed only when the spec asks for them, which lets one class stand for
// an ordinary camera, a Video for Windows source or a DV device.
class TestCamera : public BaseFilter, public IAMVfwCaptureDialogs, public SignalOnlyTransport {
 public:
  class Pin : public BaseOutputPin, public IAMStreamConfig, public IKsPropertySet {
   public:
    Pin(TestCamera* f) : BaseOutputPin(f, f->spec_->pin_name), cam_(f) {}
    // Several bases bring their own IUnknown methods, so these three overrides send them all to
    // the one implementation in BasePin.
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return BasePin::QueryInterface(riid, ppv); }
    ULONG AddRef() override { return BasePin::AddRef(); }
    ULONG Release() override { return BasePin::Release(); }
    HRESULT QueryPinInterface(REFIID riid, void** ppv) override {
      if (riid == IID_IAMStreamConfig) return GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
      if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
      return BaseOutputPin::QueryPinInterface(riid, ppv);
    }
    // S_FALSE turns down every media type, so the pin does not agree on a connection and the
    // buffer sizing below has nothing to decide.
    HRESULT CheckMediaType(const AM_MEDIA_TYPE*) override { return S_FALSE; }
    void DecideBufferSize(ALLOCATOR_PROPERTIES*) override {}
    HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override {
      const auto& offered = cam_->spec_->offered;
      // This is a success code that ends the enumeration. With an empty offered list it is already
      // the answer for index 0.
      if (index < 0 || static_cast<size_t>(index) >= offered.size()) return VFW_S_NO_MORE_ITEMS;
      *mt = video_type(cam_->spec_->subtype, offered[static_cast<size_t>(index)]);
      return S_OK;
    }
    // IAMStreamConfig
    HRESULT SetFormat(AM_MEDIA_TYPE* mt) override {
      CameraSpec& s = *cam_->spec_;
      ++s.set_format_calls;
      // The type and length are checked before pbFormat is read as a VIDEOINFOHEADER; a shorter
      // block would be read past its end.
      if (!mt || mt->formattype != FORMAT_VideoInfo || mt->cbFormat < sizeof(VIDEOINFOHEADER)) return E_INVALIDARG;
      const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
      FrameSize asked{vih->bmiHeader.biWidth, vih->bmiHeader.biHeight};
      // The starting size is taken back even when it is not in accepts. Without this, a probe
      // could not undo a refused size on a camera that starts at 100x100 and accepts only 640x480
      // and 720x480.
      const bool restoring = asked == s.original;
      if (!restoring && std::find(s.accepts.begin(), s.accepts.end(), asked) == s.accepts.end())
        return VFW_E_INVALIDMEDIATYPE;
      // A reported size replaces an accepted one but not a restored one. With reports at 648x486,
      // asking for 640x480 stores 648x486, while going back to 100x100 stores exactly that.
      s.current = restoring || !s.reports ? asked : *s.reports;
      return S_OK;
    }
    HRESULT GetFormat(AM_MEDIA_TYPE** mt) override {
      AM_MEDIA_TYPE t = video_type(cam_->spec_->subtype, cam_->spec_->current);
      *mt = CreateMediaType(&t);
      // CreateMediaType made its own copy of the format block, so the local one is released here;
      // the caller owns the copy.
      FreeMediaType(t);
      return *mt ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetNumberOfCapabilities(int32_t*, int32_t*) override { return E_NOTIMPL; }
    HRESULT GetStreamCaps(int32_t, AM_MEDIA_TYPE**, BYTE*) override { return E_NOTIMPL; }
    // IKsPropertySet: the pin is a capture pin.
    HRESULT Set(REFGUID, DWORD, void*, DWORD, void*, DWORD) override { return E_NOTIMPL; }
    HRESULT Get(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD size, DWORD* returned) override {
      // Only the pin category is answered. The capture graph builder uses this property to
      // recognise a capture pin, so failing here would hide the pin from a search by category.
      if (set != AMPROPSETID_Pin || id != AMPROPERTY_PIN_CATEGORY || !data || size < sizeof(GUID)) return E_FAIL;
      std::memcpy(data, &PIN_CATEGORY_CAPTURE, sizeof(GUID));
      if (returned) *returned = sizeof(GUID);
      return S_OK;
    }
    HRESULT QuerySupported(REFGUID, DWORD, DWORD* s) override {
      if (s) *s = KSPROPERTY_SUPPORT_GET;
      return S_OK;
    }

   private:
    // A plain back pointer is enough because the pin is a member of the camera and cannot outlive
    // it.
    TestCamera* cam_;
  };

  explicit TestCamera(std::shared_ptr<CameraSpec> spec) : BaseFilter(GUID_NULL), spec_(std::move(spec)), pin_(this) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override { return BaseFilter::QueryInterface(riid, ppv); }
  ULONG AddRef() override { return BaseFilter::AddRef(); }
  ULONG Release() override { return BaseFilter::Release(); }
  HRESULT QueryFilterInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IAMVfwCaptureDialogs && spec_->vfw)
      return GetInterface(static_cast<IAMVfwCaptureDialogs*>(this), ppv);
    // The interface is handed out only when a signal value is present, which the dereference in
    // GetTransportBasicParameters relies on.
    if (riid == IID_IAMExtTransport && spec_->signal) return GetInterface(static_cast<IAMExtTransport*>(this), ppv);
    return BaseFilter::QueryFilterInterface(riid, ppv);
  }
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int i) override { return i == 0 ? &pin_ : nullptr; }

  // The dialog methods do no work; it is the presence of the interface that the Video for Windows
  // test depends on.
  HRESULT HasDialog(int32_t) override { return S_FALSE; }
  HRESULT ShowDialog(int32_t, HWND) override { return E_NOTIMPL; }
  HRESULT SendDriverMessage(int32_t, int32_t, LONG, LONG) override { return E_NOTIMPL; }

  HRESULT GetTransportBasicParameters(LONG param, LONG* value, LPOLESTR*) override {
    if (spec_->signal_fails || param != 5036) return E_FAIL;
    *value = *spec_->signal;
    return S_OK;
  }

 private:
  // Must stay declared before pin_: members are built in declaration order, and the Pin
  // constructor reads the pin name through spec_.
  std::shared_ptr<CameraSpec> spec_;
  Pin pin_;
};

// Registers test devices for the life of the object.
class Devices {
 public:
  Devices() { CoInitialize(nullptr); }
  // Devices are unregistered while COM is still initialised, in the reverse order of setup.
  ~Devices() {
    for (DWORD c : cookies_) UnregisterDevice(c);
    CoUninitialize();
  }
  std::shared_ptr<CameraSpec> add(REFCLSID category, const std::wstring& name, CameraSpec spec = {}) {
    auto s = std::make_shared<CameraSpec>(std::move(spec));
    // Taken before registration, so the restore rule in SetFormat knows the starting size from the
    // first filter object on.
    s->original = s->current;
    // The factory keeps its own reference to the spec, and the same pointer is returned so that a
    // test can watch the calls and the current size.
    cookies_.push_back(RegisterDevice(category, name, [s](IBaseFilter** f) {
      *f = new TestCamera(s);
      return S_OK;
    }));
    return s;
  }
  std::shared_ptr<CameraSpec> camera(const std::wstring& name, CameraSpec spec = {}) {
    return add(CLSID_VideoInputDeviceCategory, name, std::move(spec));
  }

 private:
  std::vector<DWORD> cookies_;
};

// Returns the list's size when the name is missing, so comparing the result with size() doubles as
// a presence check.
size_t index_of(const std::vector<std::wstring>& list, const std::wstring& name) {
  return static_cast<size_t>(std::find(list.begin(), list.end(), name) - list.begin());
}

TEST(CaptureDevices, ListsAndPositions) {
  Devices d;
  std::vector<std::wstring> before;
  // The machine may have real cameras, so the expected list is this snapshot plus the added names.
  list_video_devices(before);
  d.camera(L"VT Cam");
  d.camera(L"VT DV", CameraSpec{.pin_name = L"1", .subtype = MEDIASUBTYPE_dvsd});
  // This device keeps the default pin name and YUY2 subtype, yet it must appear among the audio
  // devices: its name alone is enough.
  d.camera(kDvTapeDeviceName);
  d.add(CLSID_AudioInputDeviceCategory, L"VT Mic");

  std::vector<std::wstring> video, audio;
  list_video_devices(video);
  std::vector<std::wstring> want = before;
  want.insert(want.end(), {L"VT Cam", L"VT DV", kDvTapeDeviceName});
  EXPECT_EQ(video, want);

  list_audio_devices(audio);
  ASSERT_LT(index_of(audio, L"VT Mic"), audio.size());
  ASSERT_LT(index_of(audio, L"VT DV"), audio.size());
  ASSERT_LT(index_of(audio, kDvTapeDeviceName), audio.size());
  EXPECT_LT(index_of(audio, L"VT Mic"), index_of(audio, L"VT DV")) << "audio devices come first";
  EXPECT_LT(index_of(audio, L"VT DV"), index_of(audio, kDvTapeDeviceName));
  EXPECT_EQ(index_of(audio, L"VT Cam"), audio.size()) << "a camera without DV is no audio device";

  std::wstring name = L"untouched";
  // The first index past the end must fail and leave the name as it was.
  EXPECT_FALSE(video_device_at(static_cast<uint32_t>(video.size()), name));
  EXPECT_EQ(name, L"untouched");
  EXPECT_TRUE(video_device_at(static_cast<uint32_t>(index_of(video, L"VT DV")), name));
  EXPECT_EQ(name, L"VT DV");
  EXPECT_TRUE(audio_device_at(static_cast<uint32_t>(index_of(audio, L"VT Mic")), name));
  EXPECT_EQ(name, L"VT Mic");
}

TEST(CaptureDevices, LongNamesAreCutToTheBuffer) {
  Devices d;
  const std::wstring long_name(300, L'n');
  d.camera(long_name);
  std::vector<std::wstring> video;
  list_video_devices(video);
  // One place of the buffer is kept for the terminating null, so a 300-character name is listed
  // with kDeviceNameChars - 1 characters.
  const std::wstring cut(kDeviceNameChars - 1, L'n');
  EXPECT_LT(index_of(video, cut), video.size());

  wchar_t buf[kDeviceNameChars];
  std::wmemset(buf, L'x', kDeviceNameChars);
  EXPECT_EQ(device_name_at(CLSID_VideoInputDeviceCategory, 100000, buf), E_FAIL);
  EXPECT_EQ(buf[0], L'x') << "a failure leaves the buffer alone";
}

TEST(CaptureDevices, ProbeTriesEverySizeAndKeepsTheAccepted) {
  Devices d;
  auto cam = d.camera(L"VT Cam", CameraSpec{.accepts = {{1280, 720}, {320, 240}, {640, 480}, {333, 333}}});
  std::vector<FrameSize> sizes{{1, 1}};
  ASSERT_EQ(probe_frame_sizes(L"VT Cam", sizes), S_OK);
  EXPECT_EQ(sizes, (std::vector<FrameSize>{{1, 1}, {320, 240}, {640, 480}, {1280, 720}})) << "appended in table order";
  // One call for each size in the table, with no repeat and no restore. 333x333 is accepted by the
  // camera but is not in the table, so it is never asked for.
  EXPECT_EQ(cam->set_format_calls, 39);
  EXPECT_EQ(cam->current, (FrameSize{1280, 720})) << "the last accepted format stays set";
}

TEST(CaptureDevices, ProbeOfAVideoForWindowsSourceListsEverySizeUntried) {
  Devices d;
  // accepts is empty, so trying the sizes would refuse them all; the full list shows that they are
  // reported without a SetFormat call.
  auto cam = d.camera(L"VT VfW", CameraSpec{.vfw = true});
  std::vector<FrameSize> sizes;
  ASSERT_EQ(probe_frame_sizes(L"VT VfW", sizes), S_OK);
  ASSERT_EQ(sizes.size(), 39u);
  EXPECT_EQ(sizes.front(), (FrameSize{80, 60}));
  EXPECT_EQ(sizes[34], (FrameSize{1024, 768}));
  EXPECT_EQ(sizes.back(), (FrameSize{1920, 1080}));
  EXPECT_EQ(cam->set_format_calls, 0);
}

TEST(CaptureDevices, ProbeFallsBackToTheOfferedTypes) {
  Devices d;
  d.camera(L"VT Fixed",
           CameraSpec{.current = {100, 100}, .offered = {{640, 480}, {320, -240}, {640, 480}, {176, 144}}});
  std::vector<FrameSize> sizes;
  ASSERT_EQ(probe_frame_sizes(L"VT Fixed", sizes), S_OK);
  EXPECT_EQ(sizes, (std::vector<FrameSize>{{640, 480}, {320, -240}, {176, 144}}));

  d.camera(L"VT Nothing", CameraSpec{.current = {100, 100}});
  sizes.clear();
  // Finding no size at all is still a success, with an empty list; only a device that cannot be
  // found gives E_FAIL.
  EXPECT_EQ(probe_frame_sizes(L"VT Nothing", sizes), S_OK);
  EXPECT_TRUE(sizes.empty());
}

TEST(CaptureDevices, ASizeReportedBackDifferentlyIsRefusedAndUndone) {
  Devices d;
  auto cam =
      d.camera(L"VT Liar",
               CameraSpec{.current = {100, 100}, .accepts = {{640, 480}, {720, 480}}, .reports = FrameSize{648, 486}});
  std::vector<FrameSize> sizes;
  ASSERT_EQ(probe_frame_sizes(L"VT Liar", sizes), S_OK);
  // SetFormat succeeds for 640x480, but GetFormat then answers 648x486, so the size does not count
  // as supported.
  EXPECT_TRUE(sizes.empty());
  EXPECT_EQ(cam->current, (FrameSize{100, 100})) << "the previous format is set again";
}

TEST(CaptureDevices, ProbeOfAMissingDeviceFails) {
  Devices d;
  std::vector<FrameSize> sizes{{1, 2}};
  EXPECT_EQ(probe_frame_sizes(L"VT Missing", sizes), E_FAIL);
  EXPECT_EQ(sizes, (std::vector<FrameSize>{{1, 2}}));
}

TEST(CaptureDevices, DvDetectionAndSignalStandard) {
  Devices d;
  d.camera(L"VT Cam");
  d.camera(L"VT DV", CameraSpec{.pin_name = L"1", .subtype = MEDIASUBTYPE_dvsd});
  // The subtype is right but the pin is still called "Capture"; both have to match for a DV
  // source.
  d.camera(L"VT DV wrong pin", CameraSpec{.subtype = MEDIASUBTYPE_dvsd});
  EXPECT_TRUE(is_dv_source(L"VT DV"));
  EXPECT_FALSE(is_dv_source(L"VT Cam"));
  EXPECT_FALSE(is_dv_source(L"VT DV wrong pin"));
  EXPECT_FALSE(is_dv_source(L"VT Missing"));

  // 7 lies outside the possible answers 0 and 1, so it reveals whether the variable was written.
  int32_t standard = 7;
  EXPECT_EQ(dv_signal_standard(standard), S_OK);
  EXPECT_EQ(standard, 7) << "no DV camera: untouched";

  struct Case {
    std::optional<LONG> signal;
    bool fails;
    HRESULT hr;
    int32_t want;
  };
  // 5038 and 5039 give 0, and other values give 1. A failing signal query still returns S_OK but
  // leaves the variable alone, whereas a device without the transport interface gives E_FAIL.
  const Case cases[] = {{5038, false, S_OK, 0}, {5039, false, S_OK, 0}, {5040, false, S_OK, 1},
                        {1234, false, S_OK, 1}, {5038, true, S_OK, 7},  {std::nullopt, false, E_FAIL, 7}};
  for (const auto& c : cases) {
    // A fresh scope for each case unregisters the previous camera, so the fixed device name finds
    // only the current spec. The nested COM initialisation is balanced by its destructor.
    Devices camera;
    camera.camera(kDvCameraDeviceName, CameraSpec{.signal = c.signal, .signal_fails = c.fails});
    standard = 7;
    EXPECT_EQ(dv_signal_standard(standard), c.hr);
    EXPECT_EQ(standard, c.want) << (c.signal ? *c.signal : -1);
  }
}

TEST(CaptureDevices, ProfileReadChecksAgainstTheAttachedDevices) {
  Devices d;
  d.camera(L"VT Cam", CameraSpec{.accepts = {{320, 240}, {640, 480}}});
  d.add(CLSID_AudioInputDeviceCategory, L"VT Mic");
  EncodingProfile p;
  std::wistringstream in(
      L"<vantrel_profile><capture><video><device>VT Cam</device><size><width>700</width><height>500</height>"
      L"</size></video><audio><device>VT Mic</device></audio></capture><encode><video></video></encode>"
      L"</vantrel_profile>");
  std::wstring error;
  ASSERT_EQ(p.Read(in, error), S_OK) << std::string(error.begin(), error.end());
  // The profile asks for 700x500. 640x480 is off by 60 and 20, 320x240 by 380 and 260, so the
  // former is taken and Read still succeeds.
  EXPECT_EQ(p.m_iWidth, 640);
  EXPECT_EQ(p.m_iHeight, 480);
  EXPECT_EQ(p.m_strDeviceAudio, L"VT Mic");
  // The whole text is compared, so this also shows that the attached audio device caused no
  // warning.
  EXPECT_EQ(p.m_strWarnings,
            L"  1:Video frame size 700x500 is not supported by video device.\n    Taking nearest supported video frame "
            L"size 640x480.\n");
}

}  // namespace
