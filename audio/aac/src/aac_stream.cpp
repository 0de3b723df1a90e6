#include "aac/aac_stream.h"

#include <algorithm>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

#include "libav/loaded.h"
#include "ps_encoder.h"
#include "sbr_encoder.h"

namespace vtl::aac {

using vtl::libav::LibavCodec;
using vtl::libav::Libavcodec;
using vtl::libav::QuietLibav;
namespace {

constexpr int kLcFrame = 1024;

// libavcodec's default (two-loop) quantiser search has a floor: however low the rate it is
// given, on music it spends about min(4.3 kbit/s + 0.375 bit per sample, 17.5 kbit/s) a
// channel (24 kbit/s of AAC-LC stereo at 44.1 kHz came out at 30.9), more where the cutoff is
// set (the HE-AAC core) or the music is denser. Its fast search follows the rate it is given
// at every rate but codes less well; it serves below twice the two-loop floor, where the
// feedback below could be left without room to work.
bool TwoLoopHolds(int bits_per_channel, int sample_rate) {
  const double floor = std::min(4300.0 + 0.375 * sample_rate, 17500.0);
  return bits_per_channel >= 2 * floor;
}

// The session's rate is what the stream must fit, while libavcodec's encoder spends more or
// less than it is given (over by up to 10 % at high rates, under where a frame's size limit
// binds). The bits spent beyond the rate so far steer the rate the core is given, spread
// over the next half second; what goes unspent is kept only up to the decoder's bit
// reservoir, so a loud passage after a quiet one cannot burst beyond it.
class RateFeedback {
 public:
  void Start(int64_t bit_rate, int64_t core_bit_rate, int rate, int channels) {
    bit_rate_ = bit_rate, core_ = core_bit_rate, rate_ = rate;
    credit_ = 6144.0 * channels;
    excess_ = 0;
  }
  // A packet of `bytes` for `samples` input samples went out; returns the core's next rate.
  int64_t Spent(int bytes, int64_t samples) {
    excess_ += bytes * 8.0 - static_cast<double>(bit_rate_) * static_cast<double>(samples) / rate_;
    excess_ = std::max(excess_, -credit_);
    const double next = static_cast<double>(core_) - excess_ / kHorizonSeconds;
    return static_cast<int64_t>(std::clamp(next, core_ * 0.25, core_ * 1.5));
  }
  // Bits spent beyond the rate so far (negative: unspent credit).
  double excess() const { return excess_; }

 private:
  static constexpr double kHorizonSeconds = 0.5;
  int64_t bit_rate_ = 0, core_ = 0;
  int rate_ = 1;
  double credit_ = 0, excess_ = 0;
};

}  // namespace

int AacFrequencyIndex(int rate) {
  static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
  for (int i = 0; i < static_cast<int>(std::size(kRates)); ++i)
    if (kRates[i] == rate) return i;
  return -1;
}

struct AacStream::Impl {
  const LibavCodec* lav = nullptr;
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int rate = 0, channels = 0, bit_rate = 0, core_rate = 0;
  int core_channels = 0;  // one under parametric stereo
  float downmix_gain = 1.0f;
  std::vector<float> mono;
  AacKind kind = AacKind::kLc;
  int64_t fed = 0;  // core samples sent
  std::vector<int16_t> pcm;
  sbr::SbrEncoder sbr;
  bool fixed_grid = false;
  std::vector<sbr::Decimator> decimators;
  std::vector<std::vector<float>> full;
  std::vector<float> half;
  std::vector<uint8_t> spliced;
  RateFeedback feedback;
  double peak_excess = 0;

  ~Impl() { Free(); }
  void Free() {
    av_frame_free(&frame);
    if (!lav) return;
    lav->avcodec_free_context(&codec);
    lav->av_packet_free(&packet);
  }
  int frame_samples() const { return kind == AacKind::kLc ? kLcFrame : sbr::kFrameSamples; }

