// Time per frame of libx264 on its own against the whole H.264 filter path (input pin, engine
// layer, NAL handler, output sample, preview sample), in one process on the same frames, on
// one core. The filter's engine runs libx264 with the same settings, so both produce the same
// stream, which the benchmark checks. Prints time per frame, the ratio, page faults per frame
// and peak memory for each clip; never asserts times.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "rig.h"
#include "x264_reference.h"
#include "vtl_bench/clips.h"
#include "vtl_bench/measure.h"

namespace {

using vtl::bench::Clip;
using vtl::bench::Clock;

constexpr int kW = 1280, kH = 720, kClipFrames = 60, kFrames = 300, kRounds = 4;
constexpr REFERENCE_TIME kFrameTime = 333667;  // 29.97 frames a second
constexpr int32_t kKbps = 2000;

// 64-bit FNV-1a over the NAL unit bodies of a stream.
struct StreamHash {
  uint64_t h = 1469598103934665603ull;
  long units = 0;
  void add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    ++units;
  }
};

// What one path cost over a clip.
struct Cost {
  double seconds = 1e30;      // wall time
  double cpu_seconds = 1e30;  // processor time of all the process's threads
  double faults_per_frame = 0;
  double peak_above_mib = 0;  // peak resident memory above what was resident before
  StreamHash stream;
};

// The least time of the rounds (what the machine's other users disturbed least), the most memory.
void keep_best(const Cost& c, Cost* best) {
  const double peak = std::max(best->peak_above_mib, c.peak_above_mib);
  const double cpu = std::min(best->cpu_seconds, c.cpu_seconds);
  if (c.seconds < best->seconds) *best = c;
  best->peak_above_mib = peak;
  best->cpu_seconds = cpu;
}

template <class Fn>
Cost measure(Fn run) {
  const double before = vtl::bench::resident_mib();
  vtl::bench::reset_peak_memory();
  const long faults = vtl::bench::minor_page_faults();
  Cost c;
  const double cpu = vtl::bench::process_cpu_seconds();
  auto t = Clock::now();
  c.stream = run();
  c.seconds = vtl::bench::seconds_since(t);
  c.cpu_seconds = vtl::bench::process_cpu_seconds() - cpu;
  c.faults_per_frame = static_cast<double>(vtl::bench::minor_page_faults() - faults) / kFrames;
  c.peak_above_mib = vtl::bench::peak_mib() - before;
  return c;
}

// libx264 on its own with the settings the filter's engine derives, from opening to closing.
StreamHash bare_x264(const Clip& clip) {
  StreamHash hash;
  ReferenceX264 enc(clip.width, clip.height, kKbps);
  for (int i = 0; i < kFrames && enc.ok(); ++i)
    enc.encode(clip.frame(static_cast<size_t>(i)).data(), i, [&](const uint8_t* p, size_t n) { hash.add(p, n); });
  return hash;
}

// A frame of the clip as an input sample, read in place: what a capture source hands over.
class FrameSample : public IMediaSample {
 public:
  FrameSample(const std::vector<uint8_t>& f, REFERENCE_TIME start)
      : data_(const_cast<uint8_t*>(f.data())), size_(static_cast<LONG>(f.size())), start_(start) {}
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetPointer(BYTE** b) override {
    *b = data_;
    return S_OK;
  }
  LONG GetSize() override { return size_; }
  HRESULT GetTime(REFERENCE_TIME* s, REFERENCE_TIME* e) override {
    *s = start_;
    *e = start_ + kFrameTime;
    return S_OK;
  }
  HRESULT SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
  HRESULT IsSyncPoint() override { return S_OK; }
  HRESULT SetSyncPoint(BOOL) override { return E_NOTIMPL; }
  HRESULT IsPreroll() override { return S_FALSE; }
  HRESULT SetPreroll(BOOL) override { return E_NOTIMPL; }
  LONG GetActualDataLength() override { return size_; }
  HRESULT SetActualDataLength(LONG) override { return E_NOTIMPL; }
  HRESULT GetMediaType(AM_MEDIA_TYPE** mt) override {
    *mt = nullptr;
    return S_FALSE;
  }
  HRESULT SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT IsDiscontinuity() override { return S_FALSE; }
  HRESULT SetDiscontinuity(BOOL) override { return E_NOTIMPL; }
  HRESULT GetMediaTime(LONGLONG*, LONGLONG*) override { return VFW_E_MEDIA_TIME_NOT_SET; }
  HRESULT SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }

 private:
  BYTE* data_;
  LONG size_;
  REFERENCE_TIME start_;
};

