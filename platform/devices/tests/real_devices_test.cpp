// The real-device sources: ALSA capture from a file PCM of a test configuration, the device
// listing from a test device folder, and the V4L2 source over a fake device (format
// negotiation, MJPEG decoding, pass-through layouts, timing, loss and refusals).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "devices/real.h"
#include "devices/video_device.h"
#include "dshow/base.h"
#include "dshow/dshow.h"
#include "dshow_testing/recording_sink.h"

using namespace vtl::dshow;
using namespace vtl::devices;
using vtl::dshow_testing::PinNamed;
using vtl::dshow_testing::Received;
using vtl::dshow_testing::RecordingSink;

namespace {

namespace fs = std::filesystem;

// The process id in the name keeps test processes that run side by side apart. The folder is
// emptied first because a process with the same id may have left one behind. A second call with
// the same name in one process therefore wipes what the first call made.
fs::path TempFolder(const std::string& name) {
  fs::path p = fs::path(::testing::TempDir()) / (name + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Sets an environment variable for one test and rescans the devices with and without it.
class ScopedEnv {
 public:
  // The variable has to be set before the rescan, which is what makes the device list follow the
  // new value. Callers construct this only after the files the variable points to exist.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
    RescanRealDevices();
  }
  // The variable is removed, not put back to a value it had before. Removing it comes first so
  // that the rescan no longer sees the test's devices.
  ~ScopedEnv() {
    unsetenv(name_);
    RescanRealDevices();
  }

 private:
  // Borrowed, not copied: the string has to outlive this object, which holds for the literals and
  // constants the tests pass.
  const char* name_;
};

// A capture source into a recording sink in a graph of its own.
struct Rig {
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ComPtr<IBaseFilter> source;
  // The raw pointer is kept beside the reference because in_, WaitFor and Take are not part of
  // IBaseFilter. It has to stay declared before sink_ref, since members are initialised in
  // declaration order and sink_ref is built from it.
  RecordingSink* sink = new RecordingSink;
  ComPtr<IBaseFilter> sink_ref{sink, false};

  explicit Rig(ComPtr<IBaseFilter> src) : source(std::move(src)) {
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder, graph.put_void()), S_OK);
    graph->QueryInterface(IID_IMediaControl, control.put_void());
    graph->QueryInterface(IID_IMediaEvent, events.put_void());
    EXPECT_EQ(graph->AddFilter(source.get(), L"SOURCE"), S_OK);
    EXPECT_EQ(graph->AddFilter(sink, L"Sink"), S_OK);
  }
  // Stops the graph while the source and the sink are still held, because the members are released
  // only after this body. It also covers tests that leave early through a failed ASSERT. The check
  // is for a graph whose control interface could not be obtained.
  ~Rig() {
    if (control) control->Stop();
  }
  // Joins the two pins with no filter in between, so the sink sees the source's own format. The
  // null media type leaves the choice of format to the pins, which is why tests that want a
  // certain one call SetFormat first.
  HRESULT Connect() { return graph->ConnectDirect(PinNamed(source.get(), L"Capture").get(), &sink->in_, nullptr); }
  // Waits until the predicate holds on what was received, or a generous time-out.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& done) { return sink->WaitFor(done); }
  // Takes events off the graph's queue until the wanted one comes, and gives up after 20 seconds.
  // Other events are dropped on the way, so a later call cannot find one that has already gone by.
  // Each GetEvent waits at most 50 ms, which keeps the deadline checked, and each event's
  // parameters are released before its code is looked at.
  bool WaitEvent(LONG wanted) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      LONG code;
      LONG_PTR p1, p2;
      if (events->GetEvent(&code, &p1, &p2, 50) == S_OK) {
        events->FreeEventParams(code, p1, p2);
        if (code == wanted) return true;
      }
    }
    return false;
  }
};

ComPtr<IAMStreamConfig> ConfigOf(IBaseFilter* f) {
  ComPtr<IAMStreamConfig> c;
  PinNamed(f, L"Capture")->QueryInterface(IID_IAMStreamConfig, c.put_void());
  return c;
}

std::vector<std::wstring> EnumeratedNames(REFCLSID category) {
  ComPtr<ICreateDevEnum> devenum;
  EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC, IID_ICreateDevEnum, devenum.put_void()),
            S_OK);
  ComPtr<IEnumMoniker> e;
  std::vector<std::wstring> names;
  // An empty category answers S_FALSE, which is a success code but comes with no enumerator. The
  // comparison is therefore with S_OK and not a FAILED test, and the result is an empty list.
  if (devenum->CreateClassEnumerator(category, e.put(), 0) != S_OK) return names;
  ComPtr<IMoniker> m;
  while (e->Next(1, m.put(), nullptr) == S_OK) {
    ComPtr<IPropertyBag> bag;
    m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void());
    VARIANT v{};
    v.vt = VT_BSTR;
    if (bag->Read(L"FriendlyName", &v, nullptr) == S_OK) names.emplace_back(v.bstrVal);
    VariantClear(&v);
  }
  return names;
}

