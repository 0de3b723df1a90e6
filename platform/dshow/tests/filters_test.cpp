// Infinite tee, file writer and the PCM converter.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "test_filters.h"
#include "vtl_testing/log_lines.h"
#include "win/output_file_removal.h"

namespace dshow_test {
namespace {

// A failed creation is recorded without ending the test, and the pointer returned is then null.
ComPtr<IBaseFilter> Create(REFCLSID clsid) {
  ComPtr<IBaseFilter> f;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()), S_OK);
  return f;
}

// The interface belongs to the graph, so fetching it anew for each call still acts on the same
// graph state.
ComPtr<IMediaControl> Control(IGraphBuilder* g) {
  ComPtr<IMediaControl> mc;
  g->QueryInterface(IID_IMediaControl, mc.put_void());
  return mc;
}

// Runs until every renderer ended its stream, then stops.
void RunToCompletion(IGraphBuilder* g) {
  ComPtr<IMediaEvent> ev;
  g->QueryInterface(IID_IMediaEvent, ev.put_void());
  // A failing ASSERT leaves only this helper; the calling test goes on to its own checks.
  ASSERT_EQ(Control(g)->Run(), S_OK);
  LONG code = 0;
  EXPECT_EQ(ev->WaitForCompletion(vtl::testing::kHangTimeoutMs, &code), S_OK);
  // The wait also answers S_OK when the graph aborted, so the code has to be checked as well.
  EXPECT_EQ(code, EC_COMPLETE);
  // Stopped before the caller looks at its sinks, so that no more samples arrive while their data
  // is read.
  Control(g)->Stop();
}

// A folder of its own for a test, deleted with its contents at the end. The tests declare it
// before their graph, so the graph is destroyed first and the folder goes last.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp puts the name it chose in place of the X's.
    char tmpl[] = "/tmp/vtl_dshow_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Turns each char into one wchar_t, which is right for the plain ASCII paths these tests make.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A file that cannot be opened reads as empty, which the size and content checks of the callers
// then catch.
std::vector<BYTE> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<BYTE>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------------------

TEST(InfTee, EveryOutputGetsEverySample) {
  auto g = NewGraph();
  auto src = Make(new TestSource(L"src"));
  src->types.push_back(MakeType(MEDIATYPE_Video, MEDIASUBTYPE_YV12));
  // An odd, small number that the sinks' counters are compared with below.
  src->frames = 7;
  auto tee = Create(CLSID_InfTee);
  g->AddFilter(src.get(), L"src");
  g->AddFilter(tee.get(), L"Video Tee");
  std::vector<ComPtr<TestSink>> sinks;
  for (int i = 0; i < 3; ++i) {
    sinks.push_back(Make(new TestSink(L"sink")));
    g->AddFilter(sinks.back().get(), L"sink");
  }
  // Outputs take the input's type, so they cannot connect before it.
  EXPECT_TRUE(
      FAILED(g->ConnectDirect(PinOf(tee.get(), L"Output1").get(), PinOf(sinks[0].get(), L"In").get(), nullptr)));
  ASSERT_EQ(g->ConnectDirect(PinOf(src.get(), L"Out").get(), PinOf(tee.get(), L"Input").get(), nullptr), S_OK);
  for (int i = 0; i < 3; ++i) {
    std::wstring name = L"Output" + std::to_wstring(i + 1);
    // Looked up inside the loop, since the tee adds a new free output when the last one is taken:
    // Output2 is there only once Output1 is connected.
    auto out = PinOf(tee.get(), name.c_str());
    ASSERT_TRUE(out) << i;
    ASSERT_EQ(g->ConnectDirect(out.get(), PinOf(sinks[i].get(), L"In").get(), nullptr), S_OK);
  }
  EXPECT_TRUE(PinOf(tee.get(), L"Output4"));  // always one free output
  // The last sink got the source's type through the tee.
  EXPECT_EQ(sinks[2]->pin.media_type().subtype, MEDIASUBTYPE_YV12);
  // A null renderer on the fourth branch takes any type and ends the stream like the others.
  auto null_renderer = Create(CLSID_NullRenderer);
  g->AddFilter(null_renderer.get(), L"Output Video Renderer");
  ASSERT_EQ(g->ConnectDirect(PinOf(tee.get(), L"Output4").get(), PinOf(null_renderer.get(), L"In").get(), nullptr),
            S_OK);

  // Completion needs the end of the stream on all four branches, so a null renderer that did not
  // report it would make this time out.
  RunToCompletion(g.get());
  for (auto& s : sinks) {
    EXPECT_EQ(s->received.load(), 7);
    EXPECT_EQ(s->eos.load(), 1);
    // Compared with the first sink, so a branch that lost, reordered or changed a sample, or its
    // times, would differ.
    EXPECT_EQ(s->data, sinks[0]->data);
    EXPECT_EQ(s->times, sinks[0]->times);
  }
}

