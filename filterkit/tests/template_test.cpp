/*
 * Checks the behaviour that five video filters share, mostly on the crop filter: creation and
 * aggregation, pin connections, allocators, streaming, enumerators and saved settings. The fixture
 * puts a crop filter between a source and a sink; a frame delivered by the source passes through
 * the filter's input and output pins and is recorded by the sink. The input must be connected
 * before the output, and the filter must be running or paused before a frame gets through.
 * Teardown goes the other way, and the reference count it ends on shows whether a test left
 * something unreleased.
 */
#include <gtest/gtest.h>

#include "filterkit/filters.h"
#include "filterkit_testing/outer_unknown.h"
#include "filterkit_testing/test_pins.h"

using namespace vtl::filterkit;
using fktest::TestSink;
using fktest::TestSource;

namespace {

// Creates the filter unaggregated, then casts down to the concrete class so that tests can reach
// members the COM interfaces lack, such as input() and output(). The caller owns the single
// reference. A failed creation only records a failure and gives back null, since EXPECT does not
// end the function.
template <class F>
F* make(HRESULT (*create)(IUnknown*, REFIID, void**)) {
  IBaseFilter* f = nullptr;
  EXPECT_EQ(create(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&f)), S_OK);
  return dynamic_cast<F*>(f);
}

// The last argument is the frame time in 100 ns units: 400000 is 40 ms, or 25 frames a second.
MediaType video(const GUID& sub, LONG w, LONG h) { return MediaType(sub, w, h, 400000); }

struct FactoryCase {
  HRESULT (*create)(IUnknown*, REFIID, void**);
  GUID clsid, iid, page;
};

TEST(Factories, CreateEachFilterWithOneReference) {
  const FactoryCase cases[] = {
      {&CreateInstance_Crop, CLSID_FilterCrop, IID_ICrop, CLSID_CropPropertyPage},
      {&CreateInstance_YUV12, CLSID_FilterYUV12, IID_IYUV12, CLSID_YUV12PropertyPage},
      {&CreateInstance_Deinterlace, CLSID_FilterDeinterlace, IID_IDeinterlace, CLSID_DeinterlacePropertyPage},
      {&CreateInstance_Resize, CLSID_FilterResize, IID_IResize, CLSID_ResizePropertyPage},
      {&CreateInstance_YUV12Conversion, CLSID_FilterYUV12Conversion, IID_IYUV12Conversion,
       CLSID_YUV12ConversionPropertyPage},
  };
  for (const auto& c : cases) {
    IBaseFilter* f = nullptr;
    ASSERT_EQ(c.create(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&f)), S_OK);
    CLSID id{};
    f->GetClassID(&id);
    EXPECT_EQ(id, c.clsid);
    // The identifiers of one filter are neighbours in their first field: with a class at N, its
    // property page is at N + 1 and its control interface at N + 2.
    EXPECT_EQ(c.page.Data1, c.clsid.Data1 + 1);
    EXPECT_EQ(c.iid.Data1, c.clsid.Data1 + 2);
    IUnknown* ctl = nullptr;
    ASSERT_EQ(f->QueryInterface(c.iid, reinterpret_cast<void**>(&ctl)), S_OK);
    ctl->Release();
    ISpecifyPropertyPages* pp = nullptr;
    ASSERT_EQ(f->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pp)), S_OK);
    CAUUID pages{};
    ASSERT_EQ(pp->GetPages(&pages), S_OK);
    EXPECT_EQ(pages.cElems, 1u);
    EXPECT_EQ(pages.pElems[0], c.page);
    // The array comes from the COM task allocator and belongs to the caller.
    CoTaskMemFree(pages.pElems);
    pp->Release();
    EXPECT_EQ(f->Release(), 0u);  // one reference: the creation handed out exactly one
  }
}

