// The DV video decoder: libavcodec's dvvideo decoder, its picture packed to YUY2 at the
// display size chosen through IIPDVDec (full, half, quarter or DC: every 1st, 2nd, 4th or 8th
// pixel of every 1st, 2nd, 4th or 8th line).
#include <algorithm>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "dv_common.h"
#include "libav/loaded.h"

namespace vtl::devices {

using vtl::libav::LibavCodec;
using vtl::libav::Libavcodec;
using vtl::libav::QuietLibav;

namespace {

using namespace vtl::dshow;
using namespace vtl::devices::dv;

struct Size2 {
  int w, h;
};
// DC is 88 pixels wide, not 720 / 8 = 90. With a step of 8 the picture covers 704 source pixels,
// and the last 16 of each line are left out.
Size2 DisplaySize(const DvSystem& s, int32_t resolution) {
  switch (resolution) {
    case DVRESOLUTION_HALF: return {s.width / 2, s.height / 2};
    case DVRESOLUTION_QUARTER: return {s.width / 4, s.height / 4};
    case DVRESOLUTION_DC: return {88, s.height / 8};
    default: return {s.width, s.height};
  }
}
// Must stay in line with DisplaySize: size times step may not exceed the decoded picture, or Pack
// would read past its planes.
int Step(int32_t resolution) {
  return resolution == DVRESOLUTION_HALF      ? 2
         : resolution == DVRESOLUTION_QUARTER ? 4
         : resolution == DVRESOLUTION_DC      ? 8
                                              : 1;
}

AM_MEDIA_TYPE Yuy2Type(Size2 size, REFERENCE_TIME frame_time) {
  return MakeVideoInfoType(MEDIASUBTYPE_YUY2, size.w, size.h, 16, MEDIASUBTYPE_YUY2.Data1,
                           static_cast<DWORD>(size.w * size.h * 2), frame_time);
}

class DvDecoder;

class DecoderInput : public BaseInputPin {
 public:
  explicit DecoderInput(DvDecoder* f);
  // SystemOfType also accepts interleaved DV, which carries sound as well, so the major type is
  // checked here to let in video alone.
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override {
    int lines = 0;
    return mt && mt->majortype == MEDIATYPE_Video && SystemOfType(*mt, &lines) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT CompleteConnect(IPin* peer) override;
  HRESULT OnReceive(IMediaSample* sample) override;
  HRESULT OnEndOfStream() override;
  HRESULT OnBeginFlush() override;
  HRESULT OnEndFlush() override;

 private:
  DvDecoder* decoder_;
};

class DecoderOutput : public BaseOutputPin {
 public:
  explicit DecoderOutput(DvDecoder* f);
  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override;
  HRESULT GetMediaType(int index, AM_MEDIA_TYPE* mt) override;
  // 720 * 576 * 2 = 829440 bytes hold the largest YUY2 picture, so the buffers suffice for either
  // system at any display size.
  void DecideBufferSize(ALLOCATOR_PROPERTIES* p) override {
    p->cBuffers = std::max<LONG>(p->cBuffers, 3);
    p->cbBuffer = std::max<LONG>(p->cbBuffer, 720 * 576 * 2);
    if (p->cbAlign <= 0) p->cbAlign = 1;
  }

 private:
  DvDecoder* decoder_;
};

// Decodes one DV frame per input sample and delivers it as one YUY2 picture. The input connection
// sets lines_, put_IPDisplay sets resolution_, and size() combines the two for the type offered,
// the type check and the packing, which therefore agree. OnActive opens the codec before Decode
// can use it.
class DvDecoder : public BaseFilter, public IIPDVDec, public DroppedFrames {
 public:
  DvDecoder() : BaseFilter(CLSID_DVVideoCodec), input_(this), output_(this) {}
  ~DvDecoder() override {
    // Stopping comes first, so that the codec, picture and packet are released only after
    // streaming has been told to end.
    Stop();
    av_frame_free(&picture_);
    if (lav_) {
      lav_->av_packet_free(&packet_);
      lav_->avcodec_free_context(&codec_);
    }
  }

  VTL_FORWARD_IUNKNOWN(BaseFilter)
  HRESULT QueryFilterInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IIPDVDec) return GetInterface(static_cast<IIPDVDec*>(this), ppv);
    if (riid == IID_IAMDroppedFrames) return GetInterface(static_cast<IAMDroppedFrames*>(this), ppv);
    return BaseFilter::QueryFilterInterface(riid, ppv);
  }
  int GetPinCount() override { return 2; }
  BasePin* GetPin(int i) override { return i == 0 ? static_cast<BasePin*>(&input_) : i == 1 ? &output_ : nullptr; }