// ---------------------------------------------------------------------------------------

struct WriterFixture {
  // A source connected to nothing yet and a file writer, both in one graph. Connecting is left to
  // the test, which can set the mode and the file name first. The members are initialized in this
  // order, before the constructor's body uses them.
  ComPtr<IGraphBuilder> g = NewGraph();
  ComPtr<TestSource> src = Make(new TestSource(L"src"));
  ComPtr<IBaseFilter> writer = Create(CLSID_FileWriter);
  ComPtr<IFileSinkFilter2> sink;
  WriterFixture() {
    src->types.push_back(MakeType(MEDIATYPE_Stream, MEDIASUBTYPE_None));
    // A second interface of the same writer filter, through which the tests set its file.
    writer->QueryInterface(IID_IFileSinkFilter2, sink.put_void());
    g->AddFilter(src.get(), L"Mux");
    g->AddFilter(writer.get(), L"File Writer");
  }
  HRESULT Connect() {
    return g->ConnectDirect(PinOf(src.get(), L"Out").get(), PinOf(writer.get(), L"in").get(), nullptr);
  }
};

TEST(FileWriter, SamplesLandAtTheirBytePositions) {
  TempDir dir;
  std::string path = dir.file("out.zkt");
  {
    std::ofstream old(path, std::ios::binary);
    old << std::string(500, 'x');  // overwritten and truncated
  }
  WriterFixture w;
  ASSERT_EQ(w.sink->SetMode(AM_FILE_OVERWRITE), S_OK);
  ASSERT_EQ(w.sink->SetFileName(Wide(path).c_str(), nullptr), S_OK);
  ASSERT_EQ(w.Connect(), S_OK);
  // Five samples of 16 bytes. With a duration of 16, sample 2 starts at time 32, which the writer
  // takes as byte offset 32, and the file ends at 5 * 16 = 80.
  w.src->frames = 5;
  w.src->bytes = 16;
  w.src->duration = 16;  // start time = byte position
  RunToCompletion(w.g.get());
  std::vector<BYTE> got = ReadFile(path);
  // The old file had 500 bytes, so a size of 80 also shows that its remainder was cut off.
  ASSERT_EQ(got.size(), 80u);
  // Every byte of a sample holds the sample's index: byte 35 belongs to sample 35 / 16 = 2.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i / 16) << i;

  LPOLESTR name = nullptr;
  ASSERT_EQ(w.sink->GetCurFile(&name, nullptr), S_OK);
  EXPECT_EQ(std::wstring(name), Wide(path));
  // The name was allocated for the caller, who frees it.
  CoTaskMemFree(name);
  DWORD mode = 0;
  EXPECT_EQ(w.sink->GetMode(&mode), S_OK);
  EXPECT_EQ(mode, AM_FILE_OVERWRITE);
  EXPECT_EQ(w.sink->SetMode(0x10), E_INVALIDARG);
}

