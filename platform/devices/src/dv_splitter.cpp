// The DV splitter: takes the interleaved DV stream apart with libavformat's DV demuxer, one
// frame at a time. The video half goes out unchanged as dvsd video, the sound as PCM.
#include <algorithm>
#include <memory>
#include <vector>

#include "dv_common.h"
#include "libav/loaded.h"

namespace vtl::devices {

using vtl::libav::LibavFormat;
using vtl::libav::Libavformat;
using vtl::libav::QuietLibav;

namespace {

using namespace vtl::dshow;
using namespace vtl::devices::dv;

// Reads the sound of one DV frame. False when libavformat cannot read the frame.
class FrameDemuxer {
 public:
  // Wraps the one frame in a custom AVIOContext, opens it as a "dv" input and reads its packets to
  // the end. `pcm` is cleared first, so it is empty after an early failure and also when a
  // readable frame holds no sound of the accepted format. The return value therefore speaks for
  // the frame, not for the sound: true needs a clean read and at least one video packet.
  bool Audio(const BYTE* data, LONG size, std::vector<BYTE>& pcm) {
    pcm.clear();
    QuietLibav();
    const LibavFormat* lav = Libavformat();
    if (!lav) return false;
    data_ = data;
    size_ = size;
    pos_ = 0;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
    if (!buffer) return false;
    // `this` is the opaque pointer that Read and Seek get back, and the 0 makes the context
    // read-only. Until this call succeeds the buffer belongs to this function, hence the av_free
    // on failure.
    AVIOContext* io =
        lav->avio_alloc_context(buffer, kIoBuffer, 0, this, &FrameDemuxer::Read, nullptr, &FrameDemuxer::Seek);
    if (!io) {
      av_free(buffer);
      return false;
    }
    AVFormatContext* ctx = lav->avformat_alloc_context();
    bool ok = ctx != nullptr;
    bool video = false;
    if (ok) {
      // With custom I/O libavformat leaves `pb` alone, on failure and on close alike, so the
      // context is released by hand at the end.
      ctx->pb = io;
      ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
      ok = lav->avformat_open_input(&ctx, nullptr, lav->av_find_input_format("dv"), nullptr) >=
           0;  // frees ctx on failure
    }
    AVPacket* pkt = lav->codec->av_packet_alloc();
    // A packet that could not be allocated skips the loop, which leaves `video` false and so makes
    // the whole call fail.
    while (ok && pkt) {
      const int r = lav->av_read_frame(ctx, pkt);
      // The end of the data is the normal way out. Any other negative result marks the frame as
      // unreadable, even when some packets were already taken.
      if (r == AVERROR_EOF) break;
      if (r < 0) {
        ok = false;
        break;
      }
      const AVStream* st = ctx->streams[pkt->stream_index];
      if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        video = true;
      } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && pcm.empty() &&
                 st->codecpar->codec_id == AV_CODEC_ID_PCM_S16LE && st->codecpar->sample_rate == kAudioRate &&
                 st->codecpar->ch_layout.nb_channels == kAudioChannels) {
        // `pcm.empty()` in the condition keeps the first matching sound packet and passes over
        // later ones, such as a second stereo pair. The remainder is cut off so that only whole
        // sample blocks are kept.
        pcm.assign(pkt->data, pkt->data + pkt->size - pkt->size % kAudioBlock);
      }
      // The packet is reused for the next read, so its data must be let go each time round; the
      // sound has been copied out by then.
      lav->codec->av_packet_unref(pkt);
    }
    lav->codec->av_packet_free(&pkt);
    if (ctx) lav->avformat_close_input(&ctx);
    // libavformat may have replaced the buffer it was given, so the one the context holds now is
    // freed, not the local `buffer`. This comes after the input is closed, since the demuxer reads
    // through `io` until then.
    av_freep(&io->buffer);
    lav->avio_context_free(&io);
    return ok && video;
  }

 private:
  // Hands out at most what is left of the frame. At the end it must answer AVERROR_EOF, because
  // libavformat does not take 0 as the end of the data.
  static int Read(void* opaque, uint8_t* out, int size) {
    auto* self = static_cast<FrameDemuxer*>(opaque);
    const int n = static_cast<int>(std::min<int64_t>(size, self->size_ - self->pos_));
    if (n <= 0) return AVERROR_EOF;
    std::memcpy(out, self->data_ + self->pos_, static_cast<size_t>(n));
    self->pos_ += n;
    return n;
  }
  // AVSEEK_SIZE asks for the length and must not move the position. AVSEEK_FORCE is only a hint
  // and is masked out before `whence` is compared. A target equal to the size is allowed: the next
  // read then reports the end.
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<FrameDemuxer*>(opaque);
    if (whence == AVSEEK_SIZE) return self->size_;
    int64_t to = offset;
    if ((whence & ~AVSEEK_FORCE) == SEEK_CUR)
      to += self->pos_;
    else if ((whence & ~AVSEEK_FORCE) == SEEK_END)
      to += self->size_;
    if (to < 0 || to > self->size_) return -1;
    self->pos_ = to;
    return to;
  }

  static constexpr int kIoBuffer = 16384;
  const BYTE* data_ = nullptr;
  int64_t size_ = 0, pos_ = 0;
};