// Goes through the category until the first device with exactly this friendly name and creates
// only that one, so other devices are not opened on the way. Without a match the result is empty,
// which callers check before use.
ComPtr<IBaseFilter> BindByName(REFCLSID category, const std::wstring& name) {
  ComPtr<ICreateDevEnum> devenum;
  CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC, IID_ICreateDevEnum, devenum.put_void());
  ComPtr<IEnumMoniker> e;
  ComPtr<IBaseFilter> f;
  if (devenum->CreateClassEnumerator(category, e.put(), 0) != S_OK) return f;
  ComPtr<IMoniker> m;
  while (e->Next(1, m.put(), nullptr) == S_OK) {
    ComPtr<IPropertyBag> bag;
    m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void());
    VARIANT v{};
    v.vt = VT_BSTR;
    // The string is read only if Read succeeded, and it is compared before VariantClear releases
    // it on the next line.
    const bool match = bag->Read(L"FriendlyName", &v, nullptr) == S_OK && name == v.bstrVal;
    VariantClear(&v);
    if (match) {
      EXPECT_EQ(m->BindToObject(nullptr, nullptr, IID_IBaseFilter, f.put_void()), S_OK);
      break;
    }
  }
  return f;
}

bool Contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

// The format block lives in one static buffer. Each call overwrites the block of the type returned
// before, so a type has to be used before the next call, and it must not go to DeleteMediaType.
// For 48000 Hz, 2 channels and 16 bits a frame is 2 * 16 / 8 = 4 bytes and a second is 192000
// bytes.
AM_MEDIA_TYPE PcmType(unsigned rate, WORD channels, WORD bits) {
  AM_MEDIA_TYPE mt{};
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  mt.formattype = FORMAT_WaveFormatEx;
  mt.bFixedSizeSamples = TRUE;
  mt.lSampleSize = channels * bits / 8;
  static WAVEFORMATEX wf;
  wf = WAVEFORMATEX{
      WAVE_FORMAT_PCM, channels, rate, rate * channels * bits / 8, static_cast<WORD>(channels * bits / 8), bits, 0};
  mt.cbFormat = sizeof(wf);
  mt.pbFormat = reinterpret_cast<BYTE*>(&wf);
  return mt;
}

// ---- ALSA ---------------------------------------------------------------------------------

// An ALSA configuration whose default PCM captures a raw tone file, and a PCM whose file is gone.
struct AlsaTone {
  fs::path folder = TempFolder("vtl_alsa");
  std::vector<int16_t> samples;  // 48 kHz stereo, 0.5 s
  // Built from folder, which therefore has to stay declared above it.
  std::string config = (folder / "asound.conf").string();

  AlsaTone() {
    // Each turn adds one stereo frame, so 24000 turns give 48000 samples or 96000 bytes. The
    // channels differ in pitch and in loudness, which makes swapped or shifted channels show up in
    // the byte comparison.
    for (int i = 0; i < 24000; ++i) {
      samples.push_back(static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * 1000 * i / 48000.0))));
      samples.push_back(static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440 * i / 48000.0))));
    }
    const fs::path raw = folder / "tone.raw";
    // The stream is a temporary and closes at the end of the statement, so the whole tone is on
    // disk before a capture can open it.
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
    // The file plugin hands out the samples of infile in place of those of its null slave, so no
    // sound hardware is needed. The null PCM is defined here too because ALSA_CONFIG_PATH replaces
    // the library's main configuration. The hint is what gives the default PCM its name in the
    // listing; the PCM called gone has none, and its input file is not created.
    std::ofstream(config) << "pcm.null { type null }\n"
                             "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                             "  infile \""
                          << raw.string()
                          << "\"\n  format \"raw\"\n  hint { show on description \"Test Tone File\" }\n}\n"
                             "pcm.gone {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                             "  infile \""
                          << (folder / "unplugged.raw").string() << "\"\n}\n";
  }
  ~AlsaTone() { fs::remove_all(folder); }
};

// Captures 48 kHz stereo until `want_bytes` came, then stops: the bytes, each buffer checked to
// be stamped by sample count, starting where the one before stopped.
std::vector<uint8_t> CaptureStereo48k(Rig& rig, size_t want_bytes) {
  EXPECT_TRUE(rig.WaitFor([&](const std::vector<Received>& r) {
    size_t n = 0;
    for (const auto& s : r) n += s.data.size();
    return n >= want_bytes;
  }));
  // Stopping comes before Take so that no more buffers arrive while the result is judged. More
  // bytes than asked for may have come by then, so callers compare only the first part.
  rig.control->Stop();
  const auto received = rig.sink->Take();
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < received.size(); ++i) {
    const Received& s = received[i];
    bytes.insert(bytes.end(), s.data.begin(), s.data.end());
    EXPECT_TRUE(s.sync);
    EXPECT_EQ(s.discontinuity, i == 0);
    // Four bytes make one stereo frame, and times count in units of 100 ns. A buffer of 19200
    // bytes is 4800 frames and has to last 4800 * 10000000 / 48000 = 1000000 units, which is 100
    // ms.
    EXPECT_EQ(s.stop - s.start, static_cast<REFERENCE_TIME>(s.data.size() / 4) * 10000000 / 48000);
    if (i > 0) {
      EXPECT_EQ(s.start, received[i - 1].stop);
    }
  }
  return bytes;
}