// Writes through the pin's IStream the way a multiplexer does, leaving a gap and filling it later,
// then shortens the file and appends to it after the graph has stopped.
TEST(FileWriter, InputPinIsARandomAccessStream) {
  TempDir dir;
  std::string path = dir.file("stream.zkt");
  WriterFixture w;
  ASSERT_EQ(w.sink->SetFileName(Wide(path).c_str(), nullptr), S_OK);
  ASSERT_EQ(w.Connect(), S_OK);
  ASSERT_EQ(Control(w.g.get())->Pause(), S_OK);  // opens the file
  ComPtr<IStream> st;
  ASSERT_EQ(PinOf(w.writer.get(), L"in")->QueryInterface(IID_IStream, st.put_void()), S_OK);
  ComPtr<IMemInputPin> mem;
  // The same pin takes samples and offers the stream.
  EXPECT_EQ(PinOf(w.writer.get(), L"in")->QueryInterface(IID_IMemInputPin, mem.put_void()), S_OK);

  // Moves the position and answers the new one; moving by 0 from the current position just reads
  // it.
  auto seek = [&](LONGLONG to, DWORD origin) {
    LARGE_INTEGER li;
    li.QuadPart = to;
    ULARGE_INTEGER pos{};
    EXPECT_EQ(st->Seek(li, origin, &pos), S_OK);
    return static_cast<LONGLONG>(pos.QuadPart);
  };
  ULONG n = 0;
  // Five bytes fill offsets 0 to 4. The position then skips to 9, "tail" takes 9 to 12, and the
  // four bytes written afterwards fill 5 to 8, so the end is at 13.
  ASSERT_EQ(st->Write("ZKT\x01\x05", 5, &n), S_OK);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(seek(0, STREAM_SEEK_CUR), 5);
  EXPECT_EQ(seek(4, STREAM_SEEK_CUR), 9);  // reserve a gap
  ASSERT_EQ(st->Write("tail", 4, &n), S_OK);
  EXPECT_EQ(seek(5, STREAM_SEEK_SET), 5);
  // The length is given separately, so the zero bytes are written like any others.
  ASSERT_EQ(st->Write("\0\0\0\x09", 4, &n), S_OK);  // fill the gap afterwards
  EXPECT_EQ(seek(0, STREAM_SEEK_END), 13);
  ULARGE_INTEGER size;
  // Cuts off the last two bytes, leaving "ta" of "tail".
  size.QuadPart = 11;
  EXPECT_EQ(st->SetSize(size), S_OK);
  STATSTG stat{};
  EXPECT_EQ(st->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 11u);
  LARGE_INTEGER bad;
  // A position before the start of the file is refused.
  bad.QuadPart = -1;
  EXPECT_EQ(st->Seek(bad, STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);
  Control(w.g.get())->Stop();
  // Writes after Stop still reach the file (a multiplexer finishes its headers then).
  EXPECT_EQ(seek(0, STREAM_SEEK_END), 11);
  // Lands at offset 11, right after "ta", which makes the file 12 bytes long.
  ASSERT_EQ(st->Write("!", 1, &n), S_OK);
  std::vector<BYTE> got = ReadFile(path);
  // The explicit length keeps the zero bytes in the expected string, which would otherwise end at
  // the first of them.
  EXPECT_EQ(std::string(got.begin(), got.end()), std::string("ZKT\x01\x05\0\0\0\x09ta!", 12));
}

TEST(FileWriter, DiskFullIsReportedThroughResultAndEvent) {
  WriterFixture w;
  // On Linux this device can be opened, but every write to it fails as on a full disk.
  ASSERT_EQ(w.sink->SetFileName(L"/dev/full", nullptr), S_OK);
  ASSERT_EQ(w.Connect(), S_OK);
  w.src->frames = 3;
  ComPtr<IStream> st;
  PinOf(w.writer.get(), L"in")->QueryInterface(IID_IStream, st.put_void());
  ComPtr<IMediaEvent> ev;
  w.g->QueryInterface(IID_IMediaEvent, ev.put_void());

  // Starting succeeds, because the failure comes only with the first write.
  ASSERT_EQ(Control(w.g.get())->Run(), S_OK);
  LONG code = 0;
  ASSERT_EQ(ev->WaitForCompletion(vtl::testing::kHangTimeoutMs, &code), S_OK);
  EXPECT_EQ(code, EC_ERRORABORT);
  LONG_PTR p1 = 0, p2 = 0;
  // The event can still be fetched with its parameters, the first of which carries the error; a
  // time-out of 0 means it must already be in the queue.
  ASSERT_EQ(ev->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_ERRORABORT);
  EXPECT_EQ(static_cast<HRESULT>(p1), STG_E_MEDIUMFULL);
  // Starts at a value no write would give, so a count left untouched would show.
  ULONG n = 99;
  // A direct write to the stream gets the same error as the samples did.
  EXPECT_EQ(st->Write("abc", 3, &n), STG_E_MEDIUMFULL);
  EXPECT_EQ(n, 0u);
  Control(w.g.get())->Stop();
}

// A file that loses its name while it is written (its folder removed) would take every write
// into nothing: the writer notices within a second, says so in the log and fails the writes as
// it does on a full disk. A file moved to another name is still the file and goes on.
TEST(FileWriter, AFileRemovedWhileWrittenFailsItsWrites) {
  TempDir dir;
  const std::string path = dir.file("stream.zkt"), moved = dir.file("moved.zkt");
  // Listens at one level only and is set up before the writer, so that the message about the
  // removal is caught.
  vtl::testing::LogLines lines(vtl::win::LogLevel::kInfo);
  WriterFixture w;
  ASSERT_EQ(w.sink->SetFileName(Wide(path).c_str(), nullptr), S_OK);
  ASSERT_EQ(w.Connect(), S_OK);
  // Opens the file without letting the source run to its end.
  ASSERT_EQ(Control(w.g.get())->Pause(), S_OK);
  ComPtr<IStream> st;
  ASSERT_EQ(PinOf(w.writer.get(), L"in")->QueryInterface(IID_IStream, st.put_void()), S_OK);
  ULONG n = 0;
  ASSERT_EQ(st->Write("ZKT", 3, &n), S_OK);

  // The writer keeps its open file across the rename; only the name has changed.
  ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
  // Written until the writer has looked at the moved file.
  const uint64_t looks = vtl::win::OutputFileRemovalCheck::Looks();
  EXPECT_TRUE(vtl::testing::WaitUntil(
      [&] {
        // Every poll writes, which gives the writer an occasion to check the file. The counter
        // rising above its earlier value shows that a check came after the rename.
        EXPECT_EQ(st->Write("x", 1, &n), S_OK) << "a moved file is not a removed one";
        return vtl::win::OutputFileRemovalCheck::Looks() > looks;
      },
      vtl::testing::kHangTimeout, std::chrono::milliseconds(20)));

  // This removes the file's last name. The system would still accept writes to the open file, so
  // only the writer's own check can notice.
  ASSERT_EQ(unlink(moved.c_str()), 0);
  constexpr HRESULT kRemoved = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  HRESULT hr = S_OK;
  // Writes may still succeed until the next check, so this repeats until the first one fails and
  // keeps that result in hr.
  EXPECT_TRUE(vtl::testing::WaitUntil([&] { return (hr = st->Write("y", 1, &n)) != S_OK; }, vtl::testing::kHangTimeout,
                                      std::chrono::milliseconds(20)));
  EXPECT_EQ(hr, kRemoved);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(st->Write("z", 1, &n), kRemoved) << "every later write fails too";
  ComPtr<IMediaEvent> ev;
  w.g->QueryInterface(IID_IMediaEvent, ev.put_void());
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  // The failed write has also posted an abort event, which is expected to be in the queue already.
  ASSERT_EQ(ev->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_ERRORABORT);
  EXPECT_EQ(static_cast<HRESULT>(p1), kRemoved);
  // Logged once although more than one write failed, and with the path that was set, not the name
  // the file was moved to.
  EXPECT_EQ(lines.Count("The output file " + path + " was removed while it was being written."), 1);
  Control(w.g.get())->Stop();
}

// The bad names must fail when they are set, before any graph runs; a writer that was given no
// name must fail when its graph is started.
TEST(FileWriter, FilesThatCannotBeOpenedFail) {
  struct Row {
    const wchar_t* name;
    bool ok;
  };
  const Row rows[] = {
      {L"/nonexistent-vtl-dir/out.zkt", false},
      {L"/tmp", false},  // a folder
      {L"", false},
  };
  for (const Row& r : rows) {
    // A new fixture for each row, so that one refused name cannot affect the next.
    WriterFixture w;
    EXPECT_EQ(SUCCEEDED(w.sink->SetFileName(r.name, nullptr)), r.ok) << r.name;
  }
  EXPECT_EQ(WriterFixture().sink->SetFileName(nullptr, nullptr), E_POINTER);

  // Without a file name the graph does not run.
  WriterFixture w;
  ASSERT_EQ(w.Connect(), S_OK);
  // Connecting works without a file name; it is starting the graph that needs one.
  EXPECT_TRUE(FAILED(Control(w.g.get())->Run()));
  // Not a valid state, so the check below passes only if GetState filled it in.
  OAFilterState st = -1;
  Control(w.g.get())->GetState(0, &st);
  EXPECT_EQ(st, State_Stopped);
}

// ---------------------------------------------------------------------------------------

constexpr double kTone = 1000.0;

// A 1 kHz tone in every channel (channel c at amplitude 8000 + 4000 c), 1 s in 10 samples.
void ToneSource(TestSource* src, DWORD rate, WORD channels, WORD bits) {
  src->types.push_back(MakePcm(rate, channels, bits));
  // A tenth of a second per sample: at 44100 Hz that is 4410 frames, and with two 16-bit channels
  // 4410 * 2 * 16 / 8 = 17640 bytes.
  const int frames_per_sample = static_cast<int>(rate / 10);
  src->frames = 10;
  src->bytes = frames_per_sample * channels * bits / 8;
  // 100 ms in units of 100 ns.
  src->duration = 1000000;
  // Captures by value, since the source calls it long after this function has returned.
  src->fill = [=](int index, BYTE* p, LONG* len) {
    for (int f = 0; f < frames_per_sample; ++f) {
      // Counted from the start of the stream, not of the sample, so the tone runs on smoothly from
      // one sample into the next.
      double t = static_cast<double>(index * frames_per_sample + f) / rate;
      for (int c = 0; c < channels; ++c) {
        // The first channel peaks at 8000 and the second at 12000, well within 16 bits, so a mix
        // or a swap of channels can be told from the level.
        auto v = static_cast<int32_t>((8000 + 4000 * c) * std::sin(2 * M_PI * kTone * t));
        if (bits == 16) {
          auto s = static_cast<int16_t>(v);
          std::memcpy(p, &s, 2);
          p += 2;
        } else {  // 24-bit little-endian
          // Raises the 16-bit value by one byte to the 24-bit scale; multiplying does this for
          // negative values too. 8000 becomes 0x1F4000, stored as 00 40 1F.
          int32_t s = v * 256;
          p[0] = static_cast<BYTE>(s);
          p[1] = static_cast<BYTE>(s >> 8);
          p[2] = static_cast<BYTE>(s >> 16);
          p += 3;
        }
      }
    }
    *len = frames_per_sample * channels * bits / 8;
  };
}

// Chooses the converter's output format from its list of capabilities and answers E_FAIL when none
// has this rate and channel count. The tests call it between connecting the input and the output,
// so the output connection uses the chosen format.
HRESULT Resample(IBaseFilter* conv, DWORD rate, WORD channels) {
  // As the engine does: the first capability with the rate and channel count.
  ComPtr<IAMStreamConfig> sc;
  HRESULT hr = PinOf(conv, L"Out")->QueryInterface(IID_IAMStreamConfig, sc.put_void());
  if (FAILED(hr)) return hr;
  int32_t count = 0, size = 0;
  sc->GetNumberOfCapabilities(&count, &size);
  EXPECT_EQ(size, static_cast<int32_t>(sizeof(AUDIO_STREAM_CONFIG_CAPS)));
  for (int32_t i = 0; i < count; ++i) {
    AM_MEDIA_TYPE* mt = nullptr;
    AUDIO_STREAM_CONFIG_CAPS caps{};
    if (sc->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)) != S_OK) continue;
    auto* wf = reinterpret_cast<WAVEFORMATEX*>(mt->pbFormat);
    // Each capability stands for one rate, so its lower limit has to match its media type.
    EXPECT_EQ(caps.MinimumSampleFrequency, wf->nSamplesPerSec);
    if (wf->nSamplesPerSec == rate && wf->nChannels == channels) {
      hr = sc->SetFormat(mt);
      // The type is the caller's to free, on this way out as well as at the end of a round that
      // did not match.
      DeleteMediaType(mt);
      return hr;
    }
    DeleteMediaType(mt);
  }
  return E_FAIL;
}

