// Capture graph builder, system device enumerator and reference clock.
#include "test_filters.h"

namespace dshow_test {
namespace {

// With a null graph the builder is returned without one, for checking what it answers in that
// state.
ComPtr<ICaptureGraphBuilder2> NewBuilder(IGraphBuilder* g) {
  ComPtr<ICaptureGraphBuilder2> b;
  EXPECT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                             b.put_void()),
            S_OK);
  if (g) {
    EXPECT_EQ(b->SetFiltergraph(g), S_OK);
  }
  return b;
}

// A two-output source: "Out" in the capture category (video), "Preview" (audio).
class TwoPinSource : public TestSource {
 public:
  TwoPinSource() : TestSource(L"two"), preview(this, L"Preview", &preview_types, &preview_category) {
    types.push_back(MakeType(MEDIATYPE_Video, MEDIASUBTYPE_YV12));
    preview_types.push_back(MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM));
  }
  ~TwoPinSource() override {
    // The vector destroys plain AM_MEDIA_TYPE structs, which do not release a format block by
    // themselves.
    for (auto& t : preview_types) FreeMediaType(t);
  }
  int GetPinCount() override { return 2; }
  BasePin* GetPin(int i) override { return i == 0 ? &pin : i == 1 ? &preview : nullptr; }
  std::vector<AM_MEDIA_TYPE> preview_types;
  GUID preview_category = PIN_CATEGORY_PREVIEW;
  // Declared after the type list and the category whose addresses it is given, so both are built
  // before it and outlive it.
  Pin preview;
};

// Runs a table of searches against a source with a single output pin, then repeats one of them
// once that pin is connected.
TEST(CaptureGraphBuilder, FindPinByDirectionCategoryTypeAndIndex) {
  auto g = NewGraph();
  auto b = NewBuilder(g.get());
  auto src = Make(new TestSource(L"src"));
  src->types.push_back(MakeType(MEDIATYPE_Video, MEDIASUBTYPE_YV12));
  auto sink = Make(new TestSink(L"sink"));
  g->AddFilter(src.get(), L"src");
  g->AddFilter(sink.get(), L"sink");
  IUnknown* s = static_cast<IBaseFilter*>(src.get());

  struct Row {
    PIN_DIRECTION dir;
    const GUID* category;
    const GUID* type;
    int index;
    HRESULT hr;
  };
  // The failing rows each miss in one way: the pin is not a preview pin, it offers no audio, index
  // 1 is past the only match (the index counts from 0), and the source has no input.
  const Row rows[] = {
      {PINDIR_OUTPUT, nullptr, nullptr, 0, S_OK},
      {PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, 0, S_OK},
      {PINDIR_OUTPUT, &PIN_CATEGORY_PREVIEW, nullptr, 0, E_FAIL},
      {PINDIR_OUTPUT, nullptr, &MEDIATYPE_Audio, 0, E_FAIL},
      {PINDIR_OUTPUT, nullptr, nullptr, 1, E_FAIL},
      {PINDIR_INPUT, nullptr, nullptr, 0, E_FAIL},
  };
  for (const Row& r : rows) {
    // A new pointer for each row, so that a pin found by an earlier row cannot pass for this row's
    // result.
    ComPtr<IPin> pin;
    EXPECT_EQ(b->FindPin(s, r.dir, r.category, r.type, FALSE, r.index, pin.put()), r.hr);
    EXPECT_EQ(pin.get() != nullptr, r.hr == S_OK);
  }
  ComPtr<IPin> pin;
  ASSERT_EQ(g->ConnectDirect(PinOf(src.get(), L"Out").get(), PinOf(sink.get(), L"In").get(), nullptr), S_OK);
  // TRUE accepts unconnected pins only; the same search with FALSE still finds the pin.
  EXPECT_EQ(b->FindPin(s, PINDIR_OUTPUT, nullptr, nullptr, TRUE, 0, pin.put()), E_FAIL);  // now connected
  EXPECT_EQ(b->FindPin(s, PINDIR_OUTPUT, nullptr, nullptr, FALSE, 0, pin.put()), S_OK);
  EXPECT_EQ(b->FindPin(nullptr, PINDIR_OUTPUT, nullptr, nullptr, FALSE, 0, pin.put()), E_POINTER);
}