TEST(AlsaSource, CapturesTheFileOfATestPcmSampleForSample) {
  AlsaTone tone;
  // Declared after the tone so that it goes away first: the rescan without the variable has run by
  // the time the folder is deleted.
  ScopedEnv env("ALSA_CONFIG_PATH", tone.config);
  const auto names = EnumeratedNames(CLSID_AudioInputDeviceCategory);
  ASSERT_NE(std::find(names.begin(), names.end(), L"Test Tone File"), names.end());
  ComPtr<IBaseFilter> mic = BindByName(CLSID_AudioInputDeviceCategory, L"Test Tone File");
  ASSERT_TRUE(mic);

  // Every usual rate, stereo before mono, 16 bits only; other formats are refused.
  auto cfg = ConfigOf(mic.get());
  int32_t count = 0, size = 0;
  ASSERT_EQ(cfg->GetNumberOfCapabilities(&count, &size), S_OK);
  EXPECT_EQ(size, static_cast<int32_t>(sizeof(AUDIO_STREAM_CONFIG_CAPS)));
  // Two entries for each of seven rates, the even index being stereo and the odd one mono, as the
  // loop below checks.
  EXPECT_EQ(count, 14);
  for (int i = 0; i < count; ++i) {
    AM_MEDIA_TYPE* mt = nullptr;
    AUDIO_STREAM_CONFIG_CAPS caps{};
    ASSERT_EQ(cfg->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)), S_OK);
    const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
    EXPECT_EQ(wf->wBitsPerSample, 16);
    EXPECT_EQ(wf->nChannels, i % 2 == 0 ? 2 : 1);
    EXPECT_EQ(caps.MinimumSampleFrequency, wf->nSamplesPerSec);
    DeleteMediaType(mt);
  }
  // Each of these misses an accepted format in one property only, either the channel count or the
  // sample size, so neither check can stand in for the other.
  for (auto [ch, bits] : {std::pair<WORD, WORD>{6, 16}, {2, 8}, {2, 24}}) {
    AM_MEDIA_TYPE bad = PcmType(48000, ch, bits);
    EXPECT_EQ(cfg->SetFormat(&bad), VFW_E_INVALIDMEDIATYPE) << ch << " channels, " << bits << " bits";
  }
  AM_MEDIA_TYPE want = PcmType(48000, 2, 16);
  ASSERT_EQ(cfg->SetFormat(&want), S_OK);
  ComPtr<IAMBufferNegotiation> neg;
  ASSERT_EQ(PinNamed(mic.get(), L"Capture")->QueryInterface(IID_IAMBufferNegotiation, neg.put_void()), S_OK);
  // A value of -1 leaves that property to the filter, so only the buffer size is asked for: 48000
  // * 4 / 10 = 19200 bytes. The suggestion has to come before the pins connect, because the
  // connection is where the allocator gets settled.
  ALLOCATOR_PROPERTIES ap{-1, 48000 * 4 / 10, -1, -1};  // 100 ms buffers
  ASSERT_EQ(neg->SuggestAllocatorProperties(&ap), S_OK);

  Rig rig(mic);
  ASSERT_EQ(rig.Connect(), S_OK);
  ALLOCATOR_PROPERTIES got{};
  ASSERT_EQ(neg->GetAllocatorProperties(&got), S_OK);
  EXPECT_EQ(got.cbBuffer, 19200);
  ASSERT_EQ(rig.control->Run(), S_OK);
  const std::vector<uint8_t> bytes = CaptureStereo48k(rig, tone.samples.size() * 2);
  // This has to be an ASSERT, since memcmp below would read past the end of a shorter capture. The
  // tone is 96000 bytes, or five buffers of 19200.
  ASSERT_GE(bytes.size(), tone.samples.size() * 2);
  EXPECT_EQ(std::memcmp(bytes.data(), tone.samples.data(), tone.samples.size() * 2), 0);
}

// A file PCM whose input is a named pipe. The library opens the pipe blocking and pads a read
// of more than the pipe holds with silence: the PCM still lists and opens at once with nothing
// feeding the pipe, and buffers of half a second (more than a pipe holds) carry exactly the fed
// samples, stamped by their count.
TEST(AlsaSource, CapturesANamedPipeExactlyAndOpensItWithoutAFeed) {
  const fs::path folder = TempFolder("vtl_alsa_pipe");
  const std::string fifo = (folder / "mic.pipe").string(), config = (folder / "asound.conf").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(config) << "pcm.null { type null }\n"
                           "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \""
                        << fifo << "\"\n  format \"raw\"\n  hint { show on description \"Pipe Microphone\" }\n}\n";
  ScopedEnv env("ALSA_CONFIG_PATH", config);
  ComPtr<IBaseFilter> mic = BindByName(CLSID_AudioInputDeviceCategory, L"Pipe Microphone");
  ASSERT_TRUE(mic);
  AM_MEDIA_TYPE want = PcmType(48000, 2, 16);
  ASSERT_EQ(ConfigOf(mic.get())->SetFormat(&want), S_OK);
  ComPtr<IAMBufferNegotiation> neg;
  ASSERT_EQ(PinNamed(mic.get(), L"Capture")->QueryInterface(IID_IAMBufferNegotiation, neg.put_void()), S_OK);
  // Half a second is 48000 * 4 / 2 = 96000 bytes, more than the 65536 bytes a Linux pipe holds by
  // default. One buffer can therefore not be filled from a single full pipe.
  ALLOCATOR_PROPERTIES ap{-1, 48000 * 4 / 2, -1, -1};
  ASSERT_EQ(neg->SuggestAllocatorProperties(&ap), S_OK);
  Rig rig(mic);
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_EQ(rig.control->Run(), S_OK);

  // A second and a half, never a zero sample, fed as fast as the pipe takes it.
  std::vector<int16_t> fed;
  // The first channel runs from 1 to 30000 and the second from -1 to -30000, then both start over,
  // which keeps them inside 16 bits. With no zero in the feed, a single padded sample breaks the
  // comparison. 72000 frames are 288000 bytes, exactly three buffers.
  for (int i = 0; i < 72000; ++i)
    fed.insert(fed.end(), {static_cast<int16_t>(i % 30000 + 1), static_cast<int16_t>(-1 - i % 30000)});
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    // Opening a pipe for writing without blocking fails with ENXIO while nobody has it open for
    // reading. The thread is therefore started only after Run has succeeded. If the open fails,
    // the loop is skipped and the capture does not get its samples.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    const auto* p = reinterpret_cast<const char*>(fed.data());
    // The loop ends when all is written or when the test sets done, so a capture that stops
    // reading cannot hold the thread forever. A write may take less than offered, so the position
    // moves by what was really written.
    for (size_t left = fed.size() * 2; fd >= 0 && left > 0 && !done;) {
      const ssize_t n = ::write(fd, p, std::min<size_t>(left, 4096));
      if (n > 0) {
        p += n, left -= static_cast<size_t>(n);
      } else {
        // The pipe is full: wait until the capture makes room (bounded, to see `done`).
        pollfd room{fd, POLLOUT, 0};
        ::poll(&room, 1, 100);
      }
    }
    if (fd >= 0) ::close(fd);
  });
  const std::vector<uint8_t> bytes = CaptureStereo48k(rig, fed.size() * 2);
  // The flag and the join come before the ASSERT below. A failed ASSERT returns from the test, and
  // destroying a thread that has not been joined ends the whole process. The thread also uses fed
  // and fifo, which have to outlive it.
  done = true;
  feeder.join();
  ASSERT_GE(bytes.size(), fed.size() * 2);
  EXPECT_EQ(std::memcmp(bytes.data(), fed.data(), fed.size() * 2), 0);
  fs::remove_all(folder);
}

