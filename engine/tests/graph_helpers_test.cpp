// Graph helpers and the graph dump, on the platform's runtime and built-in devices.
#include "engine/graph_helpers.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <sstream>

#include "aac/aac_encoder.h"
#include "devices/builtin.h"
#include "devices/device_controls.h"
#include "devices/dv.h"
#include "dshow/runtime.h"
#include "filterkit/interfaces.h"
#include "dshow_testing/recording_sink.h"

namespace vtl::engine {
namespace {

using vtl::dshow_testing::RecordingSink;

// A category of its own, so the tests' devices meet no others.
VTL_DEFINE_GUID(kTestCategory, 0x5A1E0001, 0x1234, 0x4321, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07);
// No test in this file registers a device here, so a lookup in this category meets an empty
// enumeration.
VTL_DEFINE_GUID(kEmptyCategory, 0x5A1E0002, 0x1234, 0x4321, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07);

// A failed creation is recorded but does not stop the test, because ASSERT cannot be used in a
// function that returns a value; the caller then goes on with a null pointer.
ComPtr<IBaseFilter> Create(REFCLSID clsid) {
  ComPtr<IBaseFilter> f;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()), S_OK);
  return f;
}

// One filter graph with a capture graph builder working on it. The built-in devices are registered
// before anything else, since Camera() binds one of them by name.
struct Graph {
  ComPtr<IGraphBuilder> graph;
  ComPtr<ICaptureGraphBuilder2> builder;
  Graph() {
    vtl::devices::EnsureBuiltInDevicesRegistered();
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.put_void()),
              S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                               builder.put_void()),
              S_OK);
    // The helpers that take only the builder reach the filters through this link, so it has to be
    // set before any of them is called.
    builder->SetFiltergraph(graph.get());
  }
  // The body runs before the members release the graph and the builder. It takes down what hangs
  // from the two source names; a source the test never added fails the lookup and is skipped.
  ~Graph() {
    // Leave nothing connected behind: filters and pins refer to each other.
    for (const wchar_t* n : {kVideoSourceName, kAudioSourceName}) {
      ComPtr<IBaseFilter> f;
      if (SUCCEEDED(graph->FindFilterByName(n, f.put()))) remove_filter_and_downstream(graph.get(), f.get());
    }
  }
  // Hands the same filter back, so that a test can create, add and keep a filter in one
  // expression.
  ComPtr<IBaseFilter> Add(ComPtr<IBaseFilter> f, const wchar_t* name) {
    EXPECT_EQ(graph->AddFilter(f.get(), name), S_OK);
    return f;
  }
  // The filter is found by its device name but enters the graph as kVideoSourceName, the name by
  // which the destructor and the source helpers find it again.
  ComPtr<IBaseFilter> Camera() {
    ComPtr<IBaseFilter> f;
    EXPECT_EQ(filter_instance(CLSID_VideoInputDeviceCategory, vtl::devices::kCameraName, f.put()), S_OK);
    return Add(f, kVideoSourceName);
  }
  bool Has(const wchar_t* name) {
    ComPtr<IBaseFilter> f;
    return SUCCEEDED(graph->FindFilterByName(name, f.put())) && f;
  }
};

// Counts connected pins of both directions: a tee with its input and one output in use gives 2. A
// free pin makes ConnectedTo fail and is not counted.
int ConnectedPins(IBaseFilter* f) {
  int n = 0;
  ComPtr<IEnumPins> pins;
  f->EnumPins(pins.put());
  // The end of the enumeration is S_FALSE, which is a success code, so the loop compares with
  // S_OK; SUCCEEDED would never end it. The count pointer may be null because one pin is asked for
  // at a time.
  for (ComPtr<IPin> p; pins->Next(1, p.put(), nullptr) == S_OK;) {
    ComPtr<IPin> other;
    if (SUCCEEDED(p->ConnectedTo(other.put())) && other) ++n;
  }
  return n;
}

