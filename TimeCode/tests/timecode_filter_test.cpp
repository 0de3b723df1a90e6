// The "Timecode Reader" filter: its connection rules for video and DV, the pass-through of
// the very sample with the timecode read before it, and its answers while unconnected.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "fake_timecode_source.h"
#include "filterkit_testing/test_pins.h"
#include "timecode/timecode_filter.h"

namespace {

using quiltest::FakeTimecodeSource;
using vtl::timecode::CreateTimecodeReaderFilter;
using vtl::timecode::ITimecodeReaderFilter;

// One call of the filter's callback, copied so that it can be checked after the call has ended.
struct Report {
  int64_t start;
  std::vector<BYTE> digits;
};
// The callback is a plain function pointer with no context argument, so the reports have to be
// global. The mutex covers a callback that arrives on another thread than the test's.
std::mutex g_reports_m;
std::vector<Report> g_reports;
int32_t Record(const int64_t* start, const BYTE* digits) {
  std::lock_guard<std::mutex> l(g_reports_m);
  // Both pointers refer to locals of the filter's ReportTimecode, so the start time and all eight
  // digits are copied here.
  g_reports.push_back({*start, std::vector<BYTE>(digits, digits + 8)});
  return 0;
}

// The size at offset 48 is the first field of the bitmap header, the one the video input checks
// when connecting. Block length and header size vary separately, so a test can break one rule at a
// time; cb must be at least 52 for the copy to stay inside the block.
MediaType VideoType(ULONG cb = 88, DWORD bi_size = 40) {
  MediaType t(MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, cb, true);
  t.lSampleSize = 320 * 240 * 2;
  std::memcpy(t.pbFormat + 48, &bi_size, sizeof bi_size);
  return t;
}
MediaType DvType(ULONG cb = 32) {
  MediaType t(MEDIATYPE_Interleaved, MEDIASUBTYPE_dvsd, FORMAT_DvInfo, cb, true);
  t.lSampleSize = 120000;
  // A recognisable first byte lets a test see that the block's content was carried over, not just
  // its size. With cb at 0 there is no byte to mark.
  if (cb) t.pbFormat[0] = 0x5A;
  return t;
}

// Gives each test a fresh filter, its three pins, an upstream source and a downstream sink. The
// teardown doubles as a reference count check, so a test must release whatever it takes itself.
class TimecodeFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> l(g_reports_m);
      g_reports.clear();
    }
    ASSERT_EQ(CreateTimecodeReaderFilter(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter_)), S_OK);
    ASSERT_EQ(filter_->FindPin(L"Input", &video_), S_OK);
    ASSERT_EQ(filter_->FindPin(L"Input2", &dv_), S_OK);
    ASSERT_EQ(filter_->FindPin(L"Output", &out_), S_OK);
  }
  void TearDown() override {
    // Stopping comes first because connections change only while the filter is stopped. Both ends
    // are then disconnected and the pins released, so that the filter's last Release can return 0;
    // a reference leaked by a test shows up there.
    filter_->Stop();
    for (IPin* p : {out_, video_, dv_}) p->Disconnect();
    sink_.Disconnect();
    if (sink_.notified) {
      sink_.notified->Release();
      sink_.notified = nullptr;
    }
    src_.reset();  // gives back the input's allocator
    for (IPin* p : {out_, video_, dv_}) p->Release();
    EXPECT_EQ(filter_->Release(), 0u);
    EXPECT_EQ(source_.refs.load(), 1);  // the filter gave back the source it held
  }
  // Connects the fake source and Record to the filter through its control interface. The null
  // arguments are tried first and must be refused. Tests that skip this call run a filter that
  // reports nothing.
  void Attach() {
    FakeTimecodeSource& source = source_;
    ITimecodeReaderFilter* control = nullptr;
    ASSERT_EQ(filter_->QueryInterface(vtl::timecode::IID_ITimecodeReaderFilter, reinterpret_cast<void**>(&control)),
              S_OK);
    EXPECT_EQ(control->SetTimecodeSource(nullptr), E_FAIL);
    EXPECT_EQ(control->SetTimecodeCallback(nullptr), E_FAIL);
    // The count goes from 1 to 2 here, and TearDown expects 1 again once the filter is gone.
    source.AddRef();  // the filter takes over this reference
    EXPECT_EQ(control->SetTimecodeSource(&source), S_OK);
    EXPECT_EQ(control->SetTimecodeCallback(&Record), S_OK);
    control->Release();
  }
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> l(g_reports_m);
    return g_reports;
  }

  IBaseFilter* filter_ = nullptr;
  IPin *video_ = nullptr, *dv_ = nullptr, *out_ = nullptr;
  FakeTimecodeSource source_;  // outlives the filter
  std::unique_ptr<fktest::TestSource> src_ = std::make_unique<fktest::TestSource>();
  fktest::TestSink sink_;
};