TEST(AlsaSource, APcmThatCannotOpenFailsWithTheDeviceName) {
  AlsaTone tone;
  ScopedEnv env("ALSA_CONFIG_PATH", tone.config);
  // The listing skips it; creating it directly answers a failure naming it.
  const auto names = EnumeratedNames(CLSID_AudioInputDeviceCategory);
  EXPECT_EQ(std::count(names.begin(), names.end(), L"Test Tone File"), 1);
  ComPtr<IBaseFilter> f;
  // This uses the PCM's identifier from the configuration, while the first argument is only the
  // name to show. The error text has to carry that name, and it is read right after each failing
  // call because the next failure is expected to replace it.
  const HRESULT hr = CreateAlsaSource(L"Unplugged Mic", "gone", f.put());
  EXPECT_TRUE(FAILED(hr));
  EXPECT_FALSE(f);
  EXPECT_TRUE(Contains(LastDeviceError(), L"Unplugged Mic")) << LastDeviceError();
  EXPECT_TRUE(FAILED(CreateAlsaSource(L"No Such PCM", "no_such_pcm", f.put())));
  EXPECT_TRUE(Contains(LastDeviceError(), L"No Such PCM")) << LastDeviceError();
}

// ---- V4L2 through a fake device -----------------------------------------------------------

// JPEG pictures from libavcodec's MJPEG encoder: the left half of the picture at one luma,
// the right half at another.
std::vector<uint8_t> EncodeJpeg(int w, int h, uint8_t left, uint8_t right) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = w;
  ctx->height = h;
  ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
  ctx->time_base = {1, 30};
  // Asks for a fixed quantiser, here 2, instead of a bit rate. Such light compression keeps the
  // two flat halves close to the luma values put in, which the narrow tolerance of the decoding
  // test depends on.
  ctx->flags |= AV_CODEC_FLAG_QSCALE;
  ctx->global_quality = FF_QP2LAMBDA * 2;
  std::vector<uint8_t> out;
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    AVFrame* frame = av_frame_alloc();
    frame->width = w, frame->height = h, frame->format = ctx->pix_fmt;
    frame->quality = ctx->global_quality;
    av_frame_get_buffer(frame, 0);
    // Rows are reached through linesize and not through the width, because the library may pad
    // each row for alignment.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) frame->data[0][y * frame->linesize[0] + x] = x < w / 2 ? left : right;
    // The two chroma planes have half the width and height of the luma plane. 128 is the neutral
    // value, so the picture is plain grey.
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < h / 2; ++y) std::memset(frame->data[p] + y * frame->linesize[p], 128, w / 2);
    AVPacket* pkt = av_packet_alloc();
    if (avcodec_send_frame(ctx, frame) == 0 && avcodec_receive_packet(ctx, pkt) == 0)
      out.assign(pkt->data, pkt->data + pkt->size);
    av_packet_free(&pkt);
    av_frame_free(&frame);
  }
  avcodec_free_context(&ctx);
  return out;
}

// What a fake node is and does; shared with the test, which reads what the source asked.
struct FakeNode {
  std::string card;
  bool capture = true;
  std::vector<VideoMode> modes;
  std::vector<VideoPacket> frames;  // delivered in turn, then nothing more
  bool lost_after_frames = false;   // after the frames: the device is unplugged
  int start_error = 0;              // Start answers this (e.g. -EBUSY)
  struct Lock {                     // lets the node be assigned as a whole before use
    std::mutex m;
    Lock() = default;
    // A mutex cannot be copied, so a copy gets a fresh one, and assignment leaves the target's own
    // mutex as it was. This only works while no device is using the node.
    Lock(const Lock&) {}
    Lock& operator=(const Lock&) { return *this; }
  } lock;
  // Written by Start under the lock. The tests read this and the fields below without the lock,
  // but only after they have stopped the graph.
  VideoMode started;
  REFERENCE_TIME started_interval = 0;
  int starts = 0, stops = 0;
};

