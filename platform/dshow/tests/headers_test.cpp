// Record layouts, public identifier values, text/variant helpers and the device registry.
#include <gtest/gtest.h>

#include <cstddef>

#include "dshow/dshow.h"

namespace {

// The offsets are those of a 64-bit build, where pointers take 8 bytes and are 8-aligned. In
// AM_MEDIA_TYPE, two GUIDs and three 4-byte fields put formattype at 44. It ends at 60, and 4
// bytes of padding move pUnk to 64.
TEST(DshowHeaders, RecordLayoutsMatchThePlatform) {
  EXPECT_EQ(offsetof(AM_MEDIA_TYPE, formattype), 44u);
  EXPECT_EQ(offsetof(AM_MEDIA_TYPE, pUnk), 64u);
  EXPECT_EQ(offsetof(AM_MEDIA_TYPE, cbFormat), 72u);
  EXPECT_EQ(offsetof(AM_MEDIA_TYPE, pbFormat), 80u);
  EXPECT_EQ(offsetof(VIDEOINFOHEADER, AvgTimePerFrame), 40u);
  EXPECT_EQ(offsetof(VIDEOINFOHEADER, bmiHeader), 48u);
  // The second header puts six more 4-byte fields after AvgTimePerFrame, so its bitmap header
  // starts at 48 + 24 = 72.
  EXPECT_EQ(offsetof(VIDEOINFOHEADER2, bmiHeader), 72u);
  EXPECT_EQ(offsetof(WAVEFORMATEX, nSamplesPerSec), 4u);
  EXPECT_EQ(offsetof(WAVEFORMATEX, cbSize), 16u);
  // This holds only if WAVEFORMATEX is packed to 18 bytes: 18 plus the 2-byte sample union gives
  // 20. With default alignment the base would grow to 20 bytes and the mask would move to 24.
  EXPECT_EQ(offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask), 20u);
  EXPECT_EQ(offsetof(WAVEFORMATEXTENSIBLE, SubFormat), 24u);
  EXPECT_EQ(offsetof(VIDEO_STREAM_CONFIG_CAPS, MinFrameInterval), 104u);
  EXPECT_EQ(offsetof(MPEG2VIDEOINFO, dwSequenceHeader), 132u);
}

// A negative height marks a top-down bitmap, so the row count has to drop the sign. INT32_MIN has
// no positive counterpart in 32 bits, hence the last row expects INT32_MAX.
TEST(DshowHeaders, BitmapRowsIsTheHeightsMagnitudeForEveryValue) {
  struct Row {
    LONG height, rows;
  } rows[] = {{0, 0},
              {480, 480},
              {-480, 480},
              {1, 1},
              {-1, 1},
              {INT32_MAX, INT32_MAX},
              {-INT32_MAX, INT32_MAX},
              {INT32_MIN, INT32_MAX}};
  for (const Row& r : rows) EXPECT_EQ(BitmapRows(r.height), r.rows) << r.height;
  // Signed overflow is not allowed in a constant expression, so a plain negation of INT32_MIN
  // would stop this line from compiling.
  static_assert(BitmapRows(INT32_MIN) == INT32_MAX, "usable in constant expressions");
}

TEST(DshowHeaders, PublicValues) {
  struct Row {
    HRESULT value;
    uint32_t expected;
  };
  const Row rows[] = {
      {VFW_E_INVALIDMEDIATYPE, 0x80040200u},
      {VFW_E_NOT_CONNECTED, 0x80040209u},
      {VFW_E_NOT_FOUND, 0x80040216u},
      {VFW_E_NOT_STOPPED, 0x80040224u},
      {VFW_E_WRONG_STATE, 0x80040227u},
      {VFW_E_TYPE_NOT_ACCEPTED, 0x8004022Au},
      {VFW_E_TIMEOUT, 0x8004022Eu},
      {VFW_S_NO_MORE_ITEMS, 0x00040103u},
      {VFW_S_STATE_INTERMEDIATE, 0x00040237u},
      {VFW_S_NO_STOP_TIME, 0x00040270u},
      {VFW_S_DUPLICATE_NAME, 0x0004022Du},
      {VFW_E_SAMPLE_TIME_NOT_SET, 0x80040249u},
  };
  // HRESULT is signed and the failure codes have the top bit set, so the value is cast to compare
  // its bit pattern with the unsigned constant.
  for (const Row& r : rows) EXPECT_EQ(static_cast<uint32_t>(r.value), r.expected);
  EXPECT_EQ(EC_COMPLETE, 1);
  EXPECT_EQ(EC_USERABORT, 2);
  EXPECT_EQ(EC_ERRORABORT, 3);
  EXPECT_EQ(EC_DEVICE_LOST, 0x1F);
  EXPECT_EQ(EC_USER, 0x8000);
  // A FOURCC subtype has the FOURCC in Data1 and the fixed base.
  EXPECT_EQ(MEDIASUBTYPE_YV12.Data1, 0x32315659u);
  EXPECT_EQ(MEDIASUBTYPE_PCM.Data3, 0x0010);
  EXPECT_EQ(MEDIATYPE_Video.Data1, 0x73646976u);
  EXPECT_EQ(IID_IBaseFilter.Data1, 0x56A86895u);
  EXPECT_NE(CLSID_VideoInputDeviceCategory, CLSID_AudioInputDeviceCategory);
}