TEST(DeviceHelpers, NamesByPositionAndFiltersByExactName) {
  // Two devices share a name: the first in enumeration order is bound.
  auto make = [](const wchar_t* which) {
    // The factory may run after make has returned, so it copies the pointer; that is enough,
    // because the text behind it is a string literal.
    return [which](IBaseFilter** out) { return vtl::devices::CreateTestPatternCamera(which, out); };
  };
  // The registrations are named objects so that they last to the end of the test; an unnamed
  // temporary would be gone at the semicolon.
  vtl::dshow::DeviceRegistration a(kTestCategory, L"Twin", make(L"first"));
  vtl::dshow::DeviceRegistration b(kTestCategory, L"Twin", make(L"second"));
  vtl::dshow::DeviceRegistration c(kTestCategory, L"Other", make(L"third"));

  // The buffer starts with a known text, so that a failing call can be shown to leave it alone.
  wchar_t name[kDeviceNameChars] = L"unchanged";
  // Positions count from zero and devices of equal name count separately: 0 and 1 are the twins, 2
  // is "Other", and 3 is already past the end.
  EXPECT_EQ(device_name_at(kTestCategory, 2, name), S_OK);
  EXPECT_EQ(std::wstring(name), L"Other");
  std::wcscpy(name, L"unchanged");
  EXPECT_EQ(device_name_at(kTestCategory, 3, name), E_FAIL);
  EXPECT_EQ(std::wstring(name), L"unchanged");
  EXPECT_EQ(device_name_at(kEmptyCategory, 0, name), E_FAIL);

  ComPtr<IBaseFilter> f;
  ASSERT_EQ(filter_instance(kTestCategory, L"Twin", f.put()), S_OK);
  ASSERT_TRUE(f);
  // The comparison is case sensitive. The pointer held the bound filter before this call, so the
  // null check that follows shows that a failed lookup leaves no old filter behind.
  EXPECT_EQ(filter_instance(kTestCategory, L"twin", f.put()), E_FAIL);
  EXPECT_FALSE(f);
  // The name exists, but in the other category: the search stays within the category it is given.
  EXPECT_EQ(filter_instance(kEmptyCategory, L"Twin", f.put()), E_FAIL);
}

// Two test pattern filters cannot be told apart by the result code, so each factory writes down
// its label when it is called.
TEST(DeviceHelpers, TheFirstOfTwinsIsTheOneBound) {
  // Declared before the registrations, whose factories refer to it: locals are destroyed in
  // reverse order, so the vector outlives them.
  std::vector<std::wstring> created;
  auto make = [&created](const wchar_t* which) {
    return [which, &created](IBaseFilter** out) {
      created.push_back(which);
      return vtl::devices::CreateTestPatternCamera(which, out);
    };
  };
  vtl::dshow::DeviceRegistration a(kTestCategory, L"Twin", make(L"first"));
  vtl::dshow::DeviceRegistration b(kTestCategory, L"Twin", make(L"second"));
  ComPtr<IBaseFilter> f;
  ASSERT_EQ(filter_instance(kTestCategory, L"Twin", f.put()), S_OK);
  // Comparing the whole vector also shows that the second factory did not run and that the first
  // ran just once.
  EXPECT_EQ(created, std::vector<std::wstring>{L"first"});
}

TEST(ConnectionHelpers, DirectConnectionAndRefusal) {
  Graph g;
  ComPtr<IBaseFilter> camera = g.Camera();
  // The sink's predicate turns down every media type, so there is no type on which the camera
  // could agree with it.
  ComPtr<IBaseFilter> refusing =
      g.Add(ComPtr<IBaseFilter>(new RecordingSink([](const AM_MEDIA_TYPE&) { return false; }), false), L"Refusing");
  EXPECT_EQ(connect_direct(g.graph.get(), camera.get(), refusing.get()), E_FAIL);
  // A refused attempt must leave no half-made connection on either side; the camera's output is
  // needed again for the next sink.
  EXPECT_EQ(ConnectedPins(camera.get()), 0);
  EXPECT_EQ(ConnectedPins(refusing.get()), 0);

  ComPtr<IBaseFilter> sink = g.Add(Create(CLSID_NullRenderer), L"Sink");
  // The output that was just refused connects here, which shows that the failure left it usable.
  EXPECT_EQ(connect_direct(g.graph.get(), camera.get(), sink.get()), S_OK);
  EXPECT_EQ(ConnectedPins(sink.get()), 1);
  // No free output is left: a second connection has nothing to try.
  ComPtr<IBaseFilter> sink2 = g.Add(Create(CLSID_NullRenderer), L"Sink 2");
  EXPECT_EQ(connect_direct(g.graph.get(), camera.get(), sink2.get()), E_FAIL);
}

