// The VP6 encoder filter on its own: creation and interfaces, the settings interfaces and
// their persistence, the streaming state machine with its key-frame and rate-change policy,
// frame-rate reduction, fault recovery and the output buffer sizes.
#include <gtest/gtest.h>

#include <string>

#include "filter/vp6_filter.h"
#include "decoder/registry.h"
#include "filter_rig.h"

namespace {

using namespace vp6test;
using vtl::vp6::AVIIF_KEYFRAME;
using vtl::vp6::ICM_COMPRESS;
using vtl::vp6::ICM_COMPRESS_GET_SIZE;
using vtl::vp6::ICM_SETSTATE;
using vtl::vp6::Vp6InstanceConfig;

// ------------------------------------------------------------------ creation and interfaces

TEST(Vp6FilterCreation, AnswersEveryInterfaceOfItsTable) {
  IBaseFilter* f = nullptr;
  ASSERT_EQ(ZktEncVP6CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&f)), S_OK);
  const IID* answered[] = {
      &IID_IUnknown,       &IID_IBaseFilter,           &IID_IMediaFilter,        &IID_IPersist,
      &IID_IPersistStream, &IID_ISpecifyPropertyPages, &IID_IAMVideoCompression, &IID_IAMStreamConfig,
      &IID_IVP62Zekt8E2,   &IID_IVP62Zekt8E2_Alias,    &IID_IVP62Zekt8State};
  // Each successful QueryInterface adds a reference, so it is released inside the loop. One left
  // over would keep the filter alive after the final Release.
  for (const IID* iid : answered) {
    IUnknown* p = nullptr;
    EXPECT_EQ(f->QueryInterface(*iid, reinterpret_cast<void**>(&p)), S_OK);
    ASSERT_NE(p, nullptr);
    p->Release();
  }
  // The pointer starts as a non-null dummy, so the null check below shows that a refused
  // QueryInterface clears the caller's pointer instead of leaving it untouched.
  IUnknown* p = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(f->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&p)), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(f->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  CLSID clsid{};
  EXPECT_EQ(f->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_FilterZktEncVP6);
  for (const wchar_t* name : {L"Input", L"Output", L"Preview"}) {
    IPin* pin = nullptr;
    EXPECT_EQ(f->FindPin(name, &pin), S_OK) << name;
    if (pin) pin->Release();
  }
  IPin* pin = nullptr;
  EXPECT_EQ(f->FindPin(L"Capture", &pin), VFW_E_NOT_FOUND);
  f->Release();
}

// Two ways to create the filter by lookup, by class identifier and by factory name, have to end in
// an object that answers IBaseFilter. The second object then serves as the outer unknown for the
// aggregation check.
TEST(Vp6FilterCreation, ReachableThroughTheClassRegistryAndTheFactoryTable) {
  IBaseFilter* a = nullptr;
  ASSERT_EQ(
      CoCreateInstance(CLSID_FilterZktEncVP6, nullptr, CLSCTX_INPROC, IID_IBaseFilter, reinterpret_cast<void**>(&a)),
      S_OK);
  a->Release();
  IBaseFilter* b = nullptr;
  ASSERT_EQ(create_filter("ZktEncVP6CreateInstance", nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&b)), S_OK);
  // Aggregation only through IUnknown.
  void* p = reinterpret_cast<void*>(1);
  // The outer object is valid here; what gets refused is asking for IID_IBaseFilter together with
  // it. The result pointer starts non-null to show that the refusal also clears it.
  EXPECT_EQ(ZktEncVP6CreateInstance(b, IID_IBaseFilter, &p), E_INVALIDARG);
  EXPECT_EQ(p, nullptr);
  b->Release();
}

TEST(Vp6FilterCreation, PreviewPinReportsThePreviewCategory) {
  // Only the input is connected. The pin has to report its category before it has a peer of its
  // own.
  Rig r(64, 48, MEDIASUBTYPE_YV12, 400000, false);
  IKsPropertySet* ks = nullptr;
  ASSERT_EQ(r.f->preview_pin().QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&ks)), S_OK);
  GUID cat{};
  DWORD got = 0;
  EXPECT_EQ(ks->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &cat, sizeof cat, &got), S_OK);
  EXPECT_EQ(cat, PIN_CATEGORY_PREVIEW);
  EXPECT_EQ(got, sizeof(GUID));
  DWORD support = 0;
  EXPECT_EQ(ks->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, &support), S_OK);
  EXPECT_EQ(support, KSPROPERTY_SUPPORT_GET);
  // The two failures are kept apart: a known property set with a property the pin does not support
  // gives one code, a set it does not know gives the other. A caller can tell them from the
  // HRESULT alone.
  EXPECT_EQ(ks->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_MEDIUM, &support), static_cast<HRESULT>(0x80070490));
  EXPECT_EQ(ks->QuerySupported(IID_IUnknown, AMPROPERTY_PIN_CATEGORY, &support), static_cast<HRESULT>(0x80070492));
  EXPECT_EQ(ks->Set(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &cat, sizeof cat), E_NOTIMPL);
  ks->Release();
}

// ------------------------------------------------------------------ settings interfaces