FakeNode Node(std::string card, std::vector<VideoMode> modes) {
  FakeNode n;
  n.card = std::move(card);
  n.modes = std::move(modes);
  return n;
}

// A handle on a node that it does not own: the node holds the script and the counters, the handle
// only its place in the frames. Several handles may be opened on one node in turn, and the
// counters then add up. The lock is there because the source may read frames on a thread other
// than the test's.
class FakeDevice : public VideoDevice {
 public:
  explicit FakeDevice(FakeNode* node) : node_(node) {}
  std::string card() const override { return node_->card; }
  bool can_capture() const override { return node_->capture; }
  std::vector<VideoMode> Modes() override { return node_->modes; }
  int Start(const VideoMode& mode, REFERENCE_TIME interval) override {
    std::lock_guard<std::mutex> l(node_->lock.m);
    // A refused start leaves before anything is recorded, so starts counts only the successful
    // ones.
    if (node_->start_error) return node_->start_error;
    node_->started = mode;
    node_->started_interval = interval;
    ++node_->starts;
    // A restart plays the node's frames from the first one again.
    next_ = 0;
    return 0;
  }
  // Answers at once and does not wait for a frame. The frames go out first, and only when they are
  // used up does the answer become kLost or, for a node that stays plugged in, kAgain on every
  // further call. Frames are copied out, so the script stays whole for another start.
  VideoRead Read(VideoPacket* p) override {
    std::lock_guard<std::mutex> l(node_->lock.m);
    if (next_ < node_->frames.size()) {
      *p = node_->frames[next_++];
      return VideoRead::kFrame;
    }
    return node_->lost_after_frames ? VideoRead::kLost : VideoRead::kAgain;
  }
  void Stop() override {
    std::lock_guard<std::mutex> l(node_->lock.m);
    ++node_->stops;
  }

 private:
  FakeNode* node_;
  size_t next_ = 0;
};

// Takes the place of the process-wide video backend for as long as it lives and puts the former
// one back afterwards. Its devices point into nodes, so it has to be declared before the sources
// that use it and so be destroyed after them.
class FakeBackend : public VideoBackend {
 public:
  FakeBackend() { before_ = SetVideoBackend(this); }
  ~FakeBackend() override { SetVideoBackend(before_); }
  std::unique_ptr<VideoDevice> Open(const std::string& path, int* error) override {
    // Only the last part of the path counts, so "/dev/video0" and "video0" reach the same node and
    // no real device is touched. An unknown name answers a positive ENOENT, unlike Start with its
    // negative codes, and is not recorded in opened.
    auto it = nodes.find(fs::path(path).filename().string());
    if (it == nodes.end()) {
      *error = ENOENT;
      return nullptr;
    }
    opened.push_back(path);
    return std::make_unique<FakeDevice>(&it->second);
  }
  // The reference stays valid when more nodes are added, because a map does not move its elements.
  // Adding the same file name again overwrites that node in place.
  FakeNode& Add(const std::string& file, std::string card, std::vector<VideoMode> modes) {
    return nodes[file] = Node(std::move(card), std::move(modes));
  }
  std::map<std::string, FakeNode> nodes;  // by file name
  std::vector<std::string> opened;

 private:
  VideoBackend* before_;
};

// As in PcmType, the format block is one static buffer that the next call overwrites, so a request
// has to be used at once and not freed. Bit count, compression and image size stay zero, so a
// request is told apart only by subtype, size and frame interval.
AM_MEDIA_TYPE VideoRequest(const GUID& subtype, int w, int h, REFERENCE_TIME interval) {
  static VIDEOINFOHEADER vih;
  vih = VIDEOINFOHEADER{};
  vih.AvgTimePerFrame = interval;
  vih.bmiHeader.biSize = 40;
  vih.bmiHeader.biWidth = w;
  vih.bmiHeader.biHeight = h;
  vih.bmiHeader.biPlanes = 1;
  AM_MEDIA_TYPE mt{};
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = subtype;
  mt.formattype = FORMAT_VideoInfo;
  mt.cbFormat = sizeof(vih);
  mt.pbFormat = reinterpret_cast<BYTE*>(&vih);
  return mt;
}

struct Format {
  GUID subtype;
  int w, h;
  REFERENCE_TIME interval;
};
Format FormatOf(IAMStreamConfig* cfg) {
  AM_MEDIA_TYPE* mt = nullptr;
  EXPECT_EQ(cfg->GetFormat(&mt), S_OK);
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
  // The values are copied out because the format block they come from is released on the next
  // line.
  Format f{mt->subtype, vih->bmiHeader.biWidth, vih->bmiHeader.biHeight, vih->AvgTimePerFrame};
  DeleteMediaType(mt);
  return f;
}

