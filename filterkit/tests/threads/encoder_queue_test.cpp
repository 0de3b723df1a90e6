// The encoders' input queue on a minimal encoder: frames are encoded in order on the queue's
// thread while the delivering thread goes on; a frame that finds the queue full is lost, counted,
// and goes downstream as an empty sample in its place; the end of the stream waits for the
// queue; without a depth the delivering thread encodes, as before. An audio encoder's queue
// encodes silence of a lost block's length before reporting it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/builtin.h"
#include "dshow_testing/recording_sink.h"
#include "dshow_testing/test_graph.h"
#include "filterkit/allocator.h"
#include "filterkit/encoder_filter.h"
#include "minimal_encoder.h"
#include "filterkit_testing/test_pins.h"

using namespace vtl::filterkit;
using fktest::TestSink;
using fktest::TestSource;

namespace {

// A closed gate holds the encoder in its frame (a slow encoder) until the test opens it.
class Gate {
 public:
  void close() {
    std::lock_guard<std::mutex> l(m_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard<std::mutex> l(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
};

// "Encodes" a frame into one byte: its first.
class CopyInput : public EncoderInputPin {
 public:
  CopyInput(EncoderFilter* f, bool forward_under_mutex) : EncoderInputPin(f, forward_under_mutex) {}
  HRESULT encode(IMediaSample* in) override;
  Gate gate;
  HRESULT result = S_OK;
  std::mutex m;
  std::vector<std::thread::id> threads;  // of each encoded frame
};

using CopyEncoder = fktest::MinimalEncoder<CopyInput>;

HRESULT CopyInput::encode(IMediaSample* in) {
  gate.pass();
  {
    std::lock_guard<std::mutex> l(m);
    threads.push_back(std::this_thread::get_id());
  }
  if (FAILED(result)) return result;
  IMemAllocator* a = encoder_->out_pin().allocator_in_use();
  IMemInputPin* down = encoder_->out_pin().downstream();
  ComPtr<IMediaSample> out;
  if (!a || !down || FAILED(a->GetBuffer(out.put(), nullptr, nullptr, 0))) return E_FAIL;
  BYTE *from = nullptr, *to = nullptr;
  in->GetPointer(&from);
  out->GetPointer(&to);
  to[0] = from[0];
  out->SetActualDataLength(1);
  REFERENCE_TIME t0 = 0, t1 = 0;
  in->GetTime(&t0, &t1);
  out->SetTime(&t0, &t1);
  out->SetSyncPoint(TRUE);
  return down->Receive(out.get());
}

constexpr REFERENCE_TIME kFrame = 400000;

// The encoder between a source and a sink of its coded output; released last.
struct Rig {
  struct Owner {
    CopyEncoder* f;
    ~Owner() { EXPECT_EQ(f->nondelegating()->Release(), 0u); }
  } owner{new CopyEncoder};
  CopyEncoder* f = owner.f;
  TestSource src;
  TestSink coded;
  ComPtr<IEncoderQueue> queue;
  explicit Rig(LONG depth) {
    MediaType t(MEDIASUBTYPE_YV12, 32, 16, kFrame);
    EXPECT_EQ(src.connect(&f->in_pin(), t, video_sample_size(&t)), S_OK);
    EXPECT_EQ(f->out_pin().Connect(&coded, nullptr), S_OK);
    EXPECT_EQ(f->QueryInterface(IID_IEncoderQueue, reinterpret_cast<void**>(queue.put())), S_OK);
    EXPECT_EQ(queue->set_queue_depth(depth), S_OK);
    EXPECT_EQ(f->Run(0), S_OK);
  }
  ~Rig() {
    f->in_.gate.open();
    queue = nullptr;
    f->Stop();
    coded.Disconnect();
    f->out_pin().Disconnect();
    f->in_pin().Disconnect();
  }
  HRESULT deliver(int i) {
    return src.deliver(std::vector<uint8_t>(32 * 16 * 3 / 2, static_cast<uint8_t>(i)), i * kFrame, (i + 1) * kFrame);
  }
};

TEST(EncoderQueue, AFullQueueLosesTheNewestFramesAndSendsThemOnEmptyInOrder) {
  Rig r(2);
  r.f->in_.gate.close();
  // The encoder holds the first frame; two wait; the next three find no room.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(r.deliver(i), S_OK) << i;
  LONG queued = -1, lost = -1;
  ASSERT_EQ(r.queue->get_queue_state(&queued, &lost), S_OK);
  EXPECT_EQ(lost, 3);
  r.f->in_.gate.open();
  ASSERT_EQ(r.f->in_pin().EndOfStream(), S_OK);  // returns once the queue is empty
  ASSERT_EQ(r.coded.samples.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const auto& s = r.coded.samples[i];
    EXPECT_EQ(s.start, i * kFrame);
    EXPECT_EQ(s.stop, (i + 1) * kFrame);
    EXPECT_EQ(s.data.size(), i < 3 ? 1u : 0u);
    if (i < 3) {
      EXPECT_EQ(s.data[0], i);
    }
  }
  ASSERT_EQ(r.queue->get_queue_state(&queued, &lost), S_OK);
  EXPECT_EQ(queued, 0);
  // The settings hold while the encoder runs.
  EXPECT_EQ(r.queue->set_queue_depth(4), VFW_E_NOT_STOPPED);
  EXPECT_EQ(r.queue->set_queue_depth(-1), E_INVALIDARG);
}

TEST(EncoderQueue, TheQueueEncodesOnItsOwnThreadAndADepthOfNoneOnTheDeliveringOne) {
  for (LONG depth : {0, 3}) {
    SCOPED_TRACE(depth);
    Rig r(depth);
    // As many as the queue holds with one being encoded: none is lost, however slow the encoder.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(r.deliver(i), S_OK);
    ASSERT_EQ(r.f->in_pin().EndOfStream(), S_OK);
    ASSERT_EQ(r.coded.samples.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.coded.samples[i].start, i * kFrame);
    std::lock_guard<std::mutex> l(r.f->in_.m);
    ASSERT_EQ(r.f->in_.threads.size(), 4u);
    for (const std::thread::id& t : r.f->in_.threads) EXPECT_EQ(t == std::this_thread::get_id(), depth == 0);
  }
}

TEST(EncoderQueue, FramesTheSourceSkippedAreCountedLostInTheirPlace) {
  Rig r(4);
  // Frames 2 and 3 never came (a camera late for them); 5 came a little late, which is no gap.
  for (REFERENCE_TIME start : {0 * kFrame, 1 * kFrame, 4 * kFrame, 5 * kFrame + kFrame / 3})
    ASSERT_EQ(r.src.deliver(std::vector<uint8_t>(32 * 16 * 3 / 2, 7), start, start + kFrame), S_OK);
  ASSERT_EQ(r.f->in_pin().EndOfStream(), S_OK);
  LONG queued = -1, lost = -1;
  ASSERT_EQ(r.queue->get_queue_state(&queued, &lost), S_OK);
  EXPECT_EQ(lost, 2);
  ASSERT_EQ(r.coded.samples.size(), 6u);
  const REFERENCE_TIME starts[] = {0, kFrame, 2 * kFrame, 3 * kFrame, 4 * kFrame, 5 * kFrame + kFrame / 3};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(r.coded.samples[i].start, starts[i]) << i;
    EXPECT_EQ(r.coded.samples[i].data.size(), i == 2 || i == 3 ? 0u : 1u) << i;
  }
}

TEST(EncoderQueue, AnEncoderFailureReachesTheDeliveringThread) {
  Rig r(2);
  r.f->in_.result = E_FAIL;
  ASSERT_EQ(r.deliver(0), S_OK);
  // Once the failure is known, the next frames are refused with it (the source stops).
  r.f->input_queue().drain();
  EXPECT_EQ(r.deliver(1), E_FAIL);
}

TEST(EncoderQueue, StoppingWithFramesQueuedEndsTheThread) {
  Rig r(4);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(r.deliver(i), S_OK);
  ASSERT_EQ(r.f->Stop(), S_OK);
  EXPECT_FALSE(r.f->input_queue().running());
  // Stopped, the encoder is called on the delivering thread again (and refuses nothing here).
  EXPECT_EQ(r.f->Run(0), S_OK);
  EXPECT_TRUE(r.f->input_queue().running());
}

// A queue of its own whose encoder records each frame (its start and bytes) once the gate
// lets it, and whose lost hook records an empty one.
struct RecordingQueue {
  struct Seen {
    REFERENCE_TIME start;
    std::vector<BYTE> data;  // empty: the lost hook
  };
  FrameQueue q;
  std::mutex m;
  std::vector<Seen> seen;
  Gate gate;
  HRESULT start(LONG depth, bool silence, IMemAllocator* upstream = nullptr) {
    q.set_depth(depth);
    q.set_silence_for_lost(silence);
    return q.start(
        64, 0,
        [this](IMediaSample* s) {
          gate.pass();
          BYTE* p = nullptr;
          s->GetPointer(&p);
          REFERENCE_TIME t0 = 0, t1 = 0;
          s->GetTime(&t0, &t1);
          std::lock_guard<std::mutex> l(m);
          seen.push_back({t0, std::vector<BYTE>(p, p + s->GetActualDataLength())});
          return S_OK;
        },
        [this](REFERENCE_TIME t0, REFERENCE_TIME) {
          std::lock_guard<std::mutex> l(m);
          seen.push_back({t0, {}});
        },
        upstream);
  }
};

// A source's committed allocator of 64-byte buffers.
ComPtr<IMemAllocator> SourceBuffers(LONG count) {
  ComPtr<IMemAllocator> pool(new vtl::dshow::PoolAllocator<KelvoZktSDK::KitSamples>(), false);
  ALLOCATOR_PROPERTIES want{count, 64, 1, 0}, got{};
  EXPECT_EQ(pool->SetProperties(&want, &got), S_OK);
  EXPECT_EQ(pool->Commit(), S_OK);
  return pool;
}

// Block i of a source: 40 bytes of i + 1 from its allocator, pushed into the queue.
HRESULT PushBlock(FrameQueue& q, IMemAllocator* source, int i, DWORD flags) {
  ComPtr<IMediaSample> s;
  if (HRESULT hr = source->GetBuffer(s.put(), nullptr, nullptr, flags); FAILED(hr)) return hr;
  BYTE* p = nullptr;
  s->GetPointer(&p);
  std::fill(p, p + 40, static_cast<BYTE>(i + 1));
  s->SetActualDataLength(40);
  REFERENCE_TIME t0 = i * kFrame, t1 = (i + 1) * kFrame;
  s->SetTime(&t0, &t1);
  return q.push(s.get());
}

TEST(EncoderQueue, AnAudioQueueEncodesSilenceInPlaceOfALostBlock) {
  RecordingQueue r;
  ASSERT_EQ(r.start(1, true), S_OK);
  ComPtr<IMemAllocator> pool = SourceBuffers(4);
  r.gate.close();
  // The coder holds block 0, block 1 waits, block 2 finds no room: 40 bytes of silence.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(PushBlock(r.q, pool.get(), i, 0), S_OK);
  EXPECT_EQ(r.q.lost(), 1);
  r.gate.open();
  r.q.drain();
  r.q.stop();
  pool->Decommit();
  const auto& seen = r.seen;
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(seen[i].data, std::vector<BYTE>(40, static_cast<BYTE>(i + 1))) << i;
  EXPECT_EQ(seen[2].start, 2 * kFrame);
  EXPECT_EQ(seen[2].data, std::vector<BYTE>(40, 0));  // the silence, coded in the block's place
  EXPECT_EQ(seen[3].start, 2 * kFrame);
  EXPECT_TRUE(seen[3].data.empty());  // then reported lost
}

// The frames a source fills from an allocator of five buffers reach the encoder as they were
// delivered, whether the queue keeps the source's sample or copies it; the source always finds
// a free buffer without waiting, and reuses at once what the queue gave back; the queue loses
// what finds its room full, as with copies; every buffer is back once the frames are encoded.
TEST(EncoderQueue, KeptUpstreamSamplesLeaveTheSourceItsBuffersAndTheRoomAsItWas) {
  for (LONG depth : {4, 2}) {
    SCOPED_TRACE(depth);
    constexpr int kBuffers = 5, kFrames = 5;
    ComPtr<IMemAllocator> source = SourceBuffers(kBuffers);
    RecordingQueue r;
    ASSERT_EQ(r.start(depth, false, source.get()), S_OK);
    r.gate.close();
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_EQ(PushBlock(r.q, source.get(), i, AM_GBF_NOWAIT), S_OK) << i;
      // The source overwrites every buffer it has back.
      std::vector<ComPtr<IMediaSample>> free;
      for (ComPtr<IMediaSample> f; SUCCEEDED(source->GetBuffer(f.put(), nullptr, nullptr, AM_GBF_NOWAIT));) {
        BYTE* p = nullptr;
        f->GetPointer(&p);
        std::fill(p, p + 64, BYTE{0xEE});
        free.push_back(std::move(f));
      }
      EXPECT_GE(free.size(), 2u) << i;
    }
    const int kept = std::min<int>(kFrames, depth + 1);
    EXPECT_EQ(r.q.lost(), kFrames - kept);
    r.gate.open();
    r.q.drain();
    ASSERT_EQ(r.seen.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i)
      EXPECT_EQ(r.seen[i].data, i < kept ? std::vector<BYTE>(40, static_cast<BYTE>(i + 1)) : std::vector<BYTE>()) << i;
    std::vector<ComPtr<IMediaSample>> all(kBuffers);
    for (auto& s : all) EXPECT_EQ(source->GetBuffer(s.put(), nullptr, nullptr, AM_GBF_NOWAIT), S_OK);
    all.clear();
    r.q.stop();
    source->Decommit();
  }
}

// "Encodes" nothing, but every tenth frame takes six frame periods (a key frame of a large
// picture on a busy machine), and notes each frame's start.
class SpikyInput : public EncoderInputPin {
 public:
  SpikyInput(EncoderFilter* f, bool forward_under_mutex) : EncoderInputPin(f, forward_under_mutex) {}
  HRESULT encode(IMediaSample* in) override {
    REFERENCE_TIME t0 = 0, t1 = 0;
    in->GetTime(&t0, &t1);
    size_t n;
    {
      std::lock_guard<std::mutex> l(m);
      starts.push_back(t0);
      n = starts.size();
    }
    if (n % 10 == 5) std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return S_OK;
  }
  std::mutex m;
  std::vector<REFERENCE_TIME> starts;
};

// Why the encoders take their frames through a queue of their own: the camera's driver keeps
// four frames for a thread that comes late, so an encoder that codes on the capture thread and
// now and then takes longer than that makes the camera lose frames for good. With the queue
// the capture thread goes on and the same encoder loses nothing.
TEST(EncoderQueue, EncodingOnTheCaptureThreadLosesFramesThatTheQueueKeeps) {
  struct Run {
    size_t holes;
    LONG lost;
  };
  auto run = [](LONG depth) {
    Run r{0, 0};
    vtl::dshow_testing::FaultFile faults("Test Pattern Camera: eos_after_frames=40\n");  // 4 s at 10 fps
    ComPtr<IBaseFilter> camera;
    EXPECT_EQ(vtl::devices::CreateTestPatternCamera(vtl::devices::kCameraName, camera.put()), S_OK);
    fktest::MinimalEncoder<SpikyInput>* f = new fktest::MinimalEncoder<SpikyInput>;
    ComPtr<IBaseFilter> enc{f, false};
    auto* coded = new vtl::dshow_testing::RecordingSink;
    ComPtr<IBaseFilter> coded_ref{coded, false};
    vtl::dshow_testing::TestGraph g;
    EXPECT_TRUE(g.Add(camera.get(), L"Camera"));
    EXPECT_TRUE(g.Add(f, L"Encoder"));
    EXPECT_TRUE(g.Add(coded, L"Coded"));
    ComPtr<IPin> capture = vtl::dshow_testing::PinNamed(camera.get(), L"Capture");
    ComPtr<IAMStreamConfig> cfg;
    EXPECT_EQ(capture.As(IID_IAMStreamConfig, &cfg), S_OK);
    MediaType t(MEDIASUBTYPE_YV12, 160, 120, 1000000);
    EXPECT_EQ(cfg->SetFormat(&t), S_OK);
    EXPECT_TRUE(g.Connect(capture.get(), &f->in_pin()));
    EXPECT_TRUE(g.Connect(&f->out_pin(), &coded->in_));
    ComPtr<IEncoderQueue> queue;
    EXPECT_EQ(f->QueryInterface(IID_IEncoderQueue, queue.put_void()), S_OK);
    EXPECT_EQ(queue->set_queue_depth(depth), S_OK);
    EXPECT_TRUE(g.Run());
    EXPECT_TRUE(coded->WaitForEnd());
    LONG queued = 0;
    queue->get_queue_state(&queued, &r.lost);
    g.Stop();
    std::lock_guard<std::mutex> l(f->in_.m);
    const std::vector<REFERENCE_TIME>& s = f->in_.starts;
    for (size_t i = 1; i < s.size(); ++i) r.holes += s[i] - s[i - 1] > 1500000 ? 1 : 0;
    std::printf("queue depth %d: %zu holes in %zu frames, %d lost by the queue\n", static_cast<int>(depth), r.holes,
                s.size(), static_cast<int>(r.lost));
    return r;
  };
  const Run on_capture_thread = run(0), queued = run(8);
  EXPECT_GE(on_capture_thread.holes, 1u) << "the slow frames lost no captured frame";
  EXPECT_EQ(queued.holes, 0u);
  EXPECT_EQ(queued.lost, 0);
}

}  // namespace