TEST(Vp6FilterSettings, SettersCheckTheirRangesAndMarkTheRecord) {
  Rig r(64, 48, MEDIASUBTYPE_YV12, 400000, false);
  IVP62Zekt8E2* e = r.e2();
  // Each row pairs a setter with the record field it writes, both as pointers to members, so one
  // loop can check the return code and the stored value together. A new row must name the matching
  // field, or the check looks at the wrong value.
  struct Case {
    const char* name;
    HRESULT (IVP62Zekt8E2::*set)(int32_t);
    int32_t value;
    HRESULT expected;
    int32_t VP6EncoderSettings::*field;
  };
  const Case cases[] = {
      {"quality above", &IVP62Zekt8E2::set_Quality, 64, E_INVALIDARG, &VP6EncoderSettings::Quality},
      {"quality below", &IVP62Zekt8E2::set_Quality, -1, E_INVALIDARG, &VP6EncoderSettings::Quality},
      {"quality top", &IVP62Zekt8E2::set_Quality, 63, S_OK, &VP6EncoderSettings::Quality},
      {"rate zero", &IVP62Zekt8E2::set_TargetBitRate, 0, E_INVALIDARG, &VP6EncoderSettings::TargetBitRate},
      {"rate", &IVP62Zekt8E2::set_TargetBitRate, 750, S_OK, &VP6EncoderSettings::TargetBitRate},
      {"speed above", &IVP62Zekt8E2::set_Speed, 17, E_INVALIDARG, &VP6EncoderSettings::Speed},
      {"speed", &IVP62Zekt8E2::set_Speed, 16, S_OK, &VP6EncoderSettings::Speed},
      {"buffer above", &IVP62Zekt8E2::set_OptimalBufferLevel, 300001, E_INVALIDARG,
       &VP6EncoderSettings::OptimalBufferLevel},
      {"buffer", &IVP62Zekt8E2::set_OptimalBufferLevel, 300000, S_OK, &VP6EncoderSettings::OptimalBufferLevel},
      {"mode above", &IVP62Zekt8E2::set_Mode, 6, E_INVALIDARG, &VP6EncoderSettings::Mode},
      {"sharpness", &IVP62Zekt8E2::set_Sharpness, 10, S_OK, &VP6EncoderSettings::Sharpness},
      {"key distance zero", &IVP62Zekt8E2::set_MinimumDistanceToKeyFrame, 0, E_INVALIDARG,
       &VP6EncoderSettings::MinimumDistanceToKeyFrame},
  };
  // All rows run on one rig, so accepted values stay in the record for later rows. A refused call
  // must leave its field as it was: rate 0 leaves the previous rate standing, then 750 is stored
  // and is still there for the getter at the end of the test.
  for (const Case& c : cases) {
    r.f->settings_mut().FixedQ = 1;
    const int32_t before = r.f->settings().*c.field;
    EXPECT_EQ((e->*c.set)(c.value), c.expected) << c.name;
    EXPECT_EQ(r.f->settings().*c.field, c.expected == S_OK ? c.value : before) << c.name;
  }
  // set_Quality clears FixedQ; the key-frame setters switch automatic key frames on.
  r.f->settings_mut().FixedQ = 1;
  EXPECT_EQ(e->set_Quality(40), S_OK);
  EXPECT_EQ(r.f->settings().FixedQ, 0);
  r.f->settings_mut().AutoKeyFrameEnabled = 0;
  EXPECT_EQ(e->set_ForceKeyFrameEvery(90), S_OK);
  EXPECT_EQ(r.f->settings().AutoKeyFrameEnabled, 1);
  EXPECT_EQ(e->set_Reserved(1, 2), E_INVALIDARG);
  int32_t v = 0;
  EXPECT_EQ(e->get_TargetBitRate(nullptr), E_POINTER);
  EXPECT_EQ(e->get_TargetBitRate(&v), S_OK);
  EXPECT_EQ(v, 750);
}

TEST(Vp6FilterSettings, FirstPassFileNameIsBounded) {
  Rig r(64, 48, MEDIASUBTYPE_YV12, 400000, false);
  // The limit counts the terminator: 512 characters need 513 bytes and are refused, while 511
  // characters and the terminator fill 512 bytes exactly.
  std::string name(512, 'a');
  EXPECT_EQ(r.e2()->set_FirstPassFile(name.c_str()), E_INVALIDARG);
  name.resize(511);
  EXPECT_EQ(r.e2()->set_FirstPassFile(name.c_str()), S_OK);
  // The getter is given no buffer size, so a caller has to provide room for the longest name the
  // setter accepts, 511 characters and a terminator.
  char back[512];
  EXPECT_EQ(r.e2()->get_FirstPassFile(back), S_OK);
  EXPECT_EQ(std::string(back), name);
}

TEST(Vp6FilterSettings, FrameRatePercentGivesTheDropPeriod) {
  Rig r(64, 48, MEDIASUBTYPE_YV12, 400000, false);
  struct Case {
    int32_t percent;
    HRESULT result;
    int32_t stored;
    bool dropping;
    int32_t period;
  };
  // The expected periods agree with 100 / (100 - stored percent), rounded to the nearest whole
  // number and never below 2. 75 is first stored as 70, giving 3.33 and so 3; 60 gives 2.5 and so
  // 3; 80 gives 5; 30 gives 1.43, which is raised to 2. At 100 nothing is dropped, so the period
  // is not checked.
  const Case cases[] = {{75, S_OK, 70, true, 3},    {30, S_OK, 30, true, 2},        {50, S_OK, 50, true, 2},
                        {60, S_OK, 60, true, 3},    {80, S_OK, 80, true, 5},        {90, S_OK, 90, true, 10},
                        {100, S_OK, 100, false, 0}, {5, E_INVALIDARG, 0, false, 0}, {110, E_INVALIDARG, 0, false, 0}};
  for (const Case& c : cases) {
    HRESULT hr = r.e2()->set_FrameRatePercent(c.percent);
    EXPECT_EQ(hr, c.result) << c.percent;
    // The zeros in the rows for refused percentages are not expected values, so those rows end
    // after the result code.
    if (hr != S_OK) continue;
    EXPECT_EQ(r.f->frame_rate_percent(), c.stored) << c.percent;
    EXPECT_EQ(r.f->frame_dropping(), c.dropping) << c.percent;
    if (c.dropping) {
      EXPECT_EQ(r.f->drop_period(), c.period) << c.percent;
    }
  }
}