// Declared ahead because both pin classes point back to the filter; their methods that need its
// members are defined after it.
class DvSplitter;

class SplitterOutput : public BaseOutputPin {
 public:
  SplitterOutput(DvSplitter* f, const wchar_t* name, bool video);
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;
  HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override;
  void DecideBufferSize(ALLOCATOR_PROPERTIES* p) override {
    p->cBuffers = std::max<LONG>(p->cBuffers, 4);
    // The video buffer is sized for a 625-line frame, the larger of the two DV systems, so it fits
    // whichever one the input brings. The sound buffer takes the longest run of samples one frame
    // can hold.
    p->cbBuffer =
        std::max<LONG>(p->cbBuffer, video_ ? DvSystemFor(625).frame_bytes : kMaxAudioSamplesInFrame * kAudioBlock);
    if (p->cbAlign <= 0) p->cbAlign = 1;
  }

 private:
  DvSplitter* splitter_;
  bool video_;
};

class SplitterInput : public BaseInputPin {
 public:
  explicit SplitterInput(DvSplitter* f);
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
    // Any DV system is accepted here; whether it agrees with outputs already connected is checked
    // in CompleteConnect.
    int lines = 0;
    return mt && SystemOfType(*mt, &lines) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT CompleteConnect(IPin* peer) override;
  VTL_DECLARE_INPUT_PIN_STREAM_HOOKS;

 private:
  DvSplitter* splitter_;
};

// Owns the three pins and the state they share: the line count the input sets, and the run flag
// and sound buffer that Split uses for each sample.
class DvSplitter : public BaseFilter, public DroppedFrames {
 public:
  DvSplitter()
      : BaseFilter(CLSID_DVSplitter),
        input_(this),
        video_(this, L"DVVidOut0", true),
        audio_(this, L"AudOut00", false) {}
  // Stops streaming while the pins and the demuxer still exist; members are destroyed only after
  // this body has run.
  ~DvSplitter() override { Stop(); }

  VTL_FORWARD_IUNKNOWN(BaseFilter)
  HRESULT QueryFilterInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IAMDroppedFrames) return GetInterface(static_cast<IAMDroppedFrames*>(this), ppv);
    return BaseFilter::QueryFilterInterface(riid, ppv);
  }

  // The outputs appear once the input knows the DV system (and stay while they are connected).
  int GetPinCount() override { return input_.IsConnected() || video_.IsConnected() || audio_.IsConnected() ? 3 : 1; }
  BasePin* GetPin(int i) override {
    if (i == 0) return &input_;
    // With the input and both outputs unconnected the count is 1, so the outputs cannot be reached
    // by index either.
    if (i >= GetPinCount()) return nullptr;
    return i == 1 ? static_cast<BasePin*>(&video_) : &audio_;
  }
  HRESULT OnActive() override {
    // Makes the first frame after each activation go out marked as a discontinuity.
    first_ = true;
    return S_OK;
  }

  // Calls `f` for the connected outputs, video before sound. The input's stream events reach the
  // graph below through it.
  template <class F>
  void EachOutput(F f) {
    for (BaseOutputPin* p : {static_cast<BaseOutputPin*>(&video_), static_cast<BaseOutputPin*>(&audio_)})
      if (p->IsConnected()) f(p);
  }

  int lines() const { return lines_; }
  void set_lines(int lines) { lines_ = lines; }

  // Checks one frame, then sends a copy of it to the video pin and its decoded sound to the audio
  // pin. A bad frame is counted as dropped and answered with S_OK, so that one damaged frame does
  // not end the stream.
  HRESULT Split(IMediaSample* sample) {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const LONG size = sample->GetActualDataLength();
    int frame_lines = 0;
    // The tests run from cheap to costly: the demuxer is opened only for a frame whose system is
    // known and matches the one the outputs were connected with.
    if (!SystemOfFrame(data, size, &frame_lines) || frame_lines != lines_ || !demuxer_.Audio(data, size, pcm_)) {
      ++dropped_;
      first_ = true;  // what follows a hole starts a new run
      return S_OK;
    }
    REFERENCE_TIME start = 0, stop = 0;
    const bool timed = SUCCEEDED(sample->GetTime(&start, &stop));
    if (!timed) start = stop = 0;
    const bool discontinuity = first_ || sample->IsDiscontinuity() == S_OK;
    HRESULT hr = DeliverCopy(&video_, data, size, start, stop, discontinuity);
    if (SUCCEEDED(hr) && !pcm_.empty()) {
      const LONG bytes = static_cast<LONG>(pcm_.size());
      // The sound's length comes from its own sample count, not from the frame's stop time:
      // kAudioRate blocks last exactly kUnits, one second. Multiplying before the division keeps
      // the fraction of a second.
      const REFERENCE_TIME audio_stop = start + bytes / kAudioBlock * kUnits / kAudioRate;
      const HRESULT ha = DeliverCopy(&audio_, pcm_.data(), bytes, start, audio_stop, discontinuity);
      if (FAILED(ha) && !video_.IsConnected()) hr = ha;
    }
    first_ = false;
    ++passed_;
    // A branch the graph does not use must not stop the other one.
    return hr == VFW_E_NOT_CONNECTED ? S_OK : hr;
  }

  SplitterInput input_;
  SplitterOutput video_, audio_;

 private:
  // The 525 holds only until the input connects, when CompleteConnect sets the real value.
  int lines_ = 525;
  bool first_ = true;
  FrameDemuxer demuxer_;
  // Kept between frames so that its storage is reused.
  std::vector<BYTE> pcm_;
};