  bool Open() {
    Free();
    pcm.clear();
    fed = 0;
    QuietLibav();
    lav = Libavcodec();
    if (!lav) return false;
    const AVCodec* c = lav->avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!c) return false;
    codec = lav->avcodec_alloc_context3(c);
    frame = av_frame_alloc();
    packet = lav->av_packet_alloc();
    if (!codec || !frame || !packet) return false;
    core_rate = rate;
    core_channels = kind == AacKind::kHeAacPs ? 1 : channels;
    downmix_gain = 1.0f;
    int core_bits = bit_rate;
    if (kind != AacKind::kLc) {
      if (!sbr.Configure(rate, core_channels, bit_rate, kind == AacKind::kHeAacPs)) return false;
      sbr.set_fixed_grid(fixed_grid);
      core_rate = rate / 2;
      // The core gets what the SBR payload leaves, and codes up to where SBR takes over.
      core_bits = std::max(bit_rate - sbr.reserved_bit_rate(), 6000 * core_channels);
      codec->cutoff = sbr.layout().crossover_hz(rate);
      decimators.assign(static_cast<size_t>(core_channels), sbr::Decimator());
    }
    codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec->sample_rate = core_rate;
    av_channel_layout_default(&codec->ch_layout, core_channels);
    codec->bit_rate = core_bits;
    codec->profile = FF_PROFILE_AAC_LOW;
    codec->time_base = AVRational{1, core_rate};
    // No identification string in the first frame: a fill element there would stand between
    // the channel element and its SBR payload.
    codec->flags |= AV_CODEC_FLAG_BITEXACT;
    // Noise substitution and intensity stereo trade a tone's accuracy for bits; keep the signal.
    av_opt_set_int(codec->priv_data, "aac_pns", 0, 0);
    av_opt_set_int(codec->priv_data, "aac_is", 0, 0);
    if (!TwoLoopHolds(core_bits / core_channels, core_rate)) av_opt_set(codec->priv_data, "aac_coder", "fast", 0);
    if (lav->avcodec_open2(codec, c, nullptr) < 0) return false;
    feedback.Start(bit_rate, core_bits, rate, core_channels);
    peak_excess = 0;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = core_rate;
    frame->nb_samples = kLcFrame;
    return av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout) >= 0 && av_frame_get_buffer(frame, 0) >= 0;
  }

  bool EncodeFrame(const int16_t* in, int samples, const Sink& sink) {
    if (av_frame_make_writable(frame) < 0) return false;
    int core_samples = samples;
    if (kind != AacKind::kLc) {
      // Full rate to the SBR analysis, half rate to the core (an odd last sample padded).
      const int even = samples + (samples & 1);
      full.assign(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(even), 0.0f));
      const float* planes[2] = {};
      for (int c = 0; c < channels; ++c) {
        for (int i = 0; i < samples; ++i) full[c][i] = in[i * channels + c];
        planes[c] = full[c].data();
      }
      if (kind == AacKind::kHeAacPs) {
        // Mono input stands for both channels: a centred image.
        const float* right = planes[channels - 1];
        mono.assign(static_cast<size_t>(even), 0.0f);
        sbr::Downmix(planes[0], right, samples, &downmix_gain, mono.data());
        sbr.PushStereo(planes[0], right, samples);
        planes[0] = mono.data();
      }
      sbr.Push(planes, samples);
      core_samples = even / 2;
      half.resize(static_cast<size_t>(core_samples));
      for (int c = 0; c < core_channels; ++c) {
        decimators[c].Process(planes[c], even, half.data());
        auto* plane = reinterpret_cast<float*>(frame->data[c]);
        for (int i = 0; i < core_samples; ++i) plane[i] = half[i] / 32768.0f;
      }
    } else {
      for (int c = 0; c < channels; ++c) {
        auto* plane = reinterpret_cast<float*>(frame->data[c]);
        for (int i = 0; i < samples; ++i) plane[i] = in[i * channels + c] / 32768.0f;
      }
    }
    frame->nb_samples = core_samples;
    frame->pts = fed;
    fed += core_samples;
    if (lav->avcodec_send_frame(codec, frame) < 0) return false;
    return Drain(sink);
  }

  bool Drain(const Sink& sink) {
    bool ok = true;
    const int scale = rate / core_rate;
    while (lav->avcodec_receive_packet(codec, packet) >= 0) {
      const uint8_t* data = packet->data;
      int size = packet->size;
      if (kind != AacKind::kLc) {
        // The SBR payload of the input this frame's output covers, in front of its END.
        const int64_t pts = packet->pts;
        const int64_t index = pts >= 0 ? pts / kLcFrame : -1 - (-pts - 1) / kLcFrame;
        sbr::BitWriter fil;
        sbr.WriteFrame(index, &fil);
        if (sbr::InsertBeforeEnd(packet->data, packet->size, fil, &spliced)) {
          data = spliced.data();
          size = static_cast<int>(spliced.size());
        }
      }
      // The encoder's priming delay shifted out, so packets start at the first input sample.
      const AacPacket p{data, size, (packet->pts + codec->initial_padding) * scale,
                        (packet->duration > 0 ? packet->duration : kLcFrame) * scale};
      // The encoder reads its rate afresh for every frame.
      codec->bit_rate = feedback.Spent(size, p.samples);
      peak_excess = std::max(peak_excess, feedback.excess());
      if (ok) ok = sink(p);
      lav->av_packet_unref(packet);
    }
    return ok;
  }
};