// Searches a chain of source, converter and renderer for interfaces, starting from each of its
// filters.
TEST(CaptureGraphBuilder, FindInterfaceOnFilterPinsAndNeighbours) {
  auto g = NewGraph();
  auto b = NewBuilder(g.get());
  auto src = Make(new TestSource(L"src"));
  // The converter takes PCM only, so the source has to offer it.
  src->types.push_back(MakePcm(44100, 2));
  ComPtr<IBaseFilter> conv, sink;
  ASSERT_EQ(CoCreateInstance(CLSID_ACMWrapper, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, conv.put_void()), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, sink.put_void()),
            S_OK);
  g->AddFilter(src.get(), L"AUDIO SOURCE");
  g->AddFilter(conv.get(), L"Audio Resample");
  g->AddFilter(sink.get(), L"sink");
  // The converter's input goes first, because without a chosen format its output follows the
  // input.
  ASSERT_EQ(g->ConnectDirect(PinOf(src.get(), L"Out").get(), PinOf(conv.get(), L"In").get(), nullptr), S_OK);
  ASSERT_EQ(g->ConnectDirect(PinOf(conv.get(), L"Out").get(), PinOf(sink.get(), L"In").get(), nullptr), S_OK);

  ComPtr<IAMStreamConfig> sc;
  // On the converter's output pin.
  EXPECT_EQ(b->FindInterface(nullptr, nullptr, conv.get(), IID_IAMStreamConfig, sc.put_void()), S_OK);
  // From the source: found downstream; not when the search is limited to upstream.
  EXPECT_EQ(b->FindInterface(nullptr, nullptr, src.get(), IID_IAMStreamConfig, sc.put_void()), S_OK);
  // The direction limit is passed in the place of the category. Nothing lies upstream of a source,
  // so the converter below it is not considered.
  EXPECT_EQ(b->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, src.get(), IID_IAMStreamConfig, sc.put_void()),
            E_NOINTERFACE);
  // From the renderer: upstream.
  EXPECT_EQ(b->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, sink.get(), IID_IAMStreamConfig, sc.put_void()), S_OK);
  ComPtr<IKsPropertySet> ks;
  // Here the category and the type pick the pin to ask: the source's audio output, which counts as
  // a capture pin.
  EXPECT_EQ(b->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, src.get(), IID_IKsPropertySet, ks.put_void()),
            S_OK);
  // The variable only lends a place for the pointer; no filter in this chain answers the crossbar
  // interface.
  EXPECT_EQ(b->FindInterface(nullptr, nullptr, sink.get(), IID_IAMCrossbar, sc.put_void()), E_NOINTERFACE);
  EXPECT_EQ(b->FindInterface(nullptr, nullptr, nullptr, IID_IAMCrossbar, sc.put_void()), E_POINTER);
}