// There is no output bit depth, because the output is expected to be 16 bits for every input.
struct ConvCase {
  DWORD in_rate;
  WORD in_channels;
  WORD in_bits;
  DWORD out_rate;
  WORD out_channels;
};

class PcmConverterCase : public ::testing::TestWithParam<ConvCase> {};

// Sends one second of the tone through the converter and checks the agreed format, the length, the
// timestamps, the pitch and the level.
TEST_P(PcmConverterCase, ResamplesARealTone) {
  const ConvCase c = GetParam();
  auto g = NewGraph();
  auto src = Make(new TestSource(L"src"));
  ToneSource(src.get(), c.in_rate, c.in_channels, c.in_bits);
  auto conv = Create(CLSID_ACMWrapper);
  auto sink = Make(new TestSink(L"Filler"));
  g->AddFilter(src.get(), L"AUDIO SOURCE");
  g->AddFilter(conv.get(), L"Audio Resample");
  g->AddFilter(sink.get(), L"Filler");
  ASSERT_EQ(g->ConnectDirect(PinOf(src.get(), L"Out").get(), PinOf(conv.get(), L"In").get(), nullptr), S_OK);
  ASSERT_EQ(Resample(conv.get(), c.out_rate, c.out_channels), S_OK);
  ASSERT_EQ(g->ConnectDirect(PinOf(conv.get(), L"Out").get(), PinOf(sink.get(), L"In").get(), nullptr), S_OK);

  // Read from the sink's side of the connection, so this is the format the two pins really agreed
  // on.
  const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(sink->pin.media_type().pbFormat);
  ASSERT_NE(wf, nullptr);
  EXPECT_EQ(wf->wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(wf->nSamplesPerSec, c.out_rate);
  EXPECT_EQ(wf->nChannels, c.out_channels);
  EXPECT_EQ(wf->wBitsPerSample, 16);

  RunToCompletion(g.get());
  // Two bytes for each channel; a remainder below would mean that a frame was split.
  const size_t frame_bytes = 2u * c.out_channels;
  ASSERT_EQ(sink->data.size() % frame_bytes, 0u);
  const long frames = static_cast<long>(sink->data.size() / frame_bytes);
  // The resampler may round or hold back a few frames at the ends, hence the margin of 64.
  EXPECT_NEAR(frames, static_cast<long>(c.out_rate), 64) << "one second of audio";
  // Times run on without gaps from 0, and end at the length of the audio.
  ASSERT_FALSE(sink->times.empty());
  EXPECT_EQ(sink->times.front().first, 0);
  for (size_t i = 1; i < sink->times.size(); ++i) EXPECT_EQ(sink->times[i].first, sink->times[i - 1].second);
  // 10,000,000 time units make a second, so 22050 frames at 22050 Hz should end at 10,000,000,
  // give or take one for rounding.
  EXPECT_NEAR(static_cast<double>(sink->times.back().second), frames * 1e7 / c.out_rate, 1.0);

  // The tone survives: count rising zero crossings of the first channel in the middle half.
  std::vector<int16_t> ch0(frames);
  for (long f = 0; f < frames; ++f) std::memcpy(&ch0[f], &sink->data[f * frame_bytes], 2);
  // The middle half keeps clear of the ends, where a resampler may still be settling. Of 48000
  // frames, these are 12000 to 36000.
  long from = frames / 4, to = 3 * frames / 4, crossings = 0;
  for (long f = from + 1; f < to; ++f)
    if (ch0[f - 1] < 0 && ch0[f] >= 0) ++crossings;
  // Each cycle has one rising crossing: 500 of them in 24000 frames at 48000 Hz give 500 * 48000 /
  // 24000 = 1000 Hz. One crossing more or less shifts that by only 2 Hz.
  double hz = crossings * static_cast<double>(c.out_rate) / (to - from);
  EXPECT_NEAR(hz, kTone, 15.0);
  int16_t peak = 0;
  for (long f = from; f < to; ++f) peak = std::max<int16_t>(peak, ch0[f]);
  // Stereo mixed to mono averages the two amplitudes, (8000 + 12000) / 2 = 10000. In the other
  // cases the first channel keeps its 8000.
  EXPECT_NEAR(peak, c.in_channels == 2 && c.out_channels == 1 ? 10000 : 8000, 1200);
}

// Covers lower, higher and equal rates, mixing down to one channel, spreading to two, and 24-bit
// input. Even the lowest output rate, 5512, is more than twice the tone's 1000 Hz, so the tone can
// be kept in each case.
INSTANTIATE_TEST_SUITE_P(Rates, PcmConverterCase,
                         ::testing::Values(ConvCase{44100, 2, 16, 22050, 1}, ConvCase{44100, 2, 16, 48000, 2},
                                           ConvCase{48000, 1, 16, 8000, 1}, ConvCase{32000, 1, 16, 44100, 2},
                                           ConvCase{48000, 2, 24, 44100, 2}, ConvCase{22050, 1, 16, 22050, 1},
                                           ConvCase{44100, 2, 16, 5512, 1}, ConvCase{8000, 1, 16, 5512, 1}));

// A gap in the input's times stays a gap in the output, whether the source marks the sample
// after it as a discontinuity or not (a device that lost samples may not say so).
TEST(PcmConverter, AGapInTheInputRestartsTheTimeline) {
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "marked" : "not marked");
    auto g = NewGraph();
    auto src = Make(new TestSource(L"src"));
    ToneSource(src.get(), 48000, 1, 16);
    // Four samples of 100 ms each: two before the gap and two after it.
    src->frames = 4;
    // Samples 2 and 3 come after a gap of 4.8 s.
    src->decorate = [marked](int i, IMediaSample* s) {
      if (i < 2) return;
      // Sample 2 runs from 5.0 to 5.1 s and sample 3 from 5.1 to 5.2 s, while sample 1 ended at
      // 0.2 s.
      REFERENCE_TIME t0 = 50000000 + (i - 2) * 1000000, t1 = t0 + 1000000;
      s->SetTime(&t0, &t1);
      // At most the first sample after the gap is marked; sample 3 follows on from it without a
      // break.
      s->SetDiscontinuity(marked && i == 2);
    };
    auto conv = Create(CLSID_ACMWrapper);
    auto sink = Make(new TestSink(L"sink"));
    g->AddFilter(src.get(), L"src");
    g->AddFilter(conv.get(), L"conv");
    g->AddFilter(sink.get(), L"sink");
    ASSERT_EQ(g->ConnectDirect(PinOf(src.get(), L"Out").get(), PinOf(conv.get(), L"In").get(), nullptr), S_OK);
    ASSERT_EQ(Resample(conv.get(), 16000, 1), S_OK);
    ASSERT_EQ(g->ConnectDirect(PinOf(conv.get(), L"Out").get(), PinOf(sink.get(), L"In").get(), nullptr), S_OK);
    RunToCompletion(g.get());
    // The sink's records are guarded by this mutex, so it is held while they are read.
    std::lock_guard<std::mutex> l(sink->m);
    ASSERT_FALSE(sink->times.empty());
    EXPECT_EQ(sink->times.front().first, 0);
    // 0 means that no jump was found; the loop starts at 1, so a real jump can never be at 0.
    size_t jump = 0;
    for (size_t i = 1; i < sink->times.size(); ++i)
      if (sink->times[i].first != sink->times[i - 1].second) jump = i;
    ASSERT_NE(jump, 0u);
    // Exact, because the timeline has to start again at the input's own time and not at one
    // counted on from the audio before it.
    EXPECT_EQ(sink->times[jump].first, 50000000);
    // Within 2 ms: the audio from before the gap must come out in full with its own times, not be
    // lost or moved behind the gap.
    EXPECT_NEAR(static_cast<double>(sink->times[jump - 1].second), 2000000.0, 20000.0);  // 200 ms before the gap
    // The end of sample 3, 5.2 s, with the same margin.
    EXPECT_NEAR(static_cast<double>(sink->times.back().second), 52000000.0, 20000.0);
  }
}