  HRESULT OnActive() override {
    lav_ = Libavcodec();
    if (!lav_) return VFW_E_NO_DECOMPRESSOR;
    // Each activation starts with a new codec context, while the picture and packet are kept for
    // reuse. Freeing also nulls codec_, so a failed decoder lookup leaves it null, and Decode
    // tests for that.
    lav_->avcodec_free_context(&codec_);
    QuietLibav();
    const AVCodec* codec = lav_->avcodec_find_decoder(AV_CODEC_ID_DVVIDEO);
    if (!codec) return VFW_E_NO_DECOMPRESSOR;
    codec_ = lav_->avcodec_alloc_context3(codec);
    if (!picture_) picture_ = av_frame_alloc();
    if (!packet_) packet_ = lav_->av_packet_alloc();
    if (!codec_ || !picture_ || !packet_) return E_OUTOFMEMORY;
    // Decode expects the picture straight after sending its packet; a single thread rules out the
    // delay that frame threading brings.
    codec_->thread_count = 1;
    return lav_->avcodec_open2(codec_, codec, nullptr) < 0 ? VFW_E_NO_DECOMPRESSOR : S_OK;
  }

  // IIPDVDec. The size can change while the output is not connected.
  HRESULT get_IPDisplay(int32_t* resolution) override {
    if (!resolution) return E_POINTER;
    *resolution = resolution_;
    return S_OK;
  }
  HRESULT put_IPDisplay(int32_t resolution) override {
    if (resolution < DVRESOLUTION_FULL || resolution > DVRESOLUTION_DC) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> l(filter_lock());
    // Setting the size already in use succeeds even with the output connected. A real change is
    // refused then, because the connected type fixes the picture's dimensions.
    if (resolution == resolution_) return S_OK;
    if (output_.IsConnected()) return VFW_E_ALREADY_CONNECTED;
    resolution_ = resolution;
    return S_OK;
  }

  const DvSystem& system() const { return DvSystemFor(lines_); }
  void set_lines(int lines) { lines_ = lines; }
  Size2 size() const { return DisplaySize(system(), resolution_); }
  REFERENCE_TIME frame_time() const { return system().frame_time; }

  HRESULT Decode(IMediaSample* sample) {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const LONG length = sample->GetActualDataLength();
    int frame_lines = 0;
    // A frame of the other system is dropped even when it is intact: the output type was built
    // from lines_, and its picture would not match.
    bool ok = codec_ && SystemOfFrame(data, length, &frame_lines) && frame_lines == lines_;
    if (ok) {
      // The packet only borrows the sample's memory. Its pointer and size are cleared after the
      // call, so that nothing refers to the buffer once the sample goes back upstream.
      packet_->data = data;
      packet_->size = length;
      ok = lav_->avcodec_send_packet(codec_, packet_) >= 0 && lav_->avcodec_receive_frame(codec_, picture_) >= 0;
      packet_->data = nullptr;
      packet_->size = 0;
      // Pack takes its reading range from the system and not from the picture, so the dimensions
      // must match before it runs.
      ok = ok && picture_->width == system().width && picture_->height == system().height;
    }
    // An unreadable frame is counted and skipped with S_OK, so one bad frame does not end the
    // stream. The flush clears what the decoder may hold of it before the next frame.
    if (!ok) {
      ++dropped_;
      if (codec_) lav_->avcodec_flush_buffers(codec_);
      return S_OK;
    }
    // Counts decoded frames, including those that go no further because the output is not
    // connected.
    ++passed_;
    if (!output_.IsConnected()) return S_OK;
    ComPtr<IMediaSample> out;
    HRESULT hr = output_.GetDeliveryBuffer(out.put(), nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    const Size2 s = size();
    BYTE* dst = nullptr;
    out->GetPointer(&dst);
    const LONG bytes = s.w * s.h * 2;
    // The order matters: the pointer and the buffer size are checked before Pack writes anything.
    if (!dst || out->GetSize() < bytes || !Pack(dst, s, Step(resolution_))) return E_UNEXPECTED;
    REFERENCE_TIME start = 0, stop = 0;
    if (SUCCEEDED(sample->GetTime(&start, &stop))) out->SetTime(&start, &stop);
    out->SetActualDataLength(bytes);
    // DV codes each frame without reference to others, so every picture can start playback.
    out->SetSyncPoint(TRUE);
    out->SetDiscontinuity(sample->IsDiscontinuity() == S_OK ? TRUE : FALSE);
    return output_.Deliver(out.get());
  }

  DecoderInput input_;
  DecoderOutput output_;

 private:
  // Packs the decoded planar picture into YUY2, taking every step-th pixel and line.
  bool Pack(BYTE* dst, Size2 s, int step) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture_->format));
    if (!d || (d->flags & AV_PIX_FMT_FLAG_PLANAR) == 0 || d->nb_components < 3) return false;
    // Chroma positions come from the pixel format's shifts, so 4:1:1 (2 across, 0 down) and 4:2:0
    // (1 and 1) share one loop.
    const int hs = d->log2_chroma_w, vs = d->log2_chroma_h;
    for (int y = 0; y < s.h; ++y) {
      const int sy = y * step;
      const BYTE* yp = picture_->data[0] + static_cast<ptrdiff_t>(sy) * picture_->linesize[0];
      const BYTE* up = picture_->data[1] + static_cast<ptrdiff_t>(sy >> vs) * picture_->linesize[1];
      const BYTE* vp = picture_->data[2] + static_cast<ptrdiff_t>(sy >> vs) * picture_->linesize[2];
      BYTE* row = dst + static_cast<ptrdiff_t>(y) * s.w * 2;
      // Two pixels share four bytes, Y U Y V, so the width must be even, as 720, 360, 180 and 88
      // are. With 4:1:1 at quarter size, x = 2 gives sx = 8: luma from 8 and 12, chroma from 8 >>
      // 2 = 2, written to bytes 4 to 7 of the row.
      for (int x = 0; x < s.w; x += 2) {
        const int sx = x * step;
        row[x * 2] = yp[sx];
        row[x * 2 + 1] = up[sx >> hs];
        row[x * 2 + 2] = yp[sx + step];
        row[x * 2 + 3] = vp[sx >> hs];
      }
    }
    return true;
  }

  int lines_ = 525;
  int32_t resolution_ = DVRESOLUTION_FULL;
  const LibavCodec* lav_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVFrame* picture_ = nullptr;
  AVPacket* packet_ = nullptr;
};