TEST(Vp6FilterSettings, StateInterfaceCopiesTheWholeRecord) {
  Rig r(64, 48, MEDIASUBTYPE_YV12, 400000, false);
  IVP62Zekt8State* st = nullptr;
  ASSERT_EQ(r.f->QueryInterface(IID_IVP62Zekt8State, reinterpret_cast<void**>(&st)), S_OK);
  VP6EncoderSettings* rec = nullptr;
  ASSERT_EQ(st->GetState(&rec), S_OK);
  // Nothing has been set on this filter yet, so these are the values a new one starts with.
  EXPECT_EQ(rec->TargetBitRate, 300);
  EXPECT_EQ(rec->Quality, 45);
  EXPECT_EQ(rec->AlphaTargetBitRate, 30);
  // The change is made in a copy. Writing through rec could alter the filter's own record
  // directly, and the check after SetState would then prove nothing.
  VP6EncoderSettings changed = *rec;
  changed.TargetBitRate = 640;
  EXPECT_EQ(st->SetState(&changed), S_OK);
  EXPECT_EQ(r.f->settings().TargetBitRate, 640);
  EXPECT_EQ(st->SetState(nullptr), E_POINTER);
  int32_t dirty = -1;
  // Any non-zero flag is meant to read back as 1, so 5 must not come out as 5. Starting dirty at
  // -1 shows that the getter really wrote it.
  EXPECT_EQ(st->SetDirty(5), S_OK);
  EXPECT_EQ(st->GetDirty(&dirty), S_OK);
  EXPECT_EQ(dirty, 1);
  EXPECT_EQ(r.f->IsDirty(), S_OK);
  st->Release();
}

// One filter saves, a second one loads from the same stream. The first lives in its own block and
// is gone before the second is made, so whatever the second reports came from the stream or from
// its own defaults.
TEST(Vp6FilterSettings, PersistenceRoundTrip) {
  fktest::MemStream saved;
  {
    Rig r(64, 48, MEDIASUBTYPE_YV12, 400000, false);
    ULARGE_INTEGER max{};
    EXPECT_EQ(r.f->GetSizeMax(&max), S_OK);
    EXPECT_EQ(max.QuadPart, 2066u);
    r.e2()->set_TargetBitRate(900);
    r.e2()->set_TopDown(0);
    // These three fields are written straight into the record, past the setters, with values that
    // must not survive the round trip. After loading, the second filter has 0, 1 and 0 for them,
    // while the bit rate of 900 comes through.
    r.f->settings_mut().AllowSpatialResampling = 1;
    r.f->settings_mut().HScale = 4;
    r.f->settings_mut().Reserved100 = 7;
    r.f->set_dirty(true);
    // The TRUE argument asks Save to clear the dirty flag, which the next line confirms with
    // S_FALSE.
    EXPECT_EQ(r.f->Save(&saved, TRUE), S_OK);
    EXPECT_EQ(r.f->IsDirty(), S_FALSE);
  }
  ASSERT_EQ(saved.data.size(), 2066u);
  EXPECT_EQ(saved.data[2060], 0);  // top-down
  Rig r(64, 48, MEDIASUBTYPE_YV12, 400000, false);
  EXPECT_EQ(r.f->Load(&saved), S_OK);
  EXPECT_EQ(r.f->settings().TargetBitRate, 900);
  EXPECT_EQ(r.f->settings().AllowSpatialResampling, 0);
  EXPECT_EQ(r.f->settings().HScale, 1);
  EXPECT_EQ(r.f->settings().Reserved100, 0);
  uint8_t td = 1;
  r.e2()->get_TopDown(&td);
  EXPECT_EQ(td, 0);
  // A load leaves the filter dirty. The failing save further down relies on this, because it
  // checks that the flag is still set.
  EXPECT_EQ(r.f->IsDirty(), S_OK);
  // The codec got the loaded record.
  EXPECT_EQ(Vp6InstanceConfig(r.f->codec())->TargetBitRate, 900);
  ULARGE_INTEGER max{};
  EXPECT_EQ(r.f->GetSizeMax(&max), S_OK);
  EXPECT_EQ(max.QuadPart, 2066u);
  // A save that cannot write must return the stream's error and keep the dirty flag, even though
  // clearing was requested. Otherwise a host would believe that the settings had been stored.
  fktest::MemStream failing;
  failing.fail_write = E_FAIL;
  EXPECT_EQ(r.f->Save(&failing, TRUE), E_FAIL);
  EXPECT_EQ(r.f->IsDirty(), S_OK);
}