// Goes through the converter's format interface in each state: before the output is connected,
// while it is connected, and while the graph runs.
TEST(PcmConverter, StreamConfigChecksItsInput) {
  auto g = NewGraph();
  auto src = Make(new TestSource(L"src"));
  ToneSource(src.get(), 44100, 2, 16);
  src->frames = -1;
  src->interval_ms = 20;
  auto conv = Create(CLSID_ACMWrapper);
  auto sink = Make(new TestSink(L"sink"));
  g->AddFilter(src.get(), L"src");
  g->AddFilter(conv.get(), L"Audio Resample");
  g->AddFilter(sink.get(), L"sink");
  ComPtr<IAMStreamConfig> sc;
  ASSERT_EQ(PinOf(conv.get(), L"Out")->QueryInterface(IID_IAMStreamConfig, sc.put_void()), S_OK);

  // Non-PCM input is refused.
  auto video = Make(new TestSource(L"video"));
  video->types.push_back(MakeType(MEDIATYPE_Video, MEDIASUBTYPE_YV12));
  g->AddFilter(video.get(), L"video");
  // The refusal has to leave the input pin free, as the next connection uses it.
  EXPECT_TRUE(FAILED(g->ConnectDirect(PinOf(video.get(), L"Out").get(), PinOf(conv.get(), L"In").get(), nullptr)));

  ASSERT_EQ(g->ConnectDirect(PinOf(src.get(), L"Out").get(), PinOf(conv.get(), L"In").get(), nullptr), S_OK);
  // Each type is wrong in one respect: it is not audio, it has 12 bits per sample, or its rate is
  // only 10 Hz.
  AM_MEDIA_TYPE bad_video = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_YV12);
  AM_MEDIA_TYPE bad_bits = MakePcm(44100, 2, 12);
  AM_MEDIA_TYPE bad_rate = MakePcm(10, 2);
  for (AM_MEDIA_TYPE* t : {&bad_video, &bad_bits, &bad_rate}) EXPECT_EQ(sc->SetFormat(t), VFW_E_INVALIDMEDIATYPE);
  // These types were made here and are freed here, refused or not.
  for (AM_MEDIA_TYPE* t : {&bad_video, &bad_bits, &bad_rate}) FreeMediaType(*t);

  // Without a chosen format the output follows the input at 16 bits.
  ASSERT_EQ(g->ConnectDirect(PinOf(conv.get(), L"Out").get(), PinOf(sink.get(), L"In").get(), nullptr), S_OK);
  // Reads the sink's current type at each call, so it sees the new format after a reconnection.
  auto rate_of = [&] { return reinterpret_cast<const WAVEFORMATEX*>(sink->pin.media_type().pbFormat)->nSamplesPerSec; };
  EXPECT_EQ(rate_of(), 44100u);
  // A format set while connected reconnects the output.
  AM_MEDIA_TYPE want = MakePcm(16000, 1);
  EXPECT_EQ(sc->SetFormat(&want), S_OK);
  EXPECT_EQ(rate_of(), 16000u);
  AM_MEDIA_TYPE* cur = nullptr;
  ASSERT_EQ(sc->GetFormat(&cur), S_OK);
  EXPECT_EQ(reinterpret_cast<WAVEFORMATEX*>(cur->pbFormat)->nChannels, 1);
  DeleteMediaType(cur);

  ASSERT_EQ(Control(g.get())->Run(), S_OK);
  // Even the format already in use is refused while the graph runs, so this depends on the state
  // and not on the type.
  EXPECT_EQ(sc->SetFormat(&want), VFW_E_NOT_STOPPED);
  Control(g.get())->Stop();
  FreeMediaType(want);

  int32_t count = 0, size = 0;
  sc->GetNumberOfCapabilities(&count, &size);
  AM_MEDIA_TYPE* mt = nullptr;
  AUDIO_STREAM_CONFIG_CAPS caps{};
  // Valid indices end at count - 1. The first one past them answers S_FALSE and gives no type, so
  // SUCCEEDED alone would not tell a caller to stop.
  EXPECT_EQ(sc->GetStreamCaps(count, &mt, reinterpret_cast<BYTE*>(&caps)), S_FALSE);
  EXPECT_EQ(mt, nullptr);
  EXPECT_EQ(sc->GetStreamCaps(0, nullptr, reinterpret_cast<BYTE*>(&caps)), E_POINTER);
}

}  // namespace
}  // namespace dshow_test

