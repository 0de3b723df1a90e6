// The plug-in's reader: the export's key and interface rules, the reader's answers before and
// after a source, the text of a timecode word, the library's one callback slot, and the
// reader filter inserted behind the DV camera stand-in in a running graph.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/builtin.h"
#include "devices/dv.h"
#include "dshow_testing/recording_sink.h"
#include "dshow_testing/test_graph.h"
#include "fake_timecode_source.h"
#include "timecode/timecode_reader.h"

namespace {

using quiltest::FakeTimecodeSource;
using vtl::dshow_testing::RecordingSink;
using vtl::dshow_testing::TestGraph;

struct Reading {
  int64_t start;
  std::string text;
};
std::mutex g_m;
std::vector<Reading> g_readings;
int32_t Keep(const int64_t* start, const char* text) {
  {
    std::lock_guard<std::mutex> l(g_m);
    g_readings.push_back({*start, std::string(text, strnlen(text, kTimecodeTextSize))});
  }

  return 7;
}
int32_t Other(const int64_t*, const char*) { return 9; }

ComPtr<ITimecodeReader> NewReader() {
  ComPtr<ITimecodeReader> r;
  EXPECT_EQ(vtl::timecode::PrepareInstance(&GUID_NULL, &IID_ITimecodeReader, r.put_void()), S_OK);
  return r;
}

BYTE* DigitsOf(DWORD word, BYTE (&d)[8]) {
  for (int i = 0; i < 8; ++i) d[i] = static_cast<BYTE>(word >> (4 * i) & 0xF);
  return d;
}

// The text of a BCD word, and whether the engine may send it.
TEST(TimecodeText, BcdWordsAndTheirValidity) {
  struct Case {
    DWORD word;
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {0x12345678, "12:34:56:38", true},  // frame tens 7 masked to 3
      {0x23595924, "23:59:59:24", true},  {0x00000000, "00:00:00:00", true},
      {0xFFFFFFFF, "3?:7?:7?:3?", false},  // nibbles beyond 9 show, and are not sent
      {0x24000000, "24:00:00:00", false}, {0x00600000, "00:60:00:00", false},
      {0x0000600A, "00:00:60:0:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    struct {
      char before[4];
      char text[kTimecodeTextSize];
      char after[4];
    } guarded;
    std::memset(&guarded, 0x55, sizeof guarded);
    BYTE d[8];
    vtl::timecode::TimecodeText(DigitsOf(c.word, d), guarded.text);
    EXPECT_STREQ(guarded.text, c.text);
    for (char g : guarded.before) EXPECT_EQ(g, 0x55);
    for (char g : guarded.after) EXPECT_EQ(g, 0x55);
    EXPECT_EQ(IsValidTimecodeText(guarded.text), c.valid);
  }
  // A text that is too short or not terminated after 11 characters is never sent, and
  // nothing past its 12th byte is read.
  const char shorter[kTimecodeTextSize] = "01:02:03";
  EXPECT_FALSE(IsValidTimecodeText(shorter));
  const char unterminated[kTimecodeTextSize] = {'0', '1', ':', '0', '2', ':', '0', '3', ':', '0', '4', '5'};
  EXPECT_FALSE(IsValidTimecodeText(unterminated));
  EXPECT_FALSE(IsValidTimecodeText(nullptr));
}

TEST(TimecodeExport, KeyAndInterfaceRules) {
  GUID key = GUID_NULL;
  key.Data4[7] = 1;
  void* out = nullptr;
  EXPECT_EQ(vtl::timecode::PrepareInstance(&key, &IID_ITimecodeReader, &out), S_OK);
  EXPECT_EQ(out, nullptr);
  void* sentinel = &key;
  out = sentinel;
  EXPECT_EQ(vtl::timecode::PrepareInstance(&key, &IID_ITimecodeReader, &out), S_OK);
  EXPECT_EQ(out, sentinel);  // a wrong key leaves out alone
  EXPECT_EQ(vtl::timecode::PrepareInstance(&GUID_NULL, &IID_IPersist, &out), S_OK);
  EXPECT_EQ(out, nullptr);
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(vtl::timecode::PrepareInstance(&GUID_NULL, &IID_IUnknown, unknown.put_void()), S_OK);
  ASSERT_TRUE(unknown);
  ComPtr<ITimecodeReader> reader;
  EXPECT_EQ(unknown->QueryInterface(IID_ITimecodeReader, reader.put_void()), S_OK);
  EXPECT_EQ(unknown->QueryInterface(IID_IBaseFilter, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

TEST(TimecodeReader, NeedsASourceThatKeepsATimecode) {
  ComPtr<ITimecodeReader> reader = NewReader();
  ASSERT_TRUE(reader);
  int32_t value = -1;
  EXPECT_EQ(reader->GetCapability(kTimecodeLine, &value), E_FAIL);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(reader->SetParameter(kTimecodeLine, 16), E_FAIL);
  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.put_void()),
            S_OK);
  ComPtr<IBaseFilter> out;
  ComPtr<IBaseFilter> no_timecode = vtl::dshow_testing::NewNullRenderer();
  EXPECT_EQ(reader->InsertFilter(graph.get(), no_timecode.get(), out.put()), E_FAIL);
  EXPECT_EQ(reader->SetSource(no_timecode.get()), E_FAIL);
  EXPECT_EQ(reader->SetSource(nullptr), E_FAIL);
  EXPECT_EQ(reader->SetCallback(nullptr), E_FAIL);

  FakeTimecodeSource source;
  ASSERT_EQ(reader->SetSource(&source), S_OK);
  EXPECT_EQ(source.refs.load(), 2);  // held once
  EXPECT_EQ(reader->GetCapability(kTimecodeLine, &value), S_OK);
  EXPECT_EQ(value, 16);
  value = -1;
  EXPECT_EQ(reader->GetCapability(kTimecodeDisplay, &value), E_FAIL);  // no IAMTimecodeDisplay
  EXPECT_EQ(value, 0);
  EXPECT_EQ(reader->GetCapability(kTimecodePosition, &value), E_FAIL);
  EXPECT_EQ(reader->GetCapability(7, &value), E_FAIL);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(reader->SetParameter(kTimecodePosition, 0xFF), S_OK);
  EXPECT_EQ(reader->SetParameter(3, 1), E_FAIL);
  // A source refused afterwards keeps the earlier one.
  EXPECT_EQ(reader->SetSource(no_timecode.get()), E_FAIL);
  EXPECT_EQ(reader->GetCapability(kTimecodeLine, &value), S_OK);
  reader = nullptr;
  EXPECT_EQ(source.refs.load(), 1);  // the last Release gave the source back
}

TEST(TimecodeReader, DisplayPositionCodes) {
  struct Case {
    LONG display;
    int32_t code;
  };
  const Case cases[] = {
      {0x0004 | 0x0100, 0x09}, {0x0002 | 0x0200, 0x12}, {0x0001 | 0x0400, 0x24}, {0x0007 | 0x0700, 0x09}, {0, 0},
      {0x0400, 0x20}};
  for (const Case& c : cases) EXPECT_EQ(vtl::timecode::PositionCode(c.display), c.code) << c.display;
}

// One callback for the whole library: the newest wins for every reader's filter.
TEST(TimecodeReader, TheLastCallbackSetWins) {
  ComPtr<ITimecodeReader> first = NewReader(), second = NewReader();
  BYTE d[8];
  ASSERT_EQ(first->SetCallback(&Keep), S_OK);
  const int64_t t = 5;
  EXPECT_EQ(vtl::timecode::FormatTimecode(&t, DigitsOf(0x01000000, d)), 7);
  ASSERT_EQ(second->SetCallback(&Other), S_OK);
  EXPECT_EQ(vtl::timecode::FormatTimecode(&t, d), 9);
}

// A source with a timecode but without the pin "1": the lookup's failure comes back and the
// graph keeps no reader filter.
class TimecodeSink : public RecordingSink {
 public:
  FakeTimecodeSource timecode;
  HRESULT QueryFilterInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IAMTimecodeReader) return timecode.QueryInterface(riid, ppv);
    return RecordingSink::QueryFilterInterface(riid, ppv);
  }
};