TEST(ConnectionHelpers, CategoryConnectionFallsBackOnlyWhenAsked) {
  Graph g;
  ComPtr<IBaseFilter> camera = g.Camera();
  ComPtr<IBaseFilter> tee = g.Add(Create(CLSID_InfTee), L"Video Tee");
  // The tee's input comes first. An Infinite Tee has no media type to offer on its outputs until
  // its input is connected, so a later refusal would otherwise say nothing about categories.
  ASSERT_EQ(connect_with_category(g.builder.get(), camera.get(), tee.get(), &PIN_CATEGORY_CAPTURE), S_OK);

  // A tee's outputs carry no pin category: the builder refuses, the direct connection works.
  ComPtr<IBaseFilter> sink = g.Add(Create(CLSID_NullRenderer), L"Sink");
  // The builder's own result is kept so that the helper can be held to exactly this code, not just
  // to some failure.
  const HRESULT builder_says = g.builder->RenderStream(&PIN_CATEGORY_CAPTURE, nullptr, tee.get(), nullptr, sink.get());
  ASSERT_TRUE(FAILED(builder_says));
  // Without the fallback the helper passes the builder's code on and connects nothing. The second
  // call differs only in its last argument, so the success there comes from the direct connection.
  EXPECT_EQ(connect_with_category(g.builder.get(), tee.get(), sink.get(), &PIN_CATEGORY_CAPTURE, false), builder_says);
  EXPECT_EQ(ConnectedPins(sink.get()), 0);
  EXPECT_EQ(connect_with_category(g.builder.get(), tee.get(), sink.get(), &PIN_CATEGORY_CAPTURE, true), S_OK);
  EXPECT_EQ(ConnectedPins(sink.get()), 1);
}

TEST(CrossbarHelpers, SourceWithoutCrossbarIsLeftAlone) {
  Graph g;
  g.Camera();
  // Arbitrary starting values: a source without a crossbar gives S_OK and writes neither of them,
  // so a caller keeps the route it had.
  LONG video = 77, audio = 88;
  EXPECT_EQ(get_crossbar_route(g.builder.get(), &video, &audio), S_OK);
  EXPECT_EQ(video, 77);
  EXPECT_EQ(audio, 88);
  // Setting a route without a crossbar is a success too, so callers need not look for one first.
  EXPECT_EQ(set_crossbar_route(g.builder.get(), 1, 1), S_OK);

  Graph empty;  // no "SOURCE" at all: the lookup's failure is returned
  EXPECT_TRUE(FAILED(get_crossbar_route(empty.builder.get(), &video, &audio)));
}

// The graph is camera > First, then First > Second > Third and First > Side. Removal from First
// has to follow both branches and all three levels, not just one chain.
TEST(RemovalHelpers, FilterAndEverythingDownstreamGoUpstreamStays) {
  Graph g;
  ComPtr<IBaseFilter> camera = g.Camera();
  ComPtr<IBaseFilter> first = g.Add(Create(CLSID_InfTee), L"First");
  ComPtr<IBaseFilter> second = g.Add(Create(CLSID_InfTee), L"Second");
  ComPtr<IBaseFilter> third = g.Add(Create(CLSID_NullRenderer), L"Third");
  ComPtr<IBaseFilter> side = g.Add(Create(CLSID_NullRenderer), L"Side");
  ASSERT_EQ(connect_direct(g.graph.get(), camera.get(), first.get()), S_OK);
  ASSERT_EQ(connect_direct(g.graph.get(), first.get(), second.get()), S_OK);
  ASSERT_EQ(connect_direct(g.graph.get(), second.get(), third.get()), S_OK);
  // First's original output went to Second. An Infinite Tee adds a new output whenever its last
  // free one is connected, and Side takes that one.
  ASSERT_EQ(connect_direct(g.graph.get(), first.get(), side.get()), S_OK);

  EXPECT_EQ(remove_filter_and_downstream(g.graph.get(), first.get()), S_OK);
  EXPECT_TRUE(g.Has(kVideoSourceName));
  for (const wchar_t* gone : {L"First", L"Second", L"Third", L"Side"}) EXPECT_FALSE(g.Has(gone)) << gone;
  // The camera stays in the graph, and its output must be free so that a new chain can be built on
  // it.
  EXPECT_EQ(ConnectedPins(camera.get()), 0);
}