TEST(V4l2Source, ListsCaptureNodesOfTheDeviceFolderWithUniqueNames) {
  FakeBackend backend;
  backend.Add("video0", "USB Camera", {{kV4l2Yuyv, 640, 480, {333333}}});
  backend.Add("video1", "USB Camera", {{kV4l2Yuyv, 640, 480, {333333}}});
  backend.Add("video2", "USB Camera", {}).capture = false;  // its metadata node
  backend.Add("video10", "Other Camera", {{kV4l2Mjpeg, 1280, 720, {333333}}});
  const fs::path folder = TempFolder("vtl_dev");
  for (const char* f : {"video0", "video1", "video2", "video10", "videoX", "video-1", "audio0", "media0"})
    std::ofstream(folder / f) << "";
  // The constructor rescans at once, so the fake nodes and the files in the folder have to be in
  // place by now.
  ScopedEnv env(kVideoDeviceFolderVariable, folder.string());

  const auto names = EnumeratedNames(CLSID_VideoInputDeviceCategory);
  const std::vector<std::wstring> want = {L"USB Camera", L"USB Camera #2", L"Other Camera"};
  ASSERT_GE(names.size(), want.size());
  // Only the last three names are compared, and the ASSERT above makes sure there are that many.
  // The second camera of the same name gets a number, while the node that cannot capture is left
  // out.
  EXPECT_EQ(std::vector<std::wstring>(names.end() - 3, names.end()), want);  // after the built-in devices

  // The scan has opened nodes as well, so the record is cleared here. What follows then shows that
  // creating one source by its name opens that node alone, and only once.
  backend.opened.clear();
  ComPtr<IBaseFilter> second = BindByName(CLSID_VideoInputDeviceCategory, L"USB Camera #2");
  ASSERT_TRUE(second);
  ASSERT_EQ(backend.opened.size(), 1u);
  EXPECT_EQ(backend.opened[0], (folder / "video1").string());
  fs::remove_all(folder);
}

TEST(V4l2Source, OffersTheDeviceModesAndChoosesItsNearestRate) {
  FakeBackend backend;
  backend.Add("video0", "Cam",
              {{kV4l2Mjpeg, 640, 480, {666666, 333333}},  // slowest first on purpose
               {kV4l2Mjpeg, 320, 240, {333333}},
               {kV4l2Yuyv, 320, 240, {333333, 1000000}},
               {Fourcc('N', 'V', '1', '2'), 640, 480, {333333}}});  // not taken
  ComPtr<IBaseFilter> cam;
  ASSERT_EQ(CreateV4l2Source(L"Cam", "/dev/video0", cam.put()), S_OK);
  auto cfg = ConfigOf(cam.get());
  int32_t count = 0, size = 0;
  ASSERT_EQ(cfg->GetNumberOfCapabilities(&count, &size), S_OK);
  EXPECT_EQ(size, static_cast<int32_t>(sizeof(VIDEO_STREAM_CONFIG_CAPS)));
  // The native YUY2 320x240 hides the one MJPEG would give.
  struct Want {
    const GUID* subtype;
    int w, h;
    REFERENCE_TIME min, max;
  } want[] = {{&MEDIASUBTYPE_YUY2, 320, 240, 333333, 1000000},
              {&MEDIASUBTYPE_YV12, 640, 480, 333333, 666666},
              {&MEDIASUBTYPE_YUY2, 640, 480, 333333, 666666},
              {&MEDIASUBTYPE_YV12, 320, 240, 333333, 333333}};
  // The native mode gives one entry and comes first. MJPEG at 640x480 gives two, one for each
  // layout it is decoded to, and MJPEG at 320x240 gives only YV12. The intervals come out as
  // shortest and longest, whatever order the device lists them in.
  ASSERT_EQ(count, static_cast<int32_t>(std::size(want)));
  for (int i = 0; i < count; ++i) {
    AM_MEDIA_TYPE* mt = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    ASSERT_EQ(cfg->GetStreamCaps(i, &mt, reinterpret_cast<BYTE*>(&caps)), S_OK);
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
    EXPECT_EQ(mt->subtype, *want[i].subtype) << i;
    EXPECT_EQ(vih->bmiHeader.biWidth, want[i].w) << i;
    EXPECT_EQ(vih->bmiHeader.biHeight, want[i].h) << i;
    // YV12 takes 12 bits a pixel, so 640x480 needs 460800 bytes. YUY2 takes 16, so 320x240 needs
    // 153600.
    EXPECT_EQ(mt->lSampleSize, static_cast<ULONG>(want[i].w * want[i].h * vih->bmiHeader.biBitCount / 8)) << i;
    EXPECT_EQ(caps.MinFrameInterval, want[i].min) << i;
    EXPECT_EQ(caps.MaxFrameInterval, want[i].max) << i;
    DeleteMediaType(mt);
  }

  struct Case {
    GUID subtype;
    int w, h;
    REFERENCE_TIME asked;
    HRESULT hr;
    REFERENCE_TIME got;
  } cases[] = {
      {MEDIASUBTYPE_YV12, 640, 480, 333667, S_OK, 333333},  // 29.97 asked, the device's 30
      {MEDIASUBTYPE_YV12, 640, 480, 600000, S_OK, 666666},
      {MEDIASUBTYPE_YUY2, 320, 240, 0, S_OK, 333333},  // no rate: the fastest
      {MEDIASUBTYPE_YUY2, 320, 240, 900000, S_OK, 1000000},
      {MEDIASUBTYPE_I420, 640, 480, 333333, VFW_E_INVALIDMEDIATYPE, 0},
      {MEDIASUBTYPE_YV12, 800, 600, 333333, VFW_E_INVALIDMEDIATYPE, 0},
      {MEDIASUBTYPE_RGB24, 320, 240, 333333, VFW_E_INVALIDMEDIATYPE, 0},
  };
  // The asked interval is moved to the nearest one the device has: 600000 lies 66666 from 666666
  // but 266667 from 333333, so the slower rate wins. The refused cases ask for a layout or a size
  // that is not on offer, and their last value is not used.
  for (const Case& c : cases) {
    // Read anew for each case, because every accepted request changes the format that a refused
    // one has to leave alone.
    const Format before = FormatOf(cfg.get());
    AM_MEDIA_TYPE mt = VideoRequest(c.subtype, c.w, c.h, c.asked);
    EXPECT_EQ(cfg->SetFormat(&mt), c.hr) << c.w << "x" << c.h << " " << c.asked;
    const Format now = FormatOf(cfg.get());
    if (c.hr == S_OK) {
      EXPECT_EQ(now.subtype, c.subtype);
      EXPECT_EQ(now.w, c.w);
      EXPECT_EQ(now.h, c.h);
      EXPECT_EQ(now.interval, c.got);
    } else {  // a refused format leaves the current one
      EXPECT_EQ(now.subtype, before.subtype);
      EXPECT_EQ(now.w, before.w);
      EXPECT_EQ(now.interval, before.interval);
    }
  }
}