AacStream::AacStream() : impl_(new Impl) {}
AacStream::~AacStream() = default;

AacKind AacStream::Effective(AacKind wanted, int rate, int channels, int bit_rate) {
  if (wanted == AacKind::kLc || channels < 1 || channels > 2) return AacKind::kLc;
  sbr::Layout layout;
  const int sbr_channels = wanted == AacKind::kHeAacPs ? 1 : channels;
  return sbr::ChooseLayout(rate, bit_rate / sbr_channels, &layout) ? wanted : AacKind::kLc;
}

int AacStream::Config(AacKind kind, int rate, int channels, uint8_t out[5]) {
  const int i = AacFrequencyIndex(rate);
  const int core = kind == AacKind::kLc ? i : i + 3;
  // Under parametric stereo the configuration announces the one channel of core and SBR.
  const int config = kAacObjectTypeLc << 11 | core << 7 | (kind == AacKind::kHeAacPs ? 1 : channels) << 3;
  out[0] = static_cast<uint8_t>(config >> 8);
  out[1] = static_cast<uint8_t>(config & 0xFF);
  if (kind == AacKind::kLc) return 2;
  out[2] = 0x56;  // sync extension 0x2B7
  out[3] = 0xE5;  // and object type 5 (SBR)
  out[4] = static_cast<uint8_t>(0x80 | i << 3);
  return 5;
}

bool AacStream::Open(int rate, int channels, int bit_rate, AacKind kind) {
  Impl& s = *impl_;
  s.rate = rate, s.channels = channels, s.bit_rate = bit_rate, s.kind = kind;
  if (AacFrequencyIndex(rate) < 0 || channels < 1 || channels > 2) return false;
  if (kind != AacKind::kLc && Effective(kind, rate, channels, bit_rate) != kind) return false;
  if (!s.Open()) {
    s.Free();
    return false;
  }
  return true;
}

void AacStream::Close() { impl_->Free(); }
bool AacStream::is_open() const { return impl_->codec != nullptr; }
int AacStream::crossover_hz() const {
  return impl_->kind != AacKind::kLc ? impl_->sbr.layout().crossover_hz(impl_->rate) : impl_->rate / 2;
}

double AacStream::peak_excess_bits() const { return impl_->peak_excess; }
void AacStream::set_fixed_sbr_grid(bool fixed) { impl_->fixed_grid = fixed; }

int AacStream::sbr_stop_hz() const {
  return impl_->kind != AacKind::kLc ? impl_->sbr.layout().k2 * impl_->rate / (2 * sbr::kBands) : impl_->rate / 2;
}

bool AacStream::Encode(const int16_t* pcm, int frames, const Sink& sink) {
  Impl& s = *impl_;
  if (!s.codec) return false;
  if (frames <= 0) return true;
  s.pcm.insert(s.pcm.end(), pcm, pcm + static_cast<size_t>(frames) * s.channels);
  const size_t frame_values = static_cast<size_t>(s.frame_samples()) * s.channels;
  size_t used = 0;
  bool ok = true;
  while (ok && s.pcm.size() - used >= frame_values) {
    ok = s.EncodeFrame(s.pcm.data() + used, s.frame_samples(), sink);
    used += frame_values;
  }
  s.pcm.erase(s.pcm.begin(), s.pcm.begin() + static_cast<ptrdiff_t>(used));
  return ok;
}

bool AacStream::Finish(const Sink& sink) {
  Impl& s = *impl_;
  if (!s.codec) return true;
  bool ok = true;
  if (!s.pcm.empty()) ok = s.EncodeFrame(s.pcm.data(), static_cast<int>(s.pcm.size() / s.channels), sink);
  s.pcm.clear();
  if (s.lav->avcodec_send_frame(s.codec, nullptr) >= 0) ok = s.Drain(sink) && ok;
  return ok;
}

bool AacStream::Restart() {
  if (!impl_->codec) return true;
  return impl_->Open();
}

}  // namespace vtl::aac