TEST(RemovalHelpers, SourcesStayWithTheirPinsFree) {
  Graph g;
  ComPtr<IBaseFilter> camera = g.Camera();
  ComPtr<IBaseFilter> mic;
  ASSERT_EQ(filter_instance(CLSID_AudioInputDeviceCategory, vtl::devices::kMicrophoneName, mic.put()), S_OK);
  // The returned pointer is dropped because mic already holds the filter.
  g.Add(mic, kAudioSourceName);
  ComPtr<IBaseFilter> tee = g.Add(Create(CLSID_InfTee), L"Video Tee");
  ComPtr<IBaseFilter> vsink = g.Add(Create(CLSID_NullRenderer), L"V");
  ComPtr<IBaseFilter> asink = g.Add(Create(CLSID_NullRenderer), L"A");
  ASSERT_EQ(connect_direct(g.graph.get(), camera.get(), tee.get()), S_OK);
  ASSERT_EQ(connect_direct(g.graph.get(), tee.get(), vsink.get()), S_OK);
  ASSERT_EQ(connect_direct(g.graph.get(), mic.get(), asink.get()), S_OK);

  // Only the graph is passed, so the helper finds the sources by their names. The two chains
  // differ in length, two filters behind the camera and one behind the microphone.
  EXPECT_EQ(RemoveFiltersDownstreamFromSources(g.graph.get()), S_OK);
  EXPECT_TRUE(g.Has(kVideoSourceName));
  EXPECT_TRUE(g.Has(kAudioSourceName));
  for (const wchar_t* gone : {L"Video Tee", L"V", L"A"}) EXPECT_FALSE(g.Has(gone)) << gone;
  EXPECT_EQ(ConnectedPins(camera.get()), 0);
  EXPECT_EQ(ConnectedPins(mic.get()), 0);

  Graph empty;
  // A graph with neither source has nothing to remove and counts as a success, unlike the crossbar
  // lookup, which fails without a source.
  EXPECT_EQ(RemoveFiltersDownstreamFromSources(empty.graph.get()), S_OK);
}

TEST(GuidNames, KnownUnknownAndNull) {
  EXPECT_STREQ(guid_name(MEDIATYPE_Video), "MEDIATYPE_Video");
  EXPECT_STREQ(guid_name(MEDIASUBTYPE_YV12), "MEDIASUBTYPE_YV12");
  EXPECT_STREQ(guid_name(FORMAT_WaveFormatEx), "FORMAT_WaveFormatEx");
  EXPECT_STREQ(guid_name(CLSID_VideoInputDeviceCategory), "CLSID_VideoInputDeviceCategory");
  // This subtype and GUID_NULL are different values, so each has its own name.
  EXPECT_STREQ(guid_name(MEDIASUBTYPE_None), "MEDIASUBTYPE_None");
  EXPECT_STREQ(guid_name(GUID_NULL), "GUID_NULL");
  // An unlisted value gives a fixed text and not a null pointer, so the result can be printed
  // without a check.
  EXPECT_STREQ(guid_name(kTestCategory), "Unknown GUID Name");
}