TEST(V4l2Source, DecodesMjpegToTheChosenLayoutAndDropsDamagedFrames) {
  const int w = 320, h = 240;
  const std::vector<uint8_t> jpeg = EncodeJpeg(w, h, 40, 200);
  ASSERT_FALSE(jpeg.empty());
  // Full-range JPEG luma seen in the video range.
  const auto video_range = [](int y) { return 16 + y * 219 / 255; };
  for (const GUID* subtype : {&MEDIASUBTYPE_YV12, &MEDIASUBTYPE_YUY2}) {
    FakeBackend backend;
    FakeNode& node = backend.Add("video0", "Cam", {{kV4l2Mjpeg, w, h, {333333}}});
    std::vector<uint8_t> damaged(jpeg.begin(), jpeg.begin() + 200);
    // An intact picture comes first and last, with a cut-off one and three stray bytes in between.
    // The second good picture can only arrive if decoding went on after the damage. The times are
    // in microseconds, one frame interval apart.
    node.frames = {{jpeg, 0}, {damaged, 33333}, {{1, 2, 3}, 66666}, {jpeg, 99999}};
    ComPtr<IBaseFilter> cam;
    ASSERT_EQ(CreateV4l2Source(L"Cam", "video0", cam.put()), S_OK);
    AM_MEDIA_TYPE mt = VideoRequest(*subtype, w, h, 333333);
    ASSERT_EQ(ConfigOf(cam.get())->SetFormat(&mt), S_OK);
    Rig rig(cam);
    ASSERT_EQ(rig.Connect(), S_OK);
    // Capturing has to begin before Run and end after Stop, so that it covers the whole time in
    // which pictures are decoded.
    testing::internal::CaptureStderr();
    ASSERT_EQ(rig.control->Run(), S_OK);
    ASSERT_TRUE(rig.WaitFor([](const std::vector<Received>& r) { return r.size() >= 2; }));
    rig.control->Stop();
    // The damaged pictures are counted as lost frames; libavcodec's own complaints about them
    // would only clutter the console's output.
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("[mjpeg @"), std::string::npos);
    const auto got = rig.sink->Take();
    ASSERT_EQ(got.size(), 2u);  // the two damaged pictures are not passed on
    EXPECT_EQ(node.started.fourcc, kV4l2Mjpeg);
    for (const Received& r : got) {
      ASSERT_EQ(r.data.size(), static_cast<size_t>(w * h * (*subtype == MEDIASUBTYPE_YV12 ? 3 : 4) / 2));
      // The middle row, counted in pixels: 120 * 320 = 38400. YUY2 has two bytes a pixel with luma
      // on the even ones, so offsets into it are doubled. The columns checked, 80 and 240, are the
      // centres of the two halves, far from the edge between them, where compression blurs the
      // values.
      const size_t row = static_cast<size_t>(h / 2) * w;
      auto luma = [&](int x) { return *subtype == MEDIASUBTYPE_YV12 ? r.data[row + x] : r.data[row * 2 + x * 2]; };
      EXPECT_NEAR(luma(w / 4), video_range(40), 4);
      EXPECT_NEAR(luma(3 * w / 4), video_range(200), 4);
      // In YV12 the chroma planes follow the w * h bytes of luma, and in YUY2 chroma sits on the
      // odd bytes.
      const uint8_t chroma = *subtype == MEDIASUBTYPE_YV12 ? r.data[w * h + 10] : r.data[row * 2 + 1];
      EXPECT_NEAR(chroma, 128, 3);
    }
  }
}

TEST(V4l2Source, PassesRawLayoutsThroughWithBitmapRowOrder) {
  const int w = 4, h = 2;
  struct Case {
    uint32_t fourcc;
    GUID subtype;
    std::vector<uint8_t> frame;
    std::vector<uint8_t> want;
  } cases[] = {
      {kV4l2Yuyv,
       MEDIASUBTYPE_YUY2,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      // BGR top-down becomes bottom-up; rows of 12 bytes need no padding.
      {kV4l2Bgr24,
       MEDIASUBTYPE_RGB24,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32},
       {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      // RGB order is turned to the bitmap's BGR as well.
      {kV4l2Rgb24,
       MEDIASUBTYPE_RGB24,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32},
       {23, 22, 21, 26, 25, 24, 29, 28, 27, 32, 31, 30, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}},
  };
  for (const Case& c : cases) {
    FakeBackend backend;
    FakeNode& node = backend.Add("video0", "Raw", {{c.fourcc, w, h, {400000}}});
    // A full frame here is 16 or 24 bytes, so the two bytes of the first packet cannot be a
    // picture. If it were passed on, the sink would get more than the one buffer expected below.
    node.frames = {{{1, 2}, 0}, {c.frame, 40000}};  // a short frame first: dropped
    ComPtr<IBaseFilter> cam;
    ASSERT_EQ(CreateV4l2Source(L"Raw", "video0", cam.put()), S_OK);
    // No format was set, so this is the source's default, taken from the only mode the node has.
    EXPECT_EQ(FormatOf(ConfigOf(cam.get()).get()).subtype, c.subtype);
    Rig rig(cam);
    ASSERT_EQ(rig.Connect(), S_OK);
    ASSERT_EQ(rig.control->Run(), S_OK);
    ASSERT_TRUE(rig.WaitFor([](const std::vector<Received>& r) { return !r.empty(); }));
    rig.control->Stop();
    const auto got = rig.sink->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, c.want);
    EXPECT_EQ(node.started_interval, 400000);
  }
}