TEST_F(TimecodeFilterTest, IdentityPinsAndTheirOrder) {
  CLSID id{};
  EXPECT_EQ(filter_->GetClassID(&id), S_OK);
  EXPECT_EQ(id, vtl::timecode::CLSID_TimecodeReaderFilter);
  IPin* p = nullptr;
  // Pin names are compared with regard to case: "input2" finds nothing, although "Input2" exists,
  // and the out pointer must be null afterwards.
  EXPECT_EQ(filter_->FindPin(L"input2", &p), VFW_E_NOT_FOUND);
  EXPECT_EQ(p, nullptr);
  IEnumPins* pins = nullptr;
  ASSERT_EQ(filter_->EnumPins(&pins), S_OK);
  // Asking for four pins when there are three must give S_FALSE with n at 3. The order is the one
  // the filter passes to set_pins, with the output between the two inputs.
  IPin* got[4] = {};
  ULONG n = 0;
  EXPECT_EQ(pins->Next(4, got, &n), S_FALSE);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(got[0], video_);
  EXPECT_EQ(got[1], out_);
  EXPECT_EQ(got[2], dv_);
  for (ULONG i = 0; i < n; ++i) got[i]->Release();
  pins->Release();
  // Both start at -1 so that the zeros expected below must have been written by the call.
  int32_t count = -1, size = -1;
  IAMStreamConfig* config = nullptr;
  ASSERT_EQ(out_->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config)), S_OK);
  EXPECT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(config->SetFormat(nullptr), S_OK);
  config->Release();
}