DecoderInput::DecoderInput(DvDecoder* f) : BaseInputPin(f, L"Input"), decoder_(f) {}

HRESULT DecoderInput::CompleteConnect(IPin* peer) {
  int lines = 525;
  if (!SystemOfType(mt_, &lines)) return VFW_E_TYPE_NOT_ACCEPTED;
  // With the output already connected, its type fixes the line count, so an input of the other
  // system is refused. Otherwise the new count is stored before the base class completes the
  // connection.
  if (decoder_->output_.IsConnected() && lines != decoder_->system().lines) return VFW_E_TYPE_NOT_ACCEPTED;
  decoder_->set_lines(lines);
  return BaseInputPin::CompleteConnect(peer);
}
HRESULT DecoderInput::OnReceive(IMediaSample* sample) { return decoder_->Decode(sample); }
// Decode finishes each sample before it returns, so no picture is waiting here and the end can be
// passed straight on.
HRESULT DecoderInput::OnEndOfStream() {
  if (decoder_->output_.IsConnected()) decoder_->output_.DeliverEndOfStream();
  return S_OK;
}
HRESULT DecoderInput::OnBeginFlush() {
  if (decoder_->output_.IsConnected()) decoder_->output_.DeliverBeginFlush();
  return S_OK;
}
HRESULT DecoderInput::OnEndFlush() {
  if (decoder_->output_.IsConnected()) decoder_->output_.DeliverEndFlush();
  return S_OK;
}

DecoderOutput::DecoderOutput(DvDecoder* f) : BaseOutputPin(f, L"Output"), decoder_(f) {}

HRESULT DecoderOutput::GetMediaType(int index, AM_MEDIA_TYPE* mt) {
  if (index < 0) return E_INVALIDARG;
  // The picture size depends on the DV system, which is known only from the input's type, so no
  // type is offered until the input is connected.
  if (index > 0 || !decoder_->input_.IsConnected()) return VFW_S_NO_MORE_ITEMS;
  *mt = Yuy2Type(decoder_->size(), decoder_->frame_time());
  return mt->pbFormat ? S_OK : E_OUTOFMEMORY;
}

HRESULT DecoderOutput::CheckMediaType(const AM_MEDIA_TYPE* mt) {
  if (!mt || !decoder_->input_.IsConnected() || mt->majortype != MEDIATYPE_Video || mt->subtype != MEDIASUBTYPE_YUY2)
    return VFW_E_TYPE_NOT_ACCEPTED;
  if (mt->formattype != FORMAT_VideoInfo || mt->cbFormat < sizeof(VIDEOINFOHEADER) || !mt->pbFormat)
    return VFW_E_TYPE_NOT_ACCEPTED;
  VIDEOINFOHEADER vih;
  std::memcpy(&vih, mt->pbFormat, sizeof(vih));
  const Size2 s = decoder_->size();
  // The width must match exactly, since Pack writes rows of s.w * 2 bytes with no padding: a
  // 720-pixel type is refused at half size, where 360 is due.
  return vih.bmiHeader.biWidth == s.w && BitmapRows(vih.bmiHeader.biHeight) == s.h ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

}  // namespace

HRESULT CreateDvVideoDecoder(IUnknown* outer, REFIID riid, void** ppv) {
  return CreateFilter<DvDecoder>(outer, riid, ppv);
}

}  // namespace vtl::devices