// The multiplexer's place: hashes each NAL unit (behind the sample's eight-byte prefix).
class StreamSink : public fktest::TestSink {
 public:
  StreamHash hash;
  HRESULT Receive(IMediaSample* s) override {
    BYTE* p = nullptr;
    if (SUCCEEDED(s->GetPointer(&p)) && p && s->GetActualDataLength() > 8)
      hash.add(p + 8, static_cast<size_t>(s->GetActualDataLength() - 8));
    return S_OK;
  }
};

// A null renderer's place: takes the preview pictures and drops them.
class NullSink : public fktest::TestSink {
 public:
  std::atomic<long> pictures{0};
  HRESULT Receive(IMediaSample*) override {
    ++pictures;
    return S_OK;
  }
};

StreamHash through_filter(const Clip& clip, long* previews) {
  LONG modules = 0;
  fktest::TestSource src;
  StreamSink out;
  NullSink preview;
  // Made with one reference; let go before the sinks above.
  auto* f = new vtl::h264::FilterZktEncH264(&modules, nullptr, nullptr);
  const ComPtr<IUnknown> made(f->nondelegating(), false);
  src.connect(&f->in_pin(), MediaType(MEDIASUBTYPE_I420, clip.width, clip.height, kFrameTime),
              static_cast<LONG>(clip.frame_bytes()));
  f->out_pin().Connect(&out, nullptr);
  f->preview_pin().Connect(&preview, nullptr);
  f->compressor()->set_TargetBitRate(kKbps);
  f->Run(0);
  for (int i = 0; i < kFrames; ++i) {
    FrameSample s(clip.frame(static_cast<size_t>(i)), i * kFrameTime);
    src.mem->Receive(&s);
  }
  f->in_pin().EndOfStream();  // the engine's last unit
  f->Stop();
  f->out_pin().Disconnect();
  f->preview_pin().Disconnect();
  *previews = preview.pictures;
  out.Disconnect();
  preview.Disconnect();
  src.alloc->Decommit();
  f->in_pin().Disconnect();
  src.Disconnect();
  return out.hash;
}

}  // namespace

int main() {
  const int core = vtl::bench::pin_to_one_core();
  std::printf("H.264: the filter path against bare libx264, %dx%d, %d frames a clip, %d kbit/s, core %d\n", kW, kH,
              kFrames, kKbps, core);
  for (const Clip& clip :
       {vtl::bench::panning_clip(kW, kH, kClipFrames), vtl::bench::noisy_pattern_clip(kW, kH, kClipFrames)}) {
    bare_x264(clip);  // warm-up
    Cost bare, filter;
    long previews = 0;
    for (int r = 0; r < kRounds; ++r) {
      keep_best(measure([&] { return bare_x264(clip); }), &bare);
      keep_best(measure([&] { return through_filter(clip, &previews); }), &filter);
    }
    const double x = bare.seconds / kFrames * 1e3, f = filter.seconds / kFrames * 1e3;
    const double xc = bare.cpu_seconds / kFrames * 1e3, fc = filter.cpu_seconds / kFrames * 1e3;
    std::printf("%s (clip %.0f MiB resident), best of %d rounds:\n", clip.name.c_str(), clip.bytes() / 1048576.0,
                kRounds);
    std::printf("  libx264 alone       %7.3f ms/frame wall %7.3f cpu  %6.1f page faults/frame  peak +%.1f MiB\n", x, xc,
                bare.faults_per_frame, bare.peak_above_mib);
    std::printf(
        "  through the filter  %7.3f ms/frame wall %7.3f cpu  %6.1f page faults/frame  peak +%.1f MiB  (%ld "
        "previews)\n",
        f, fc, filter.faults_per_frame, filter.peak_above_mib, previews);
    std::printf("  filter overhead: wall %.3f ms/frame = %.1f %%, cpu %.3f ms/frame = %.1f %% (target <= 10 %%)\n",
                f - x, (f - x) / x * 100, fc - xc, (fc - xc) / xc * 100);
    std::printf("  ratio libx264/filter: wall %.3f, cpu %.3f\n", x / f, xc / fc);
    std::printf("  streams %s (%ld and %ld units)\n",
                bare.stream.h == filter.stream.h && bare.stream.units == filter.stream.units ? "identical" : "DIFFER",
                bare.stream.units, filter.stream.units);
  }
  std::printf("process peak resident memory %.1f MiB\n", vtl::bench::peak_mib());
  return 0;
}