// Every identifier of the platform layer and of the kit's filters that a graph may hold has its
// name in the dump.
TEST(GuidNames, ThePlatformsAndTheKitsIdentifiersAreNamed) {
  // The expected names carry no namespace, as the row for vtl::devices::CLSID_DeviceControlsPage
  // shows.
  const struct {
    const GUID& guid;
    const char* name;
  } rows[] = {
      {TIME_FORMAT_MEDIA_TIME, "TIME_FORMAT_MEDIA_TIME"},
      {TIME_FORMAT_FRAME, "TIME_FORMAT_FRAME"},
      {TIME_FORMAT_BYTE, "TIME_FORMAT_BYTE"},
      {TIME_FORMAT_SAMPLE, "TIME_FORMAT_SAMPLE"},
      {TIME_FORMAT_FIELD, "TIME_FORMAT_FIELD"},
      {LOOK_UPSTREAM_ONLY, "LOOK_UPSTREAM_ONLY"},
      {LOOK_DOWNSTREAM_ONLY, "LOOK_DOWNSTREAM_ONLY"},
      {AMPROPSETID_Pin, "AMPROPSETID_Pin"},
      {CLSID_AACEncoder, "CLSID_AACEncoder"},
      {CLSID_CineFormDemuxer, "CLSID_CineFormDemuxer"},
      {vtl::devices::CLSID_DeviceControlsPage, "CLSID_DeviceControlsPage"},
      {CLSID_FilterCrop, "CLSID_FilterCrop"},
      {CLSID_FilterResize, "CLSID_FilterResize"},
      {CLSID_FilterYUV12, "CLSID_FilterYUV12"},
      {CLSID_FilterYUV12Conversion, "CLSID_FilterYUV12Conversion"},
      {CLSID_FilterDeinterlace, "CLSID_FilterDeinterlace"},
      {CLSID_FilterAudioLevel, "CLSID_FilterAudioLevel"},
      {CLSID_FixSampleRate, "CLSID_FixSampleRate"},
      {MEDIASUBTYPE_I420, "MEDIASUBTYPE_I420"},
      {CLSID_VideoMixingRenderer, "CLSID_VideoMixingRenderer"},
  };
  for (const auto& row : rows) EXPECT_STREQ(guid_name(row.guid), row.name);
}

// Splits at each CR LF and keeps empty lines: "a\r\n\r\nb\r\n" gives "a", "" and "b", with start
// moving 0, 3, 5, 8.
std::vector<std::wstring> Lines(const std::wstring& text) {
  std::vector<std::wstring> out;
  size_t start = 0;
  for (size_t at; (at = text.find(L"\r\n", start)) != std::wstring::npos; start = at + 2)
    out.push_back(text.substr(start, at - start));
  // After the last break start equals the length only if no text follows it. A tail without a
  // break is reported here and is missing from the result.
  EXPECT_EQ(start, text.size()) << "every line ends in CR LF";
  return out;
}

// Matches a part of a line, not the whole line, so callers can leave out addresses and other text
// that changes from run to run.
bool HasLine(const std::vector<std::wstring>& lines, const std::wstring& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::wstring::npos) return true;
  return false;
}

// One connection and the tee's free output give the dump both kinds of pin line to write.
TEST(GraphDump, FiltersPinsConnectionsAndTypes) {
  Graph g;
  ComPtr<IBaseFilter> camera = g.Camera();
  ComPtr<IBaseFilter> tee = g.Add(Create(CLSID_InfTee), L"Video Tee");
  ASSERT_EQ(connect_direct(g.graph.get(), camera.get(), tee.get()), S_OK);

  std::wostringstream plain, typed;
  dump_graph(plain, g.graph.get(), false);
  dump_graph(typed, g.graph.get(), true);
  const auto lines = Lines(plain.str());
  // An assertion that stops the test, since lines[1] and the first and last line are read below.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines.front(), std::wstring(52, L'*'));
  EXPECT_EQ(lines.back(), std::wstring(52, L'*'));
  // Searching backwards from position 0 can only match at the very start, so this is a starts-with
  // test.
  EXPECT_EQ(lines[1].rfind(L"DumpGraph [", 0), 0u);
  EXPECT_TRUE(HasLine(lines, L"] SOURCE"));
  EXPECT_TRUE(HasLine(lines, L"] Video Tee"));
  // "put]" is the ending that Input and Output share, so either end of the connection satisfies
  // this.
  EXPECT_TRUE(HasLine(lines, L"put] Connected to pin ["));
  EXPECT_TRUE(HasLine(lines, L" [ Output] This pin is not Connected"));  // the tee's free output
  EXPECT_FALSE(HasLine(lines, L"Major type"));

  const auto with_types = Lines(typed.str());
  EXPECT_TRUE(HasLine(with_types, L"  MEDIATYPE_Video"));
  EXPECT_TRUE(HasLine(with_types, L"AvgTimePerFrame "));
  EXPECT_TRUE(HasLine(with_types, L" fps"));

  std::wostringstream none;
  // A null graph writes nothing at all, not even the lines of asterisks.
  dump_graph(none, nullptr, true);
  EXPECT_TRUE(none.str().empty());
}