TEST(V4l2Source, StampsFramesWithTheDeviceClockInStreamTimeAndReportsLoss) {
  FakeBackend backend;
  FakeNode& node = backend.Add("video0", "Cam", {{kV4l2Yuyv, 64, 48, {666666}}});
  const int64_t pts[] = {5000000, 5066667, 5133333, 5233333};  // one frame missing before the last
  // Each frame is filled to its full 64 * 48 * 2 = 6144 bytes, because shorter ones are dropped.
  for (int64_t p : pts) node.frames.push_back({std::vector<uint8_t>(64 * 48 * 2, 0x80), p});
  node.lost_after_frames = true;
  ComPtr<IBaseFilter> cam;
  ASSERT_EQ(CreateV4l2Source(L"Cam", "video0", cam.put()), S_OK);
  Rig rig(cam);
  ASSERT_EQ(rig.Connect(), S_OK);
  ASSERT_EQ(rig.control->Run(), S_OK);
  // The wait is for the event and not for a number of frames: the fake reports the loss only after
  // its last frame, so the count below can be exact.
  ASSERT_TRUE(rig.WaitEvent(EC_DEVICE_LOST));
  EXPECT_TRUE(Contains(LastDeviceError(), L"Cam")) << LastDeviceError();
  rig.control->Stop();
  const auto got = rig.sink->Take();
  ASSERT_EQ(got.size(), std::size(pts));  // nothing after the loss
  EXPECT_GE(got[0].start, 0);
  // The device clock starts at 5 s, which would be 50000000 units if it were passed on as it is.
  // The limit of 2 s therefore proves that the stamps were moved to stream time.
  EXPECT_LT(got[0].start, 20000000);  // placed at the stream time of its arrival
  for (size_t i = 0; i < got.size(); ++i) {
    // Device times are in microseconds and stream times in units of 100 ns, hence the factor 10.
    // The last frame has to start 233333 * 10 = 2333330 after the first, so the longer gap before
    // it stays in the stamps and is not evened out.
    EXPECT_EQ(got[i].start - got[0].start, (pts[i] - pts[0]) * 10) << i;
    EXPECT_EQ(got[i].stop - got[i].start, 666666) << i;
    EXPECT_TRUE(got[i].sync);
    EXPECT_EQ(got[i].discontinuity, i == 0);
  }
  EXPECT_EQ(node.starts, 1);
  // The loss and the later Stop of the graph together may stop the device only once.
  EXPECT_EQ(node.stops, 1);
}

TEST(V4l2Source, BusyGoneAndForeignNodesFailWithTheDeviceName) {
  {
    // The inner block ends the fake backend's life, which puts the real one back for the second
    // half of the test.
    FakeBackend backend;
    FakeNode& node = backend.Add("video0", "Busy Cam", {{kV4l2Yuyv, 64, 48, {333333}}});
    node.start_error = -EBUSY;
    ComPtr<IBaseFilter> cam;
    // Creating the source and connecting it succeed even on a busy node, because the device is
    // started only by Run. That is why the failure is expected there.
    ASSERT_EQ(CreateV4l2Source(L"Busy Cam", "video0", cam.put()), S_OK);
    Rig rig(cam);
    ASSERT_EQ(rig.Connect(), S_OK);
    EXPECT_EQ(rig.control->Run(), HRESULT_FROM_WIN32(170));  // ERROR_BUSY
    EXPECT_TRUE(Contains(LastDeviceError(), L"Busy Cam")) << LastDeviceError();
    ComPtr<IBaseFilter> none;
    // The node's only layout is one the source does not take, so no mode is left to offer and
    // creation itself fails.
    backend.Add("video1", "No Formats", {{Fourcc('N', 'V', '1', '2'), 64, 48, {333333}}});
    EXPECT_EQ(CreateV4l2Source(L"No Formats", "video1", none.put()), VFW_E_NO_CAPTURE_HARDWARE);
    EXPECT_TRUE(Contains(LastDeviceError(), L"No Formats")) << LastDeviceError();
  }
  // The real V4L2 layer on a node that is not there, and on a file that is no V4L2 device.
  struct Case {
    const wchar_t* name;
    std::string path;
  } cases[] = {{L"Unplugged Cam", "/nonexistent/video7"}, {L"Not A Cam", "/dev/null"}};
  for (const Case& c : cases) {
    ComPtr<IBaseFilter> f;
    // One path cannot be opened at all, while the other opens but does not answer as a video
    // device. Both have to end in the same code, with no filter handed out and the name in the
    // error text.
    EXPECT_EQ(CreateV4l2Source(c.name, c.path, f.put()), VFW_E_NO_CAPTURE_HARDWARE) << c.path;
    EXPECT_FALSE(f);
    EXPECT_TRUE(Contains(LastDeviceError(), c.name)) << LastDeviceError();
  }
}

}  // namespace