namespace dshow_test {
namespace {

// The converter's output against ffmpeg resampling the same input on its own.
TEST(PcmConverter, MatchesFfmpegResamplingTheSameTone) {
  // Skipping returns from the test at once, so a machine without the program reports neither
  // success nor failure.
  if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
  TempDir dir;
  auto g = NewGraph();
  auto src = Make(new TestSource(L"src"));
  ToneSource(src.get(), 44100, 2, 16);
  // Keep what the source sends so that ffmpeg gets exactly the same input.
  std::vector<BYTE> input;
  // A copy of the original function, which the wrapper below captures; calling src->fill from the
  // wrapper would call the wrapper itself.
  auto fill = src->fill;
  src->fill = [&, fill](int i, BYTE* p, LONG* len) {
    fill(i, p, len);
    // Runs while the graph streams; the bytes are read only after RunToCompletion has stopped it.
    input.insert(input.end(), p, p + *len);
  };
  auto conv = Create(CLSID_ACMWrapper);
  auto sink = Make(new TestSink(L"sink"));
  g->AddFilter(src.get(), L"src");
  g->AddFilter(conv.get(), L"conv");
  g->AddFilter(sink.get(), L"sink");
  ASSERT_EQ(g->ConnectDirect(PinOf(src.get(), L"Out").get(), PinOf(conv.get(), L"In").get(), nullptr), S_OK);
  ASSERT_EQ(Resample(conv.get(), 48000, 2), S_OK);
  ASSERT_EQ(g->ConnectDirect(PinOf(conv.get(), L"Out").get(), PinOf(sink.get(), L"In").get(), nullptr), S_OK);
  RunToCompletion(g.get());

  std::string in_path = dir.file("in.raw"), out_path = dir.file("ref.raw");
  {
    std::ofstream f(in_path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
  // Raw samples carry no header, so the format has to be stated twice: before -i for the input and
  // after it for the output.
  std::string cmd = "ffmpeg -v error -y -f s16le -ar 44100 -ac 2 -i " + in_path + " -f s16le -ar 48000 -ac 2 " +
                    out_path;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<BYTE> ref = ReadFile(out_path);
  ASSERT_FALSE(ref.empty());
  std::lock_guard<std::mutex> l(sink->m);
  // 64 frames of 4 bytes, two 16-bit channels each.
  EXPECT_NEAR(static_cast<double>(sink->data.size()), static_cast<double>(ref.size()), 4.0 * 64);
  // Compares the samples both have, since the lengths may differ slightly at the end.
  size_t n = std::min(ref.size(), sink->data.size()) / 2;
  int worst = 0;
  for (size_t i = 0; i < n; ++i) {
    int16_t a, b;
    std::memcpy(&a, &sink->data[i * 2], 2);
    std::memcpy(&b, &ref[i * 2], 2);
    // The difference is computed as int, so it cannot overflow 16 bits.
    worst = std::max(worst, std::abs(a - b));
  }
  // Samples are compared position by position, so this also catches a shift in time: a single
  // frame at 48000 Hz moves the first channel by up to about 8000 * 2 * pi * 1000 / 48000 = 1047,
  // far more than 4.
  EXPECT_LE(worst, 4);
}

}  // namespace
}  // namespace dshow_test