TEST(Vp6FilterSettings, StandardInterfaces) {
  Rig r(64, 48, MEDIASUBTYPE_YV12, 400000, false);
  IAMVideoCompression* vc = nullptr;
  ASSERT_EQ(r.f->QueryInterface(IID_IAMVideoCompression, reinterpret_cast<void**>(&vc)), S_OK);
  EXPECT_EQ(vc->put_KeyFrameRate(25), S_OK);
  LONG rate = 0;
  EXPECT_EQ(vc->get_KeyFrameRate(&rate), S_OK);
  EXPECT_EQ(rate, 25);
  EXPECT_EQ(vc->put_PFramesPerKeyFrame(3), E_NOTIMPL);
  EXPECT_EQ(vc->put_Quality(0.75), S_OK);
  int32_t vbytes = 0, dbytes = 0;
  LONG caps = 0;
  double q = 0;
  // With null text buffers GetInfo only reports the sizes needed, in bytes and with the
  // terminator. "VP62 Zekt 8 Encoder" has 19 characters, so 20 wide characters are expected.
  EXPECT_EQ(vc->GetInfo(nullptr, &vbytes, nullptr, &dbytes, nullptr, nullptr, &q, &caps), S_OK);
  EXPECT_EQ(vbytes, static_cast<int32_t>(8 * sizeof(wchar_t)));
  EXPECT_EQ(dbytes, static_cast<int32_t>(20 * sizeof(wchar_t)));
  EXPECT_EQ(caps, 7);
  EXPECT_DOUBLE_EQ(q, 0.75);
  wchar_t full[32];
  int32_t size = sizeof full;
  EXPECT_EQ(vc->GetInfo(nullptr, nullptr, full, &size, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(std::wstring(full), L"VP62 Zekt 8 Encoder");
  // A buffer too small for the description is no error: five wide characters take "VP62" and a
  // terminator. The size stays that of the buffer and does not become the size needed, so a caller
  // cannot detect the cut from it.
  wchar_t cut[5];
  size = sizeof cut;
  EXPECT_EQ(vc->GetInfo(nullptr, nullptr, cut, &size, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(std::wstring(cut), L"VP62");
  EXPECT_EQ(size, static_cast<int32_t>(sizeof cut));
  vc->Release();

  ISpecifyPropertyPages* pp = nullptr;
  ASSERT_EQ(r.f->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pp)), S_OK);
  CAUUID pages{};
  EXPECT_EQ(pp->GetPages(&pages), S_OK);
  ASSERT_EQ(pages.cElems, 2u);
  EXPECT_EQ(pages.pElems[0], CLSID_ZktEncVP6PropertyPage1);
  EXPECT_EQ(pages.pElems[1], CLSID_ZktEncVP6PropertyPage2);
  // GetPages hands over the array in task memory, and the caller has to free it.
  CoTaskMemFree(pages.pElems);
  pp->Release();

  IAMStreamConfig* sc = nullptr;
  ASSERT_EQ(r.f->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&sc)), S_OK);
  int32_t count = 0, csize = 0;
  EXPECT_EQ(sc->GetNumberOfCapabilities(&count, &csize), S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(csize, 128);
  AM_MEDIA_TYPE* mt = nullptr;
  VIDEO_STREAM_CONFIG_CAPS vcaps{};
  // There is one capability, so index 1 is past the end. VFW_S_NO_MORE_ITEMS is a success code: a
  // caller looping over the entries must compare with S_OK, since SUCCEEDED would never end the
  // loop.
  EXPECT_EQ(sc->GetStreamCaps(1, &mt, reinterpret_cast<BYTE*>(&vcaps)), VFW_S_NO_MORE_ITEMS);
  ASSERT_EQ(sc->GetStreamCaps(0, &mt, reinterpret_cast<BYTE*>(&vcaps)), S_OK);
  EXPECT_EQ(mt->subtype, MEDIASUBTYPE_ZKT4);
  EXPECT_EQ(video_width(mt), 64);
  EXPECT_EQ(vcaps.MaxOutputSize.cx, 1600);
  EXPECT_EQ(vcaps.OutputGranularityY, 16);
  // A type of another size is refused; one that fits is accepted while unconnected.
  MediaType other(MEDIASUBTYPE_ZKT4, 32, 32, 400000);
  EXPECT_EQ(sc->SetFormat(&other), VFW_E_TYPE_NOT_ACCEPTED);
  // The type that GetStreamCaps offered must be accepted by SetFormat unchanged. It belongs to the
  // caller, who destroys it afterwards.
  EXPECT_EQ(sc->SetFormat(mt), S_OK);
  destroy_media_type(&mt);
  sc->Release();
}

// ------------------------------------------------------------------ streaming

TEST(Vp6FilterStreaming, FormatSetupDerivesSizesRateAndKeyTarget) {
  Rig r(640, 480, MEDIASUBTYPE_YV12, 400000);
  // The values below are read after Pause because starting the filter brings the format setup to
  // its end. The image size is that of a raw 4:2:0 picture: 640 * 480 * 3 / 2 = 460800.
  ASSERT_EQ(r.f->Pause(), S_OK);
  AM_MEDIA_TYPE out{};
  ASSERT_EQ(r.f->out_pin().ConnectionMediaType(&out), S_OK);
  EXPECT_EQ(bitmap_info_header(&out)->biSizeImage, 460800u);
  EXPECT_EQ(bitmap_info_header(&out)->biCompression, vtl::vp6::Fourcc('V', 'P', '6', '2'));
  clear_media_type(&out);
  EXPECT_EQ(r.f->settings().KeyFrameDataTarget, 224);
  // A frame lasts 400000 units of 100 ns, so 10,000,000 / 400000 gives 25 frames per second. The
  // filter keeps this in thousandths, 25000 over a base of 1000, while the codec's record holds
  // the whole number 25.
  EXPECT_EQ(r.f->frame_rate_milli(), 25000);
  EXPECT_EQ(r.f->settings().FrameRateBase, 1000);
  EXPECT_EQ(Vp6InstanceConfig(r.f->codec())->FrameRate, 25);
}

TEST(Vp6FilterStreaming, StartWithoutOutputFailsAndUyvyIsRefusedByTheCodec) {
  {
    Rig r(64, 48, MEDIASUBTYPE_YV12, 400000, false);
    EXPECT_EQ(r.f->Pause(), VFW_E_NOT_CONNECTED);
    FILTER_STATE s;
    r.f->GetState(0, &s);
    EXPECT_EQ(s, State_Stopped);
  }
  Rig r(64, 48, MEDIASUBTYPE_UYVY, 400000);
  // The input pin takes UYVY and the connection stands; the refusal comes only when the filter
  // starts. The failed start has to leave it stopped, not half running.
  EXPECT_TRUE(r.f->in_pin().is_connected());
  EXPECT_EQ(r.f->Run(0), E_FAIL);
  FILTER_STATE s;
  r.f->GetState(0, &s);
  EXPECT_EQ(s, State_Stopped);
}

// An earlier start is a lost frame: it goes on empty, to be counted downstream.
TEST(Vp6FilterStreaming, EqualStartsEncodeEarlierStartsGoOnEmpty) {
  Rig r;
  ASSERT_EQ(r.f->Run(0), S_OK);
  // The first frame starts at 800000 instead of 0, which leaves room for a later one with an
  // earlier but still valid start time.
  EXPECT_EQ(r.frame(0, 800000), S_OK);
  EXPECT_EQ(r.frame(1, 800000), S_OK);
  EXPECT_EQ(r.frame(2, 400000), S_OK);
  ASSERT_EQ(r.sink.samples.size(), 3u);
  EXPECT_EQ(r.sink.samples[1].start, 800000);
  EXPECT_TRUE(r.sink.samples[2].data.empty());
  EXPECT_EQ(r.sink.samples[2].start, 400000);
  int32_t count = 0;
  r.e2()->get_FrameCount(&count);
  // Three samples went downstream but only two were encoded. The empty one keeps its own start
  // time and is not counted as a frame.
  EXPECT_EQ(count, 2);
  // An empty sample produces nothing.
  EXPECT_EQ(r.src.deliver({}, 1200000, 1600000), S_OK);
  EXPECT_EQ(r.sink.samples.size(), 3u);
}

TEST(Vp6FilterStreaming, OutputUnconnectedConsumesFrames) {
  Rig r(64, 48, MEDIASUBTYPE_YV12, 400000, false);
  // The filter has not been started either. With no output to serve, the frame is accepted and
  // dropped, so the source sees no error and the codec no work.
  EXPECT_EQ(r.frame(0), S_OK);
  EXPECT_EQ(r.f->frames_encoded(), 0);
}

TEST(Vp6FilterStreaming, FrameRateReductionDropsEveryFifthAt80Percent) {
  Rig r;
  ASSERT_EQ(r.e2()->set_FrameRatePercent(80), S_OK);
  ASSERT_EQ(r.f->Run(0), S_OK);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(r.frame(i), S_OK);
  // A rate of 80 percent means a drop period of 5, so 15 frames lose 3. These frames leave no
  // sample at all, unlike lost or codec-skipped frames, which go on as empty ones.
  ASSERT_EQ(r.sink.samples.size(), 12u);
  // Frames 5, 10 and 15 (1-based) are missing.
  std::vector<REFERENCE_TIME> starts;
  // Frame i starts at i times the frame duration, so the division turns a start time back into the
  // frame's index.
  for (auto& s : r.sink.samples) starts.push_back(s.start / r.avg);
  EXPECT_EQ(starts, (std::vector<REFERENCE_TIME>{0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13}));
}

TEST(Vp6FilterStreaming, PeriodicKeyFramesFollowTheCodecsKeyTimes) {
  Rig r(64, 48, MEDIASUBTYPE_YV12, 400000);
  // The codec's automatic key frames are switched off so that only the filter's interval can
  // produce key frames after the first one.
  ASSERT_EQ(r.e2()->set_AutoKeyFrameEnabled(0), S_OK);
  ASSERT_EQ(r.e2()->set_KeyFrameInterval(2000), S_OK);
  ASSERT_EQ(r.e2()->set_ForceKeyFrame(1), S_OK);  // stays pending while periodic key frames are on
  ASSERT_EQ(r.f->Run(0), S_OK);
  for (int i = 0; i < 120; ++i) ASSERT_EQ(r.frame(i), S_OK);
  ASSERT_EQ(r.sink.samples.size(), 120u);
  std::vector<int> keys;
  for (size_t i = 0; i < r.sink.samples.size(); ++i)
    if (r.sink.samples[i].sync) keys.push_back(static_cast<int>(i));
  // 40 ms frames, 2 s interval: frames 0, 50 and 100.
  EXPECT_EQ(keys, (std::vector<int>{0, 50, 100}));
  // The key time is a stream time in units of 100 ns: frame 100 at 40 ms a frame is 4 seconds, or
  // 40,000,000.
  EXPECT_EQ(r.f->last_key_time(), 100 * r.avg);
}

// The codec's periodic key frames come every ForceKeyFrameEvery frames while automatic key
// frames are on, and not at all when they are off; the filter's key-frame interval (in time)
// adds its own. A session at "1 Second" (interval 1000 ms, every frame-rate frames) keys every
// 30th frame at 30 fps, although frame 30 starts a fraction of a tick before the second is up.
TEST(Vp6FilterStreaming, CodecKeyFramesComeEveryForceKeyFrameEvery) {
  struct Case {
    REFERENCE_TIME frame;  // 100 ns
    int every;
    bool autoKeys;
    int intervalMs;  // negative: no periodic key frames of the filter's own
    std::vector<int> keys;
  } cases[] = {
      {333333, 30, true, 1000, {0, 30, 60, 90}},
      {400000, 10, true, -1, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}},
      {666667, 15, true, 1000, {0, 15, 30, 45, 60, 75, 90}},
      {333333, 24, true, -1, {0, 24, 48, 72}},
      {333333, 7, false, -1, {0}},
      {400000, 10, false, 1000, {0, 25, 50, 75}},
  };
  // In the first row frame 30 starts at 30 * 333333 = 9,999,990, ten units short of a second. A
  // strict comparison with the interval would add a key frame at 31 next to the codec's at 30. In
  // the last row the codec's own are off, and 1000 ms at 40 ms a frame gives every 25th.
  for (const Case& c : cases) {
    Rig r(64, 48, MEDIASUBTYPE_YV12, c.frame);
    ASSERT_EQ(r.e2()->set_MinimumDistanceToKeyFrame(1000), S_OK);  // no scene changes
    ASSERT_EQ(r.e2()->set_ForceKeyFrameEvery(c.every), S_OK);
    ASSERT_EQ(r.e2()->set_AutoKeyFrameEnabled(c.autoKeys ? 1 : 0), S_OK);
    ASSERT_EQ(r.e2()->set_KeyFrameInterval(c.intervalMs), S_OK);
    ASSERT_EQ(r.f->Run(0), S_OK);
    // 95 frames are numbered 0 to 94, so the last key frame a row can expect at an interval of 30
    // is 90.
    for (int i = 0; i < 95; ++i) ASSERT_EQ(r.frame(i), S_OK);
    ASSERT_EQ(r.sink.samples.size(), 95u);
    std::vector<int> keys;
    for (size_t i = 0; i < r.sink.samples.size(); ++i)
      if (r.sink.samples[i].sync) keys.push_back(static_cast<int>(i));
    EXPECT_EQ(keys, c.keys) << "frame " << c.frame << ", every " << c.every << ", auto " << c.autoKeys << ", interval "
                            << c.intervalMs;
  }
}