// The connection rules of both inputs, by the offered type.
TEST_F(TimecodeFilterTest, InputsTakeOnlyWholeVideoAndDvBlocks) {
  struct Case {
    const char* what;
    bool video_pin;
    MediaType type;
    HRESULT expected;
  };
  // The limits are tried from both sides. A header of 44 bytes ends at 48 + 44 = 92, past the
  // 88-byte block, while 40 ends exactly at 88. Blocks of 87 and 31 bytes are each one short of
  // their pin's minimum.
  const Case cases[] = {
      {"video, 88 bytes, biSize 40", true, VideoType(), S_OK},
      {"video with bit fields (biSize 44)", true, VideoType(88, 44), VFW_E_TYPE_NOT_ACCEPTED},
      {"video block of 87 bytes", true, VideoType(87), VFW_E_TYPE_NOT_ACCEPTED},
      {"DV on the video pin", true, DvType(), VFW_E_TYPE_NOT_ACCEPTED},
      {"DV, 32 bytes", false, DvType(), S_OK},
      {"DV block of 31 bytes", false, DvType(31), VFW_E_TYPE_NOT_ACCEPTED},
      {"DV without a block", false, DvType(0), VFW_E_TYPE_NOT_ACCEPTED},
      {"video on the DV pin", false, VideoType(), VFW_E_TYPE_NOT_ACCEPTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IPin* pin = c.video_pin ? video_ : dv_;
    EXPECT_EQ(pin->ReceiveConnection(src_.get(), &c.type), c.expected);
    // Each case must start with an unconnected pin, or an accepted one would make the next fail
    // for the wrong reason.
    pin->Disconnect();
  }
  // QueryAccept does not look at the header size; the output takes either kind.
  const MediaType bitfields = VideoType(88, 44);
  // The type refused for a connection above passes here, because QueryAccept checks the kind of
  // type and the block's length but not biSize.
  EXPECT_EQ(video_->QueryAccept(&bitfields), S_OK);
  const MediaType dv = DvType();
  EXPECT_EQ(out_->QueryAccept(&dv), S_OK);
  EXPECT_EQ(out_->QueryAccept(&bitfields), S_OK);
  const MediaType short_dv = DvType(31);
  // A type that does not suit gives S_FALSE, which is a success code, so a caller testing only
  // with SUCCEEDED would take it for a yes.
  EXPECT_EQ(dv_->QueryAccept(&short_dv), S_FALSE);
}

TEST_F(TimecodeFilterTest, OutputCarriesTheDvTypeAndKeepsItAcrossADownstreamReconnection) {
  ASSERT_EQ(src_->connect(dv_, DvType(), 120000), S_OK);
  AM_MEDIA_TYPE got{};
  // The output has no connection yet, but it already shows a type: connecting the input copied the
  // input's type to it.
  ASSERT_EQ(out_->ConnectionMediaType(&got), S_OK);
  EXPECT_EQ(got.majortype, MEDIATYPE_Interleaved);
  EXPECT_EQ(got.formattype, FORMAT_DvInfo);
  ASSERT_EQ(got.cbFormat, 32u);
  EXPECT_EQ(got.pbFormat[0], 0x5A);
  vtl::dshow::FreeMediaType(got);
  // A video proposal while DV feeds the output is refused.
  const MediaType video = VideoType();
  EXPECT_EQ(out_->Connect(&sink_, &video), VFW_E_TYPE_NOT_ACCEPTED);
  ASSERT_EQ(out_->Connect(&sink_, nullptr), S_OK);
  // Exactly one proposal reached the sink. The video type was turned down by the output itself,
  // before the sink was asked.
  ASSERT_EQ(sink_.proposals.size(), 1u);
  EXPECT_EQ(sink_.proposals[0].majortype, MEDIATYPE_Interleaved);
  // Downstream is rebuilt while the source stays: the output can connect again.
  EXPECT_EQ(out_->Disconnect(), S_OK);
  // Each end of a connection keeps its own state, so the sink has to be disconnected as well
  // before it can be connected again.
  sink_.Disconnect();
  EXPECT_EQ(out_->Connect(&sink_, nullptr), S_OK);
}

// The pin the output names as the one behind it.
std::wstring InternalConnection(IPin* pin) {
  IPin* behind = nullptr;
  // The count goes in as the room in the array and comes back as the number of pins written, so
  // one slot is enough for a pin with a single partner.
  ULONG count = 1;
  if (pin->QueryInternalConnections(&behind, &count) != S_OK || count != 1 || !behind) return L"(none)";
  LPWSTR id = nullptr;
  std::wstring name = SUCCEEDED(behind->QueryId(&id)) && id ? id : L"(no id)";
  // The id string belongs to the caller and comes from the COM task allocator; freeing null is
  // allowed, so a failed QueryId needs no branch.
  CoTaskMemFree(id);
  behind->Release();
  return name;
}

// Video wins while both inputs are connected; when it goes, the DV input feeds the output,
// and the output names it as the pin behind it.
TEST_F(TimecodeFilterTest, TheOutputFollowsTheInputThatFeedsIt) {
  const MediaType video = VideoType();
  const MediaType dv = DvType();
  fktest::TestSource dv_source;
  // Calling ReceiveConnection directly connects just the input's end, which is all it takes for
  // the output's type to follow.
  ASSERT_EQ(video_->ReceiveConnection(src_.get(), &video), S_OK);
  ASSERT_EQ(dv_->ReceiveConnection(&dv_source, &dv), S_OK);
  AM_MEDIA_TYPE got{};
  ASSERT_EQ(out_->ConnectionMediaType(&got), S_OK);
  EXPECT_EQ(got.majortype, MEDIATYPE_Video);
  EXPECT_EQ(got.cbFormat, 88u);
  vtl::dshow::FreeMediaType(got);
  EXPECT_EQ(InternalConnection(out_), L"Input");
  // Dropping the video input makes the output, itself unconnected, take over the type the DV input
  // still holds.
  ASSERT_EQ(video_->Disconnect(), S_OK);
  ASSERT_EQ(out_->ConnectionMediaType(&got), S_OK);
  EXPECT_EQ(got.majortype, MEDIATYPE_Interleaved);
  vtl::dshow::FreeMediaType(got);
  EXPECT_EQ(InternalConnection(out_), L"Input2");
  EXPECT_EQ(InternalConnection(dv_), L"Output");
  ASSERT_EQ(dv_->Disconnect(), S_OK);
  // With both inputs gone the output must have no type left to show, and so nothing to offer the
  // sink.
  EXPECT_EQ(out_->ConnectionMediaType(&got), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(out_->Connect(&sink_, nullptr), VFW_E_TYPE_NOT_ACCEPTED);
}

TEST_F(TimecodeFilterTest, EverySampleIsTimecodedAndPassedOnUnchanged) {
  FakeTimecodeSource& source = source_;
  // Every byte holds one small digit, so swapped nibbles or a reversed order would show. The
  // lowest nibble comes first, which gives 4, 0, 3, 0, 2, 0, 1, 0.
  source.word = 0x01020304;
  Attach();
  ASSERT_EQ(src_->connect(video_, VideoType(), 320 * 240 * 2), S_OK);
  ASSERT_EQ(out_->Connect(&sink_, nullptr), S_OK);
  ASSERT_EQ(filter_->Run(0), S_OK);
  EXPECT_EQ(src_->deliver({1, 2, 3}, 333667, 667334), S_OK);
  source.answer = E_FAIL;  // no timecode for this one, the sample still goes on
  EXPECT_EQ(src_->deliver({4, 5}, 667334, 1001001), S_OK);
  ASSERT_EQ(sink_.samples.size(), 2u);
  EXPECT_EQ(sink_.samples[0].data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(sink_.samples[0].start, 333667);
  EXPECT_EQ(sink_.samples[1].data, (std::vector<uint8_t>{4, 5}));
  const std::vector<Report> reports = Reports();
  // The source was read for both samples, but the failed read ended before the callback, so only
  // the first sample has a report.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].start, 333667);
  EXPECT_EQ(reports[0].digits, (std::vector<BYTE>{4, 0, 3, 0, 2, 0, 1, 0}));
  EXPECT_EQ(source.reads, 2);
  filter_->Stop();
  EXPECT_EQ(sink_.samples.size(), 2u);
}

TEST_F(TimecodeFilterTest, UnconnectedOutputAnswersSFalseAfterTheTimecode) {
  source_.word = 0x23595924;
  Attach();
  ASSERT_EQ(src_->connect(dv_, DvType(), 1000), S_OK);
  // Stopped, and nothing downstream: read and reported all the same.
  EXPECT_EQ(src_->deliver({9}, 100, 200), S_FALSE);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].start, 100);
  EXPECT_EQ(dv_->EndOfStream(), VFW_E_NOT_CONNECTED);
  IMemInputPin* mem = nullptr;
  ASSERT_EQ(dv_->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&mem)), S_OK);
  EXPECT_EQ(mem->Receive(nullptr), E_POINTER);
  mem->Release();
}