TEST(Factories, AggregationRules) {
  fktest::OuterUnknown outer;
  // A non-null start value makes the later null check meaningful: the failing creation has to
  // clear the pointer itself.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(CreateInstance_Crop(&outer, IID_IBaseFilter, &p), E_INVALIDARG);
  EXPECT_EQ(p, nullptr);
  IUnknown* inner = nullptr;
  // Under an outer object only IUnknown may be asked for. It is the filter's own inner unknown,
  // with a count apart from the outer one, which is why its last Release below returns 0 while the
  // outer object still has a reference.
  ASSERT_EQ(CreateInstance_Crop(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  IBaseFilter* f = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&f)), S_OK);
  EXPECT_EQ(outer.refs.load(), 2);  // the filter's AddRef went to the outer object
  f->Release();
  EXPECT_EQ(outer.refs.load(), 1);
  EXPECT_EQ(inner->Release(), 0u);
  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(CreateInstance_Resize(nullptr, IID_IMemAllocator, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
}

class Template : public ::testing::Test {
 protected:
  FilterCrop* crop = nullptr;
  TestSource* src = nullptr;
  TestSink* sink = nullptr;
  void SetUp() override {
    crop = make<FilterCrop>(&CreateInstance_Crop);
    src = new TestSource;
    sink = new TestSink;
  }
  // Stop comes first because the output refuses to disconnect while the filter is paused or
  // running. Both ends of the output connection are undone, then the input. The final Release must
  // return 0, so a pin, enumerator or interface that a test forgot to release shows up here as a
  // failure.
  void TearDown() override {
    crop->Stop();
    crop->output().Disconnect();
    sink->Disconnect();
    crop->input().Disconnect();
    delete src;  // decommits its allocator while the filter is alive
    delete sink;
    EXPECT_EQ(crop->Release(), 0u);
  }
  // The default picture takes 32 * 16 * 3 / 2 = 768 bytes. A failed ASSERT leaves only this
  // helper, so the calling test goes on without an input connection.
  void connect_input(const GUID& sub = MEDIASUBTYPE_YV12, LONG w = 32, LONG h = 16) {
    MediaType t = video(sub, w, h);
    ASSERT_EQ(src->connect(&crop->input(), t, video_sample_size(&t)), S_OK);
  }
};

TEST_F(Template, ConnectionOrder) {
  // Without a connected input the output refuses before any type is discussed.
  EXPECT_EQ(crop->output().Connect(sink, nullptr), E_UNEXPECTED);
  connect_input();
  ASSERT_EQ(crop->output().Connect(sink, nullptr), S_OK);
  TestSource other;
  MediaType t = video(MEDIASUBTYPE_YV12, 32, 16);
  // The answer depends on who asks: the current peer and a stranger get different codes.
  EXPECT_EQ(crop->input().ReceiveConnection(src, &t), E_NOTIMPL);  // the pin already connected
  EXPECT_EQ(crop->input().ReceiveConnection(&other, &t), VFW_E_ALREADY_CONNECTED);
  EXPECT_EQ(crop->output().Connect(sink, nullptr), VFW_E_ALREADY_CONNECTED);
  // Pausing is enough to block the disconnection. Once stopped, the first call succeeds and the
  // second reports S_FALSE, as nothing is left to undo.
  crop->Pause();
  EXPECT_EQ(crop->output().Disconnect(), VFW_E_NOT_STOPPED);
  crop->Stop();
  EXPECT_EQ(crop->output().Disconnect(), S_OK);
  EXPECT_EQ(crop->output().Disconnect(), S_FALSE);
}

TEST_F(Template, InputRefusedWhileOutputConnected) {
  connect_input();
  ASSERT_EQ(crop->output().Connect(sink, nullptr), S_OK);
  // The input may leave while the output stays connected, but it cannot take a new source in that
  // state.
  ASSERT_EQ(crop->input().Disconnect(), S_OK);
  TestSource other;
  MediaType t = video(MEDIASUBTYPE_YV12, 32, 16);
  EXPECT_EQ(crop->input().ReceiveConnection(&other, &t), E_UNEXPECTED);
}

TEST_F(Template, ProposesOneTypeAndStoresNothingOnRefusal) {
  connect_input();
  // With a null type the output picks the type itself. It makes one proposal and gives up, and
  // neither the peer nor an allocator is kept from the attempt.
  sink->accept = [](const AM_MEDIA_TYPE*) { return false; };
  EXPECT_EQ(crop->output().Connect(sink, nullptr), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(sink->proposals.size(), 1u);
  IPin* p = nullptr;
  EXPECT_EQ(crop->output().ConnectedTo(&p), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(crop->output().allocator_in_use(), nullptr);
}

TEST_F(Template, OwnAllocatorWhenDownstreamOffersNone) {
  connect_input();
  ASSERT_EQ(crop->output().Connect(sink, nullptr), S_OK);
  // The sink is told which allocator was chosen, here the output pin's own.
  EXPECT_EQ(sink->notified, &crop->output().own_allocator());
  ALLOCATOR_PROPERTIES p{};
  ASSERT_EQ(crop->output().own_allocator().GetProperties(&p), S_OK);
  EXPECT_EQ(p.cBuffers, 1);
  EXPECT_EQ(p.cbBuffer, 32 * 16 * 3 / 2);
  EXPECT_EQ(p.cbAlign, 1);
  EXPECT_EQ(p.cbPrefix, 0);
  // Connecting only sets the buffer size. Memory is committed when the filter leaves the stopped
  // state and given back by Stop.
  EXPECT_FALSE(crop->output().own_allocator().committed());
  crop->Run(10);
  EXPECT_TRUE(crop->output().own_allocator().committed());
  crop->Stop();
  EXPECT_FALSE(crop->output().own_allocator().committed());
}

TEST_F(Template, ZeroImageSizeStillSizesTheAllocator) {
  MediaType t = video(MEDIASUBTYPE_RGB24, 30, 10);
  // With the size field at zero the filter has to work it out: 30 pixels * 3 bytes = 90, padded to
  // 92 per row, times 10 rows = 920.
  bitmap_info_header(&t)->biSizeImage = 0;
  ASSERT_EQ(src->connect(&crop->input(), t, 920), S_OK);  // rows padded to 92 bytes
  MediaType out = t;
  ASSERT_EQ(crop->output().Connect(sink, &out), S_OK);
  crop->Run(0);
  EXPECT_TRUE(crop->output().own_allocator().committed());
  std::vector<uint8_t> frame(920, 7);
  EXPECT_EQ(src->deliver(frame), S_OK);
  ASSERT_EQ(sink->samples.size(), 1u);
  ASSERT_EQ(sink->samples[0].data.size(), 920u);
  // Only the 90 picture bytes of each row are compared; the two padding bytes are left out.
  for (int r = 0; r < 10; ++r)
    EXPECT_TRUE(
        std::equal(frame.begin() + r * 92, frame.begin() + r * 92 + 90, sink->samples[0].data.begin() + r * 92));
}

TEST_F(Template, ReceiveEndOfStreamAndStates) {
  connect_input();
  std::vector<uint8_t> frame(32 * 16 * 3 / 2, 1);
  EXPECT_EQ(src->deliver(frame), S_FALSE);  // output unconnected: dropped
  // Unlike a frame, which is dropped with a success code, an end of stream with nowhere to go is
  // an error.
  EXPECT_EQ(crop->input().EndOfStream(), VFW_E_NOT_CONNECTED);
  ASSERT_EQ(crop->output().Connect(sink, nullptr), S_OK);
  // An unusual result from the sink shows that the filter passes on the downstream answer instead
  // of one of its own.
  sink->eos_result = static_cast<HRESULT>(0x80004005u);
  EXPECT_EQ(crop->input().EndOfStream(), sink->eos_result);
  EXPECT_EQ(crop->output().EndOfStream(), E_UNEXPECTED);
  // Stopped: the own allocator is not committed, so GetBuffer refuses.
  EXPECT_EQ(src->deliver(frame), VFW_E_NOT_COMMITTED);
  crop->Pause();
  EXPECT_EQ(src->deliver(frame), S_OK);
  FILTER_STATE st{};
  crop->GetState(0, &st);
  EXPECT_EQ(st, State_Paused);
  sink->receive_result = S_FALSE;
  EXPECT_EQ(src->deliver(frame), S_FALSE);  // the downstream result comes back
}

TEST_F(Template, TransformWhileStoppedWithAForeignAllocator) {
  connect_input();
  // The downstream pin offers its own committed allocator, so GetBuffer works while stopped.
  TestSource alloc_owner;
  // One buffer of 1000 bytes, enough for the 768-byte frame, with alignment 1 and no prefix.
  ALLOCATOR_PROPERTIES p{1, 1000, 1, 0};
  alloc_owner.own.SetProperties(&p, nullptr);
  alloc_owner.own.Commit();
  sink->offer_allocator = &alloc_owner.own;
  ASSERT_EQ(crop->output().Connect(sink, nullptr), S_OK);
  EXPECT_EQ(crop->output().allocator_in_use(), &alloc_owner.own);
  std::vector<uint8_t> frame(32 * 16 * 3 / 2, 1);
  // A buffer can be had here, so the refusal comes from the stopped state and not from the
  // allocator, as it did with the pin's own one.
  EXPECT_EQ(src->deliver(frame), VFW_E_WRONG_STATE);
  // This cannot wait for TearDown, which runs after the local allocator owner is destroyed. The
  // output lets go of the allocator first, then the sink's reference is released and its pointer
  // cleared.
  crop->output().Disconnect();
  sink->offer_allocator = nullptr;
  sink->notified->Release();  // the allocator dies with this test body
  sink->notified = nullptr;
  alloc_owner.own.Decommit();
}

TEST_F(Template, QueryAcceptAndInternalConnections) {
  MediaType yv12 = video(MEDIASUBTYPE_YV12, 32, 16);
  // YV12 halves its chroma planes in both directions, so a width of 31 has no whole chroma row.
  MediaType odd = video(MEDIASUBTYPE_YV12, 31, 16);
  MediaType short2(MEDIATYPE_Video, MEDIASUBTYPE_YV12, FORMAT_VideoInfo2, 88, true);
  // Width and height are made valid so that the short format block is the only reason left to
  // refuse the type.
  video_info_header(&short2)->bmiHeader.biWidth = 32;
  video_info_header(&short2)->bmiHeader.biHeight = 16;
  EXPECT_EQ(crop->output().QueryAccept(&yv12), S_OK);  // input unconnected: the type check only
  EXPECT_EQ(crop->input().QueryAccept(&odd), S_FALSE);
  EXPECT_EQ(crop->input().QueryAccept(&short2), S_FALSE);  // a VideoInfo2 block needs 112 bytes
  // The count is the room in the array on entry. With no room the call returns S_FALSE; with room
  // for one it hands out the output pin, with a reference to release.
  ULONG n = 0;
  IPin* pins[1] = {};
  EXPECT_EQ(crop->input().QueryInternalConnections(pins, &n), S_FALSE);
  n = 1;
  ASSERT_EQ(crop->input().QueryInternalConnections(pins, &n), S_OK);
  EXPECT_EQ(pins[0], static_cast<IPin*>(&crop->output()));
  pins[0]->Release();
  IMediaSeeking* seek = nullptr;
  // The seeking interface can be had from an unconnected pin, but its calls fail until there is
  // something upstream to ask.
  ASSERT_EQ(crop->output().QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seek)), S_OK);
  DWORD caps = 0;
  EXPECT_EQ(seek->GetCapabilities(&caps), VFW_E_WRONG_STATE);
  seek->Release();
}

TEST_F(Template, SettersRefusedWhileOutputConnected) {
  connect_input();
  // Changes are accepted while only the input is connected, and they mark the filter dirty.
  ASSERT_EQ(crop->set_crop(2, 2, 2, 2), S_OK);
  EXPECT_EQ(crop->IsDirty(), S_OK);
  ASSERT_EQ(crop->output().Connect(sink, nullptr), S_OK);
  EXPECT_EQ(crop->set_crop(2, 2, 2, 2), E_UNEXPECTED);  // the connection test comes first
  LONG m[4];
  crop->get_crop(m);
  EXPECT_EQ(m[0], 2);
}

TEST_F(Template, Enumerators) {
  IEnumPins* e = nullptr;
  ASSERT_EQ(crop->EnumPins(&e), S_OK);
  IPin* pins[3] = {};
  ULONG got = 9;
  // Asking for more than the two pins gives what there is and S_FALSE; the count tells how many
  // entries need releasing.
  EXPECT_EQ(e->Next(3, pins, &got), S_FALSE);
  EXPECT_EQ(got, 2u);
  pins[0]->Release();
  pins[1]->Release();
  EXPECT_EQ(e->Next(1, pins, &got), S_FALSE);
  EXPECT_EQ(got, 0u);
  e->Reset();
  EXPECT_EQ(e->Skip(1), S_OK);
  IEnumPins* c = nullptr;
  ASSERT_EQ(e->Clone(&c), S_OK);
  // The clone starts at the position of its original, past the input pin. Reading from it does not
  // move the original, which still has one pin left when asked to skip two.
  EXPECT_EQ(c->Next(1, pins, nullptr), S_OK);
  EXPECT_EQ(pins[0], static_cast<IPin*>(&crop->output()));
  pins[0]->Release();
  EXPECT_EQ(e->Skip(2), S_FALSE);
  // The count may be null only when a single item is asked for.
  EXPECT_EQ(e->Next(2, pins, nullptr), E_INVALIDARG);
  c->Release();
  e->Release();

  IEnumMediaTypes* m = nullptr;
  ASSERT_EQ(crop->output().EnumMediaTypes(&m), S_OK);
  AM_MEDIA_TYPE* t[20] = {};
  // The 20 slots exceed the 16 types offered without an input, hence S_FALSE. Each type returned
  // belongs to the caller.
  ASSERT_EQ(m->Next(20, t, &got), S_FALSE);
  EXPECT_EQ(got, 16u);
  for (ULONG i = 0; i < got; ++i) destroy_media_type(&t[i]);
  m->Reset();
  connect_input();  // the list changes: out of sync until Reset
  EXPECT_EQ(m->Next(1, t, nullptr), VFW_E_ENUM_OUT_OF_SYNC);
  EXPECT_EQ(m->Skip(1), VFW_E_ENUM_OUT_OF_SYNC);
  IEnumMediaTypes* mc = nullptr;
  EXPECT_EQ(m->Clone(&mc), VFW_E_ENUM_OUT_OF_SYNC);
  // Reset takes up the new list, which now starts with the subtype of the connected input.
  EXPECT_EQ(m->Reset(), S_OK);
  ASSERT_EQ(m->Next(1, t, &got), S_OK);
  EXPECT_EQ(t[0]->subtype, MEDIASUBTYPE_YV12);
  destroy_media_type(&t[0]);
  m->Release();
}

TEST_F(Template, PersistenceAndFilterInfo) {
  crop->set_crop(4, 2, 6, 8);
  fktest::MemStream s;
  // TRUE asks Save to clear the dirty flag as well.
  ASSERT_EQ(crop->Save(&s, TRUE), S_OK);
  EXPECT_EQ(crop->IsDirty(), S_FALSE);
  // Four 32-bit values, low byte first, make 16 bytes, so the fourth value, 8, starts at byte 12.
  ASSERT_EQ(s.data.size(), 16u);
  EXPECT_EQ(s.data[0], 4);
  EXPECT_EQ(s.data[12], 8);
  FilterCrop* other = make<FilterCrop>(&CreateInstance_Crop);
  ASSERT_EQ(other->Load(&s), S_OK);
  LONG m[4];
  other->get_crop(m);
  EXPECT_EQ(m[2], 6);
  // Loading settings counts as a change: the receiving filter reports itself dirty.
  EXPECT_EQ(other->IsDirty(), S_OK);
  ULARGE_INTEGER size{};
  other->GetSizeMax(&size);
  EXPECT_EQ(size.QuadPart, 16u);
  other->Release();
  // The name is kept even without a graph, and with a null graph the returned info holds no graph
  // reference to release.
  crop->JoinFilterGraph(nullptr, L"Crop");
  FILTER_INFO info{};
  ASSERT_EQ(crop->QueryFilterInfo(&info), S_OK);
  EXPECT_EQ(std::wstring(info.achName), L"Crop");
  IPin* pin = nullptr;
  EXPECT_EQ(crop->FindPin(L"Output", &pin), S_OK);
  pin->Release();
  // Pin names are matched with regard to case, and a failed search clears the caller's pointer,
  // which still held the pin released above.
  EXPECT_EQ(crop->FindPin(L"output", &pin), VFW_E_NOT_FOUND);
  EXPECT_EQ(pin, nullptr);
  EXPECT_EQ(crop->QueryVendorInfo(nullptr), E_NOTIMPL);
}

}  // namespace