TEST(Vp6FilterStreaming, ForcedKeyFrameMakesExactlyTheNextFrameKey) {
  Rig r;
  ASSERT_EQ(r.e2()->set_AutoKeyFrameEnabled(0), S_OK);
  ASSERT_EQ(r.f->Run(0), S_OK);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(r.frame(i), S_OK);
  // The request is made between frames 3 and 4 and must be used up by frame 4. A request that
  // stayed set would make frames 5 to 7 key frames as well.
  ASSERT_EQ(r.e2()->set_ForceKeyFrame(1), S_OK);
  for (int i = 4; i < 8; ++i) ASSERT_EQ(r.frame(i), S_OK);
  ASSERT_EQ(r.sink.samples.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(r.sink.samples[i].sync, i == 0 || i == 4) << i;
}

TEST(Vp6FilterStreaming, BitRateChangeWaitsForAKeyFrameOrForcesOne) {
  Rig r;
  ASSERT_EQ(r.e2()->set_AutoKeyFrameEnabled(0), S_OK);
  ASSERT_EQ(r.e2()->set_KeyFrameInterval(400), S_OK);  // every 10th frame
  ASSERT_EQ(r.f->Run(0), S_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(r.frame(i), S_OK);
  ASSERT_EQ(r.e2()->change_TargetBitRate(700, 0), S_OK);
  int32_t reported = 0;
  r.e2()->get_TargetBitRate(&reported);
  // The getter reports the requested rate at once, while the codec's own record, read below
  // through Vp6InstanceConfig, keeps the old one until the key frame. The two differ on purpose in
  // between.
  EXPECT_EQ(reported, 700);
  for (int i = 3; i < 10; ++i) ASSERT_EQ(r.frame(i), S_OK);
  EXPECT_NE(Vp6InstanceConfig(r.f->codec())->TargetBitRate, 700) << "sent before the key frame";
  // With 400 ms and 40 ms a frame, the next periodic key frame after frame 0 is frame 10, and the
  // waiting rate has to be in the codec once that frame is done.
  ASSERT_EQ(r.frame(10), S_OK);
  EXPECT_EQ(Vp6InstanceConfig(r.f->codec())->TargetBitRate, 700);
  EXPECT_TRUE(r.sink.samples[10].sync);
  // With "now" the change goes before the next frame, which becomes a key frame.
  ASSERT_EQ(r.e2()->change_TargetBitRate(900, 1), S_OK);
  // Frame 10 was a key frame already and the next periodic one is not due before 20, so a key
  // frame here can only come from the forced change.
  ASSERT_EQ(r.frame(11), S_OK);
  EXPECT_EQ(Vp6InstanceConfig(r.f->codec())->TargetBitRate, 900);
  EXPECT_TRUE(r.sink.samples[11].sync);
}

TEST(Vp6FilterStreaming, BitRateChangeReachesTheCodecWithoutPeriodicKeyFrames) {
  Rig r;
  ASSERT_EQ(r.e2()->set_ForceKeyFrameEvery(8), S_OK);  // the codec's own key frames
  ASSERT_EQ(r.f->Run(0), S_OK);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(r.frame(i), S_OK);
  ASSERT_EQ(r.e2()->change_TargetBitRate(650, 0), S_OK);
  int i = 2;
  // The loop stops after the frame during which the rate reached the codec, so the last sample in
  // the sink is the one that triggered it. The limit of 40 frames only keeps a failure from
  // running on; with a key frame every 8 frames the change is due long before.
  for (; i < 40 && Vp6InstanceConfig(r.f->codec())->TargetBitRate != 650; ++i) ASSERT_EQ(r.frame(i), S_OK);
  EXPECT_EQ(Vp6InstanceConfig(r.f->codec())->TargetBitRate, 650);
  EXPECT_FALSE(r.f->rate_change_pending());
  // It arrived right after a frame the codec made a key frame on its own.
  ASSERT_GE(r.sink.samples.size(), 2u);
  EXPECT_TRUE(r.sink.samples.back().sync);
}

TEST(Vp6FilterStreaming, RecoveryKeepsTheSessionSettings) {
  Rig r;
  ASSERT_EQ(r.e2()->set_TargetBitRate(820), S_OK);
  ASSERT_EQ(r.f->Run(0), S_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(r.frame(i), S_OK);
  const intptr_t before = r.f->codec();
  // SpyDriver compares the number of calls made so far with this value, so the current count picks
  // the next compress call: after three calls, 3 is the fourth. The counter moves on before the
  // exception is thrown, so the filter's retry gets through.
  Log().fault_at_compress = Log().compress_calls;
  ASSERT_EQ(r.frame(3), S_OK);
  EXPECT_NE(r.f->codec(), 0);
  EXPECT_EQ(r.sink.samples.size(), 4u) << "the retried frame is delivered";
  EXPECT_EQ(r.f->settings().TargetBitRate, 820);
  // The codec in use after the fault must have been given the session's 820, not the 300 a new
  // filter starts with.
  EXPECT_EQ(Vp6InstanceConfig(r.f->codec())->TargetBitRate, 820);
  (void)before;
  for (int i = 4; i < 6; ++i) ASSERT_EQ(r.frame(i), S_OK);
  EXPECT_EQ(r.sink.samples.size(), 6u);
}

TEST(Vp6FilterStreaming, RerunGraphEncodesFromTheStartAgain) {
  Rig r;
  ASSERT_EQ(r.f->Run(0), S_OK);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(r.frame(i), S_OK);
  ASSERT_EQ(r.f->Stop(), S_OK);
  // The second run starts again at time 0, earlier than the last frame of the first run. Within
  // one run that would be a lost frame and go on empty, so stopping and starting has to forget the
  // last start time.
  ASSERT_EQ(r.f->Run(0), S_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(r.frame(i), S_OK);
  EXPECT_EQ(r.sink.samples.size(), 8u);
  int32_t count = 0;
  r.e2()->get_FrameCount(&count);
  // The sink keeps the samples of both runs, 5 + 3, while the frame count begins again with each
  // run. Sample 5 is therefore the first one of the second run.
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(r.sink.samples[5].sync) << "a new run starts with a key frame";
}

TEST(Vp6FilterStreaming, OutputBuffersHoldWhatTheCodecMayWrite) {
  Rig r(320, 240, MEDIASUBTYPE_YV12, 400000, false);
  // The receiver asks for small buffers; the codec's bound wins.
  r.sink.has_requirements = true;
  // In order: buffer count, buffer size, alignment and prefix. The request has to be in place
  // before the output connects, because the allocator is settled during the connection. The filter
  // raises the count and the size but keeps the prefix of 2.
  r.sink.requirements = {1, 1000, 1, 2};
  r.connect_outputs_now(false);
  const AM_MEDIA_TYPE& in = r.f->in_pin().connection_type();
  // The bound is asked of the same codec instance with the input's own bitmap header, so the
  // comparison uses the codec's answer and not a figure repeated in the test.
  const intptr_t need = vtl::vp6::VP6DriverProc(r.f->codec(), nullptr, ICM_COMPRESS_GET_SIZE,
                                                reinterpret_cast<intptr_t>(bitmap_info_header(&in)), 0);
  ALLOCATOR_PROPERTIES p{};
  ASSERT_NE(r.sink.notified, nullptr);
  ASSERT_EQ(r.sink.notified->GetProperties(&p), S_OK);
  EXPECT_GE(p.cbBuffer, need);
  EXPECT_GT(need, 320 * 240 * 3 / 2);
  EXPECT_GE(p.cBuffers, 2);
  EXPECT_EQ(p.cbPrefix, 2);
  ASSERT_EQ(r.f->Run(0), S_OK);
  EXPECT_EQ(r.frame(0), S_OK);
  EXPECT_EQ(r.sink.samples.size(), 1u);
}

TEST(Vp6FilterStreaming, ShortInputSampleNeverReachesTheCodec) {
  Rig r;
  ASSERT_EQ(r.f->Run(0), S_OK);
  // This is 1536 bytes, while a 64 x 48 YV12 picture takes 4608. The codec would read past the end
  // of such a sample, so the filter must fail it first; the driver log shows that no compress call
  // was made.
  std::vector<uint8_t> half(64 * 48 / 2, 128);
  EXPECT_EQ(r.src.deliver(half, 0, 400000), E_FAIL);
  EXPECT_EQ(Log().count(ICM_COMPRESS), 0u);
  EXPECT_EQ(r.sink.samples.size(), 0u);
}

TEST(Vp6FilterStreaming, FramesTheCodecSkipsGoDownstreamEmpty) {
  // 20 kbit/s at 320 x 240 and 30 fps with frame dropping: two frames of three are skipped,
  // and the codec's buffer model may skip more of the rest. Each goes on as an empty sample in
  // its place, which the multiplexer counts as a dropped frame and writes nothing for.
  Rig r(320, 240, MEDIASUBTYPE_YV12, 333333);
  ASSERT_EQ(r.e2()->set_AllowDF(1), S_OK);
  ASSERT_EQ(r.e2()->set_TargetBitRate(20), S_OK);
  ASSERT_EQ(r.f->Run(0), S_OK);
  for (int i = 0; i < 12; ++i) ASSERT_EQ(r.frame(i), S_OK);
  ASSERT_EQ(r.sink.samples.size(), 12u);
  size_t empty = 0;
  for (size_t i = 0; i < r.sink.samples.size(); ++i) {
    empty += r.sink.samples[i].data.empty() ? 1 : 0;
    if (i > 0) {
      // The empty samples keep their place in time, so start times must rise strictly over coded
      // and skipped frames alike.
      EXPECT_GT(r.sink.samples[i].start, r.sink.samples[i - 1].start) << i;
    }
  }
  // Two skipped out of every three makes at least 8 of 12. At most 11 means that at least one
  // frame is really coded. The input pin's totals must agree with what the sink saw.
  EXPECT_GE(empty, 8u);
  EXPECT_LE(empty, 11u);
  EXPECT_EQ(r.f->in_pin().totals().dropped, empty);
  EXPECT_EQ(r.f->in_pin().totals().out_frames, 12u - empty);
}

TEST(Vp6FilterStreaming, AverageRatesFollowTheFrames) {
  Rig r;
  ASSERT_EQ(r.f->Pause(), S_OK);
  ASSERT_EQ(r.frame(0, 0), S_OK);
  double abr = -1, afr = -1;
  r.e2()->get_AverageBitRate(&abr);
  r.e2()->get_AverageFrameRate(&afr);
  // A single frame spans no time, so both averages are 0 and not a division by zero. The starting
  // values of -1 show that the getters wrote them.
  EXPECT_EQ(abr, 0.0);
  EXPECT_EQ(afr, 0.0);
  ASSERT_EQ(r.f->Run(0), S_OK);
  for (int i = 1; i < 30; ++i) ASSERT_EQ(r.frame(i), S_OK);
  r.e2()->get_AverageFrameRate(&afr);
  r.e2()->get_AverageBitRate(&abr);
  // The last of the 30 frames starts at 29 * 40 ms = 1.16 s. Dividing 30 frames by that span would
  // give 25.86, far outside the tolerance, so the average has to match frames to the time they
  // cover.
  EXPECT_NEAR(afr, 25.0, 0.01);
  EXPECT_GT(abr, 0.0);
  int64_t last = 0;
  r.e2()->get_LastFrameTime(&last);
  EXPECT_EQ(last, 29 * r.avg);
}

TEST(Vp6FilterStreaming, StreamEventsGoToBothOutputs) {
  // A sink that counts the stream events reaching it and can answer the end of the stream with a
  // chosen error, taken from eos_result.
  struct EosSink : fktest::TestSink {
    int eos = 0, flushes = 0;
    HRESULT EndOfStream() override {
      ++eos;
      return eos_result;
    }
    HRESULT BeginFlush() override {
      ++flushes;
      return S_OK;
    }
  };
  {
    Rig r(64, 48, MEDIASUBTYPE_YV12, 400000, false);
    EXPECT_EQ(r.f->in_pin().EndOfStream(), VFW_E_NOT_CONNECTED);
  }
  LONG modules = 0;
  // The filter is built by hand because the rig's own sinks do not count events. The test
  // therefore also has to undo every connection itself at the end.
  auto* f = new vtl::vp6filter::FilterZktEncVP6(&modules, nullptr);
  fktest::TestSource src;
  EosSink out, preview;
  ASSERT_EQ(src.connect(&f->in_pin(), MediaType(MEDIASUBTYPE_YV12, 64, 48, 400000), 64 * 48 * 3 / 2), S_OK);
  ASSERT_EQ(f->out_pin().Connect(&out, nullptr), S_OK);
  ASSERT_EQ(f->preview_pin().Connect(&preview, nullptr), S_OK);
  EXPECT_EQ(f->in_pin().EndOfStream(), S_OK);
  EXPECT_EQ(f->in_pin().BeginFlush(), S_OK);
  EXPECT_EQ(out.eos, 1);
  EXPECT_EQ(preview.eos, 1);
  EXPECT_EQ(preview.flushes, 1);
  // An error from the output's receiver ends the call before the preview.
  out.eos_result = E_FAIL;
  // The output is served first and its error is returned at once, so the preview's count stays at
  // 1 from the earlier call.
  EXPECT_EQ(f->in_pin().EndOfStream(), E_FAIL);
  EXPECT_EQ(preview.eos, 1);
  // Connections cannot change while the filter runs.
  ASSERT_EQ(f->Run(0), S_OK);
  EXPECT_EQ(f->out_pin().Disconnect(), VFW_E_NOT_STOPPED);
  EXPECT_EQ(f->preview_pin().Disconnect(), VFW_E_NOT_STOPPED);
  EXPECT_EQ(f->in_pin().Disconnect(), VFW_E_NOT_STOPPED);
  IAMStreamConfig* sc = nullptr;
  ASSERT_EQ(f->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&sc)), S_OK);
  MediaType same;
  ASSERT_EQ(f->out_pin().ConnectionMediaType(&same), S_OK);
  EXPECT_EQ(sc->SetFormat(&same), VFW_E_NOT_STOPPED);
  f->Stop();
  EXPECT_EQ(sc->SetFormat(&same), S_OK) << "the connection type itself";
  // Another acceptable type needs the graph to reconnect the output.
  MediaType other(out.mt);
  // This filter was never added to a graph, so there is nobody to carry out the reconnection, and
  // the call has to say so.
  EXPECT_EQ(sc->SetFormat(&other), VFW_E_NOT_IN_GRAPH);
  sc->Release();
  // The sinks and the source are local objects, so the filter must let go of them before the scope
  // ends. The outputs go first, then the source's allocator and input interface, whose pointers
  // are cleared after release, then the input pin, and last the filter itself.
  f->out_pin().Disconnect();
  f->preview_pin().Disconnect();
  src.alloc->Decommit();
  src.alloc->Release();
  src.alloc = nullptr;
  src.mem->Release();
  src.mem = nullptr;
  f->in_pin().Disconnect();
  f->nondelegating()->Release();
}

TEST(Vp6FilterStreaming, InputDisconnectTakesBothOutputsAlong) {
  Rig r;
  ASSERT_TRUE(r.f->out_pin().is_connected());
  ASSERT_TRUE(r.f->preview_pin().is_connected());
  // The output formats derive from the input's, so they cannot outlive it. Both receivers must be
  // told, which the null peers show, and the preview's delivery thread must have ended.
  EXPECT_EQ(r.f->in_pin().Disconnect(), S_OK);
  EXPECT_FALSE(r.f->out_pin().is_connected());
  EXPECT_FALSE(r.f->preview_pin().is_connected());
  EXPECT_EQ(r.sink.peer, nullptr);
  EXPECT_EQ(r.preview.peer, nullptr);
  EXPECT_FALSE(r.f->preview_pin().thread_running());
}

// ------------------------------------------------------------------ alpha

TEST(Vp6FilterAlpha, AlphaNeedsAnRgb32InputAndAnUnconnectedOutput) {
  {
    Rig r(64, 48, MEDIASUBTYPE_YV12, 400000, false);
    EXPECT_EQ(r.e2()->set_AlphaEnabled(1), E_FAIL);
    // The starting value 9 is neither answer, so reading 0 proves that the getter wrote it.
    uint8_t avail = 9;
    r.e2()->get_AlphaAvailable(&avail);
    EXPECT_EQ(avail, 0);
  }
  Rig r(320, 240, MEDIASUBTYPE_RGB32, 333333, false);
  uint8_t avail = 0;
  r.e2()->get_AlphaAvailable(&avail);
  EXPECT_EQ(avail, 1);
  // Alpha has to be switched on before the output connects, because it decides the coded subtype
  // offered there. After the connection the switch is refused.
  ASSERT_EQ(r.e2()->set_AlphaEnabled(1), S_OK);
  r.connect_outputs_now();
  EXPECT_EQ(r.sink.mt.subtype, MEDIASUBTYPE_ZKT5);
  EXPECT_EQ(r.e2()->set_AlphaEnabled(0), E_FAIL) << "output connected";
  ASSERT_EQ(r.f->Run(0), S_OK);
  // 10 percent of 300 kbit/s at 320 x 240 and 30 fps: x = 0.0133.
  const VP6EncoderSettings& s = r.f->settings();
  // The figure x is bits per pixel: 30 * 1024 bits a second over 320 * 240 * 30 = 2,304,000 pixels
  // a second gives 0.0133. The other alpha settings checked here are read after Run, once the
  // start has filled them in.
  EXPECT_EQ(s.AlphaTargetBitRate, 30);
  EXPECT_EQ(s.AlphaQuality, 62);
  EXPECT_EQ(s.AlphaNoiseSensitivity, 3);
  EXPECT_EQ(s.AlphaSharpness, 1);
  EXPECT_EQ(s.AlphaBestAllowedQ, 25);
  EXPECT_EQ(r.e2()->set_TopDown(0), E_FAIL) << "frozen while streaming with alpha";
  // The output buffers hold both frames and the size prefix.
  ALLOCATOR_PROPERTIES p{};
  ASSERT_EQ(r.sink.notified->GetProperties(&p), S_OK);
  // Room for two frames of 320 * 240 * 2 + 4096 = 157696 bytes each and a prefix of 3 bytes,
  // 315395 in all.
  EXPECT_GE(p.cbBuffer, 3 + 2 * (320 * 240 * 2 + 4096));
  ASSERT_EQ(r.frame(0), S_OK);
  ASSERT_EQ(r.sink.samples.size(), 1u);
  const auto& d = r.sink.samples[0].data;
  ASSERT_GT(d.size(), 3u);
  // The first three bytes give the colour frame's length, highest byte first: 00 12 34 would be
  // 4660. Anything beyond the prefix and that length belongs to the alpha frame.
  const size_t colour = (size_t(d[0]) << 16) | (size_t(d[1]) << 8) | d[2];
  EXPECT_LT(3 + colour, d.size()) << "an alpha frame follows the colour frame";
  // Stopping lifts the freeze, so the same call that failed above now succeeds.
  ASSERT_EQ(r.f->Stop(), S_OK);
  EXPECT_EQ(r.e2()->set_TopDown(0), S_OK);
}

}  // namespace