TEST_F(TimecodeFilterTest, ConnectionsChangeOnlyWhileStopped) {
  ASSERT_EQ(filter_->Run(5), S_OK);
  ASSERT_EQ(filter_->Run(9), S_OK);  // running: the first start time stays
  const MediaType dv = DvType();
  // The stopped check must win here, since this same type on this same pin is accepted once the
  // filter has stopped.
  EXPECT_EQ(dv_->ReceiveConnection(src_.get(), &dv), VFW_E_NOT_STOPPED);
  EXPECT_EQ(out_->Connect(&sink_, nullptr), VFW_E_NOT_STOPPED);
  ASSERT_EQ(filter_->Stop(), S_OK);
  ASSERT_EQ(dv_->ReceiveConnection(src_.get(), &dv), S_OK);
  // A connected input tells its present partner from a stranger: the same source again gives
  // E_NOTIMPL, another one VFW_E_ALREADY_CONNECTED.
  EXPECT_EQ(dv_->ReceiveConnection(src_.get(), &dv), E_NOTIMPL);
  fktest::TestSource other;
  EXPECT_EQ(dv_->ReceiveConnection(&other, &dv), VFW_E_ALREADY_CONNECTED);
  // Direction is checked too: an output cannot receive a connection, and an input cannot start
  // one.
  EXPECT_EQ(out_->ReceiveConnection(src_.get(), &dv), E_UNEXPECTED);
  EXPECT_EQ(video_->Connect(&sink_, nullptr), E_UNEXPECTED);
  dv_->Disconnect();
}

}  // namespace