// Connects each output of a two-output source by its category, once through a middle filter and
// once directly, then checks the builder's rules about its graph.
TEST(CaptureGraphBuilder, RenderStreamConnectsThroughAnIntermediateFilter) {
  auto g = NewGraph();
  auto b = NewBuilder(g.get());
  auto two = Make(new TwoPinSource());
  auto mid = Make(new TestPass(L"mid"));
  auto sink = Make(new TestSink(L"sink"));
  auto sink2 = Make(new TestSink(L"sink2"));
  g->AddFilter(two.get(), L"SOURCE");
  g->AddFilter(mid.get(), L"mid");
  g->AddFilter(sink.get(), L"sink");
  g->AddFilter(sink2.get(), L"sink2");
  IUnknown* s = static_cast<IBaseFilter*>(two.get());

  // One call makes two connections, source to mid and mid to sink, choosing the source pin by
  // category and type.
  EXPECT_EQ(b->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, s, mid.get(), sink.get()), S_OK);
  EXPECT_TRUE(two->pin.IsConnected());
  EXPECT_TRUE(mid->out.IsConnected());
  // The subtype at the far end shows that the source's type went through the middle filter.
  EXPECT_EQ(sink->pin.media_type().subtype, MEDIASUBTYPE_YV12);
  EXPECT_FALSE(two->preview.IsConnected());
  // No unconnected capture pin is left.
  EXPECT_TRUE(FAILED(b->RenderStream(&PIN_CATEGORY_CAPTURE, nullptr, s, nullptr, sink2.get())));
  // The preview pin was left free by the calls before, so it can still be connected, this time
  // with no filter between.
  EXPECT_EQ(b->RenderStream(&PIN_CATEGORY_PREVIEW, nullptr, s, nullptr, sink2.get()), S_OK);
  EXPECT_EQ(b->RenderStream(nullptr, nullptr, s, nullptr, nullptr), E_INVALIDARG);

  auto lone = NewBuilder(nullptr);
  // A builder that was never given a graph cannot connect anything.
  EXPECT_EQ(lone->RenderStream(nullptr, nullptr, s, nullptr, sink.get()), E_UNEXPECTED);
  // The graph can be set once only: even the one the builder already has is refused, and it goes
  // on handing that one out.
  EXPECT_EQ(b->SetFiltergraph(g.get()), E_UNEXPECTED);
  ComPtr<IGraphBuilder> back;
  EXPECT_EQ(b->GetFiltergraph(back.put()), S_OK);
  EXPECT_EQ(back.get(), g.get());
}

// The names a category should list, in the order of registration.
struct DeviceCase {
  const GUID* category;
  std::vector<std::wstring> names;
};

TEST(DeviceEnumerator, ListsRegisteredDevicesWithFriendlyNames) {
  int created = 0;
  auto create = [&](IBaseFilter** f) -> HRESULT {
    ++created;
    *f = new TestSink(L"dev");
    return S_OK;
  };
  DeviceRegistration a(CLSID_VideoInputDeviceCategory, L"Enum Cam", create);
  // The same name in two categories shows that each listing keeps to its own category.
  DeviceRegistration both_v(CLSID_VideoInputDeviceCategory, L"Enum Both", create);
  DeviceRegistration both_a(CLSID_AudioInputDeviceCategory, L"Enum Both", create);
  // Its creation fails, yet it is expected in the list below: listing a device must not depend on
  // creating its filter.
  DeviceRegistration gone(CLSID_AudioInputDeviceCategory, L"Enum Gone", [](IBaseFilter** f) -> HRESULT {
    *f = nullptr;
    return VFW_E_NO_CAPTURE_HARDWARE;
  });

  ComPtr<ICreateDevEnum> de;
  ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, de.put_void()),
            S_OK);
  auto names = [&](REFCLSID cat) {
    std::vector<std::wstring> out;
    ComPtr<IEnumMoniker> e;
    // An empty category answers S_FALSE, which is a success code, so the comparison is with S_OK;
    // the list then stays empty.
    if (de->CreateClassEnumerator(cat, e.put(), 0) != S_OK) return out;
    IMoniker* m = nullptr;
    ULONG got = 0;
    while (e->Next(1, &m, &got) == S_OK && got == 1) {
      // Each moniker comes with a reference that the caller has to release, which mk does at the
      // end of the round.
      ComPtr<IMoniker> mk(m, false);
      ComPtr<IPropertyBag> bag;
      EXPECT_EQ(mk->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()), S_OK);
      VARIANT v;
      VariantInit(&v);
      EXPECT_EQ(bag->Read(L"FriendlyName", &v, nullptr), S_OK);
      EXPECT_EQ(v.vt, VT_BSTR);
      // Copied into a string of its own before VariantClear frees the BSTR.
      std::wstring name = v.bstrVal;
      VariantClear(&v);
      VariantInit(&v);
      EXPECT_TRUE(FAILED(bag->Read(L"DevicePath", &v, nullptr)));
      // Devices that the machine really has are left out, so the lists can be compared exactly.
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      if (name.rfind(L"Enum ", 0) == 0 || name == L"PCM") out.push_back(name);
    }
    return out;
  };
  const DeviceCase cases[] = {
      {&CLSID_VideoInputDeviceCategory, {L"Enum Cam", L"Enum Both"}},
      {&CLSID_AudioInputDeviceCategory, {L"Enum Both", L"Enum Gone"}},
      {&CLSID_AudioCompressorCategory, {L"PCM"}},
  };
  for (const DeviceCase& c : cases) EXPECT_EQ(names(*c.category), c.names);

  // Binding creates a new filter each time; a device that is gone answers its failure.
  ComPtr<IEnumMoniker> e;
  ASSERT_EQ(de->CreateClassEnumerator(CLSID_AudioInputDeviceCategory, e.put(), 0), S_OK);
  std::vector<ComPtr<IMoniker>> monikers;
  IMoniker* m = nullptr;
  ULONG got = 0;
  while (e->Next(1, &m, &got) == S_OK) monikers.emplace_back(m, false);
  int results_ok = 0, results_gone = 0;
  for (auto& mk : monikers) {
    ComPtr<IBaseFilter> f;
    HRESULT hr = mk->BindToObject(nullptr, nullptr, IID_IBaseFilter, f.put_void());
    if (hr == S_OK) ++results_ok;
    if (hr == VFW_E_NO_CAPTURE_HARDWARE) ++results_gone;
  }
  // At least one, since a real audio device on the machine may bind too; the failure code below
  // belongs to "Enum Gone" alone and is counted exactly.
  EXPECT_GE(results_ok, 1);
  EXPECT_EQ(results_gone, 1);

  ComPtr<IEnumMoniker> none;
  // The answer for an empty category passes SUCCEEDED but comes with no enumerator, so callers
  // must test for S_OK before using it.
  EXPECT_EQ(de->CreateClassEnumerator(CLSID_VideoCompressorCategory, none.put(), 0), S_FALSE);
  EXPECT_FALSE(none);
}