TEST(DshowOle, BstrKeepsLengthAndText) {
  BSTR s = SysAllocString(L"FriendlyName");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 12u);
  EXPECT_STREQ(s, L"FriendlyName");
  // A null source with a length still allocates that many characters. Their content is not
  // checked, only the length and the terminator behind them at index 3.
  BSTR z = SysAllocStringLen(nullptr, 3);
  EXPECT_EQ(SysStringLen(z), 3u);
  EXPECT_EQ(z[3], 0);
  SysFreeString(s);
  SysFreeString(z);
  // Freeing null must do nothing, and allocating from null gives null rather than an empty string.
  SysFreeString(nullptr);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
}

TEST(DshowOle, VariantCopyOwnsItsText) {
  VARIANT a, b;
  // Both variants need a valid type before use, because VariantCopy clears its destination first
  // and would otherwise act on an indeterminate vt.
  VariantInit(&a);
  VariantInit(&b);
  a.vt = VT_BSTR;
  a.bstrVal = SysAllocString(L"x");
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  // Different pointers prove that the text was duplicated. With a shared string, the two
  // VariantClear calls below would free it twice.
  EXPECT_NE(a.bstrVal, b.bstrVal);
  EXPECT_STREQ(b.bstrVal, L"x");
  VariantClear(&a);
  VariantClear(&b);
  EXPECT_EQ(b.vt, VT_EMPTY);
}

TEST(DshowRuntime, DeviceRegistryKeepsOrderPerCategory) {
  // The factory fails if it is called, as this test is only about the bookkeeping of names and
  // tokens.
  auto create = [](IBaseFilter** f) -> HRESULT {
    *f = nullptr;
    return E_FAIL;
  };
  // An empty name or a missing factory is refused with token 0, so 0 never stands for a
  // registration.
  EXPECT_EQ(vtl::dshow::RegisterDevice(CLSID_VideoInputDeviceCategory, L"", create), 0u);
  EXPECT_EQ(vtl::dshow::RegisterDevice(CLSID_VideoInputDeviceCategory, L"x", nullptr), 0u);
  DWORD a = vtl::dshow::RegisterDevice(CLSID_VideoInputDeviceCategory, L"RegA", create);
  DWORD b = vtl::dshow::RegisterDevice(CLSID_AudioInputDeviceCategory, L"RegA", create);
  DWORD c = vtl::dshow::RegisterDevice(CLSID_VideoInputDeviceCategory, L"RegB", create);
  ASSERT_NE(a, 0u);
  // The registry is shared by the whole process and may hold other devices, so only names that
  // start with "Reg" are compared. rfind with position 0 matches at the start only.
  auto names = [](REFCLSID cat) {
    std::vector<std::wstring> out;
    for (auto& d : vtl::dshow::RegisteredDevices(cat))
      if (d.friendly_name.rfind(L"Reg", 0) == 0) out.push_back(d.friendly_name);
    return out;
  };
  EXPECT_EQ(names(CLSID_VideoInputDeviceCategory), (std::vector<std::wstring>{L"RegA", L"RegB"}));
  // The same name in another category is a separate entry and does not show up in the video list.
  EXPECT_EQ(names(CLSID_AudioInputDeviceCategory), (std::vector<std::wstring>{L"RegA"}));
  EXPECT_TRUE(vtl::dshow::UnregisterDevice(a));
  // A token works once; removing it again reports false and leaves RegB in place.
  EXPECT_FALSE(vtl::dshow::UnregisterDevice(a));
  EXPECT_EQ(names(CLSID_VideoInputDeviceCategory), (std::vector<std::wstring>{L"RegB"}));
  vtl::dshow::UnregisterDevice(b);
  vtl::dshow::UnregisterDevice(c);
}

TEST(DshowRuntime, MediaTypeCopyIsDeep) {
  AM_MEDIA_TYPE src{};
  src.majortype = MEDIATYPE_Audio;
  src.cbFormat = sizeof(WAVEFORMATEX);
  src.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src.cbFormat));
  // A recognisable pattern lets the memcmp below tell copied bytes from fresh memory.
  std::memset(src.pbFormat, 7, src.cbFormat);
  AM_MEDIA_TYPE* copy = vtl::dshow::CreateMediaType(&src);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->pbFormat, src.pbFormat);
  EXPECT_EQ(std::memcmp(copy->pbFormat, src.pbFormat, src.cbFormat), 0);
  // The copy is a heap record, so the record and its format block are both released. src lives on
  // the stack, so only its block is freed and its pointer is reset to null.
  vtl::dshow::DeleteMediaType(copy);
  vtl::dshow::FreeMediaType(src);
  EXPECT_EQ(src.pbFormat, nullptr);
}

}  // namespace