TEST(TimecodeReader, InsertBehindASourceWithoutPinOneLeavesNothing) {
  TestGraph g;
  ComPtr<IBaseFilter> source;
  source.attach(new TimecodeSink);
  ASSERT_TRUE(g.Add(source.get(), L"SOURCE"));
  ComPtr<ITimecodeReader> reader = NewReader();
  ASSERT_EQ(reader->SetSource(source.get()), S_OK);
  ComPtr<IBaseFilter> out;
  EXPECT_EQ(reader->InsertFilter(g.graph(), source.get(), out.put()), VFW_E_NOT_FOUND);
  EXPECT_FALSE(out);
  ComPtr<IBaseFilter> left;
  EXPECT_TRUE(FAILED(g.graph()->FindFilterByName(L"Timecode Reader", left.put())));
}

// The DV camera stand-in in a running graph: every frame is reported with its start time and
// the camera's running timecode, and reaches the filter behind the reader.
TEST(TimecodeReader, ReadsTheDvCameraTimecodeFrameByFrame) {
  vtl::devices::EnsureBuiltInDevicesRegistered();
  {
    std::lock_guard<std::mutex> l(g_m);
    g_readings.clear();
  }
  TestGraph g;
  ComPtr<IBaseFilter> camera;
  ASSERT_EQ(vtl::devices::CreateDvCamera(vtl::devices::kDvCameraName, camera.put()), S_OK);
  ASSERT_TRUE(g.Add(camera.get(), L"SOURCE"));
  ComPtr<ITimecodeReader> reader = NewReader();
  ASSERT_EQ(reader->SetSource(camera.get()), S_OK);
  ComPtr<IBaseFilter> filter;
  ASSERT_EQ(reader->InsertFilter(g.graph(), camera.get(), filter.put()), S_OK);
  ASSERT_EQ(reader->SetCallback(&Keep), S_OK);
  reader = nullptr;  // the filter lives on in the graph
  auto sink = new RecordingSink;
  ComPtr<IBaseFilter> sink_filter;
  sink_filter.attach(sink);
  ASSERT_TRUE(g.Add(sink_filter.get(), L"Sink"));
  ASSERT_TRUE(g.Connect(filter.get(), L"Output", sink_filter.get(), L"In"));
  ASSERT_TRUE(g.Run());
  ASSERT_TRUE(sink->WaitForSamples(12));
  g.Stop();

  const auto frames = sink->Take();
  std::vector<Reading> readings;
  {
    std::lock_guard<std::mutex> l(g_m);
    readings = g_readings;
  }
  // A frame read just as the graph stopped may not have reached the sink.
  ASSERT_GE(readings.size(), frames.size());
  ASSERT_LE(readings.size(), frames.size() + 2);
  const vtl::devices::DvSystem& dv = vtl::devices::DvSystemFor(525);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(readings[i].start, frames[i].start);
    // Frame n starts at n frame times and carries the timecode of frame n (30 frame labels a
    // second at 525/60), counted from 00:00:00:00.
    const long n =
        static_cast<long>((frames[i].start * dv.rate_num + 5000000LL * dv.rate_den) / (10000000LL * dv.rate_den));
    auto two = [](long v) { return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)}; };
    const std::string expected = two(n / 108000 % 24) + ":" + two(n / 1800 % 60) + ":" + two(n / 30 % 60) + ":" +
                                 two(n % 30);
    EXPECT_EQ(readings[i].text, expected);
    EXPECT_TRUE(IsValidTimecodeText(readings[i].text.c_str()));
  }
}

}  // namespace