// Times are in units of 100 ns, so 10,000 of them are a millisecond.
TEST(ReferenceClock, MonotonicTimeAndAdvises) {
  ComPtr<IReferenceClock> clock;
  ASSERT_EQ(CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock, clock.put_void()),
            S_OK);
  REFERENCE_TIME a = 0, b = 0;
  clock->GetTime(&a);
  clock->GetTime(&b);
  // Equal is allowed, as two readings may fall within the same tick.
  EXPECT_GE(b, a);

  ClockEvent once, periodic;
  DWORD_PTR c1 = 0, c2 = 0;
  // An advise far in the future does not fire early (checked without racing a short one).
  ClockEvent later;
  DWORD_PTR c0 = 0;
  ASSERT_EQ(clock->AdviseTime(b, 36000000000LL, later.handle(), &c0), S_OK);  // an hour
  EXPECT_FALSE(later.Wait(50));
  EXPECT_EQ(clock->Unadvise(c0), S_OK);
  // The due time counts from b, read before the wait above, so it may already have passed when the
  // advise is made; it has to fire then as well.
  ASSERT_EQ(clock->AdviseTime(b, 200000, once.handle(), &c1), S_OK);  // 20 ms
  EXPECT_TRUE(once.Wait(2000));
  REFERENCE_TIME now = 0;
  clock->GetTime(&now);
  // A signal given too early would show here as a time before the due time.
  EXPECT_GE(now, b + 200000);

  ASSERT_EQ(clock->AdvisePeriodic(now, 100000, periodic.handle(), &c2), S_OK);  // every 10 ms
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(periodic.Wait(2000));
  EXPECT_EQ(clock->Unadvise(c2), S_OK);
  // The advise was already removed, so its cookie is no longer known; that is S_FALSE, not an
  // error.
  EXPECT_EQ(clock->Unadvise(c2), S_FALSE);

  // Each call has one zero that is refused: a due time of 0 + 0, a period of 0, and a missing
  // event handle with an otherwise valid time.
  EXPECT_EQ(clock->AdviseTime(0, 0, once.handle(), &c1), E_INVALIDARG);
  EXPECT_EQ(clock->AdvisePeriodic(now, 0, periodic.handle(), &c2), E_INVALIDARG);
  EXPECT_EQ(clock->AdviseTime(now, 1, 0, &c1), E_INVALIDARG);
}

}  // namespace
}  // namespace dshow_test