TEST(GraphDump, MediaTypeFields) {
  VIDEOINFOHEADER vih{};
  vih.rcSource = {0, 0, 640, 480};
  // In units of 100 ns: 400000 is 40 ms, and 10000000 / 400000 gives the 25 fps expected below.
  vih.AvgTimePerFrame = 400000;
  vih.bmiHeader.biSize = 40;
  vih.bmiHeader.biWidth = 640;
  vih.bmiHeader.biHeight = 480;
  vih.bmiHeader.biBitCount = 12;
  // The sample size is 640 x 480 x 12 / 8 = 460800 bytes. The format pointer refers to the local
  // header, so changes made to vih in the loop show up in the next dump, and the block must not be
  // freed as a media type.
  AM_MEDIA_TYPE video{MEDIATYPE_Video,
                      MEDIASUBTYPE_YV12,
                      TRUE,
                      FALSE,
                      460800,
                      FORMAT_VideoInfo,
                      nullptr,
                      sizeof(vih),
                      reinterpret_cast<BYTE*>(&vih)};
  struct Case {
    DWORD compression;
    const wchar_t* text;
  };
  // 255 tells the two number bases apart: it must appear as "255", where hexadecimal would give
  // "ff", while the first value is expected in hexadecimal.
  for (const Case c : {Case{0x32315659, L"640 x 480, 12 bpp c:32315659"}, Case{0, L"640 x 480, 12 bpp c:0"},
                       Case{255, L"640 x 480, 12 bpp c:255"}}) {
    vih.bmiHeader.biCompression = c.compression;
    std::wostringstream out;
    dump_media_type(out, L"label", video);
    const auto lines = Lines(out.str());
    EXPECT_TRUE(HasLine(lines, c.text)) << out.str();
    EXPECT_EQ(lines[1], L"label");
    EXPECT_TRUE(HasLine(lines, L"Sample size 460800"));
    EXPECT_TRUE(HasLine(lines, L"Source rectangle ( Left 0 Top 0 Right 640 Bottom 480) "));
    EXPECT_TRUE(HasLine(lines, L"AvgTimePerFrame 400000, 25 fps"));
    EXPECT_TRUE(HasLine(lines, L"Image size 0"));  // the stream is back to decimal after a FOURCC
  }

  // The fields agree with each other: 2 channels of 16 bits make a block of 4 bytes, and 44100 x 4
  // = 176400 bytes a second.
  WAVEFORMATEX wfx{1, 2, 44100, 176400, 4, 16, 0};
  AM_MEDIA_TYPE audio{MEDIATYPE_Audio,
                      MEDIASUBTYPE_PCM,
                      TRUE,
                      FALSE,
                      4,
                      FORMAT_WaveFormatEx,
                      nullptr,
                      sizeof(wfx),
                      reinterpret_cast<BYTE*>(&wfx)};
  // Only the stated length changes, the structure behind it stays whole. 18 bytes cover all of
  // WAVEFORMATEX, 16 end before cbSize, and 12 are too few for the fields to be printed.
  for (ULONG size : {ULONG{18}, ULONG{16}, ULONG{12}}) {
    audio.cbFormat = size;
    std::wostringstream out;
    dump_media_type(out, L"", audio);
    const auto lines = Lines(out.str());
    EXPECT_TRUE(HasLine(lines, L"Format type FORMAT_WaveFormatEx"));
    EXPECT_TRUE(HasLine(lines, L"Subtype MEDIASUBTYPE_PCM"));
    // Compares two truth values, so the line must be there when the block is long enough and must
    // be missing when it is not.
    EXPECT_EQ(HasLine(lines, L"nSamplesPerSec 44100"), size >= 16) << size;
    EXPECT_EQ(HasLine(lines, L"cbSize 0"), size >= 18) << size;
  }
}

}  // namespace
}  // namespace vtl::engine