SplitterOutput::SplitterOutput(DvSplitter* f, const wchar_t* name, bool video)
    : BaseOutputPin(f, name), splitter_(f), video_(video) {}

HRESULT SplitterOutput::GetMediaType(int index, AM_MEDIA_TYPE* mt) {
  if (index < 0) return E_INVALIDARG;
  // Each output offers a single type, and none before the input is connected, because the video
  // type depends on the system found there.
  if (index > 0 || !splitter_->input_.IsConnected()) return VFW_S_NO_MORE_ITEMS;
  *mt = video_ ? VideoType(DvSystemFor(splitter_->lines())) : AudioType();
  return mt->pbFormat ? S_OK : E_OUTOFMEMORY;
}

HRESULT SplitterOutput::CheckMediaType(const AM_MEDIA_TYPE* mt) {
  if (!mt || !splitter_->input_.IsConnected()) return VFW_E_TYPE_NOT_ACCEPTED;
  // Builds the pin's own type just for the comparison; its format block must be freed on both
  // outcomes.
  AM_MEDIA_TYPE own{};
  GetMediaType(0, &own);
  const bool ok = MatchesOwnType(*mt, own);
  FreeMediaType(own);
  return ok ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

SplitterInput::SplitterInput(DvSplitter* f) : BaseInputPin(f, L"Input"), splitter_(f) {}

HRESULT SplitterInput::CompleteConnect(IPin* peer) {
  int lines = 525;
  if (!SystemOfType(mt_, &lines)) return VFW_E_TYPE_NOT_ACCEPTED;
  if (lines != splitter_->lines() && (splitter_->video_.IsConnected() || splitter_->audio_.IsConnected()))
    return VFW_E_TYPE_NOT_ACCEPTED;  // the connected outputs carry the other system
  // Set only after the checks, so a refused connection leaves the old line count in place for the
  // connected outputs.
  splitter_->set_lines(lines);
  return BaseInputPin::CompleteConnect(peer);
}

HRESULT SplitterInput::OnReceive(IMediaSample* sample) { return splitter_->Split(sample); }

// Split finishes each frame before it returns, so there is nothing to drain before the end of the
// stream is passed on.
HRESULT SplitterInput::OnEndOfStream() {
  splitter_->EachOutput([](BaseOutputPin* p) { p->DeliverEndOfStream(); });
  return S_OK;
}
HRESULT SplitterInput::OnBeginFlush() {
  splitter_->EachOutput([](BaseOutputPin* p) { p->DeliverBeginFlush(); });
  return S_OK;
}
HRESULT SplitterInput::OnEndFlush() {
  splitter_->EachOutput([](BaseOutputPin* p) { p->DeliverEndFlush(); });
  return S_OK;
}
HRESULT SplitterInput::OnNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  splitter_->EachOutput([&](BaseOutputPin* p) { p->DeliverNewSegment(start, stop, rate); });
  return S_OK;
}

}  // namespace

HRESULT CreateDvSplitter(IUnknown* outer, REFIID riid, void** ppv) {
  return CreateFilter<DvSplitter>(outer, riid, ppv);
}

}  // namespace vtl::devices
