#include "timecode/timecode_filter.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "filterkit/audio_filter.h"

namespace vtl::timecode {
namespace {

// VIDEOINFOHEADER: rectangles, rates and frame time, then the bitmap header.
constexpr ULONG kVideoHeaderLead = 48;
constexpr ULONG kVideoBlock = 88;
constexpr ULONG kBitmapHeader = 40;
constexpr ULONG kDvBlock = 32;

bool has_block(const AM_MEDIA_TYPE* mt, const GUID& major, const GUID& format, ULONG size) {
  return mt && mt->majortype == major && mt->formattype == format && mt->pbFormat && mt->cbFormat >= size;
}
bool is_video(const AM_MEDIA_TYPE* mt) { return has_block(mt, MEDIATYPE_Video, FORMAT_VideoInfo, kVideoBlock); }
bool is_dv(const AM_MEDIA_TYPE* mt) { return has_block(mt, MEDIATYPE_Interleaved, FORMAT_DvInfo, kDvBlock); }

// The connection rule of "Input": a plain 40-byte bitmap header inside the block (a header
// with bit fields or a palette does not fit the pin's block).
bool video_header_fits(const AM_MEDIA_TYPE* mt) {
  DWORD bi_size = 0;
  std::memcpy(&bi_size, mt->pbFormat + kVideoHeaderLead, sizeof bi_size);
  return bi_size >= kBitmapHeader && kVideoHeaderLead + bi_size <= mt->cbFormat &&
         kVideoHeaderLead + bi_size <= kVideoBlock;
}

class TimecodeReaderFilter;

// What the three pins have beside the kit's pin: the timecode filter they belong to, whose
// other pins they reach (the output's type follows the inputs, the inputs deliver through the
// output).
class TimecodePin {
 protected:
  explicit TimecodePin(TimecodeReaderFilter* filter) : timecode_filter_(filter) {}
  TimecodeReaderFilter* timecode_filter_;
};

// What the two inputs share: the pass-through with the timecode read, and the output's type
// following the input. Each input has its own acceptance rule.
class TimecodeInputPin : public vtl::filterkit::AudioTemplate::Inpin, protected TimecodePin {
 public:
  TimecodeInputPin(TimecodeReaderFilter* filter, const wchar_t* id, ULONG block);

  HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) override {
    if (!mt) return E_POINTER;
    return accepts(mt) ? S_OK : S_FALSE;
  }
  HRESULT negotiate(const AM_MEDIA_TYPE* mt) override;
  HRESULT Disconnect() override;
  // No lock and no state check: the timecode is read and the sample passed on, one at a
  // time on the upstream streaming thread.
  HRESULT Receive(IMediaSample* sample) override;

 protected:
  // The kind of type this input takes (QueryAccept).
  virtual bool accepts(const AM_MEDIA_TYPE* mt) const = 0;
  // The stricter rule a connection must also pass.
  virtual bool fits(const AM_MEDIA_TYPE* mt) const { return accepts(mt); }
};

// "Input": video described by a VIDEOINFOHEADER.
class TimecodeVideoInputPin : public TimecodeInputPin {
 public:
  explicit TimecodeVideoInputPin(TimecodeReaderFilter* filter) : TimecodeInputPin(filter, L"Input", kVideoBlock) {}

 protected:
  bool accepts(const AM_MEDIA_TYPE* mt) const override { return is_video(mt); }
  bool fits(const AM_MEDIA_TYPE* mt) const override { return is_video(mt) && video_header_fits(mt); }
};

// "Input2": interleaved DV described by a DVINFO.
class TimecodeDvInputPin : public TimecodeInputPin {
 public:
  explicit TimecodeDvInputPin(TimecodeReaderFilter* filter) : TimecodeInputPin(filter, L"Input2", kDvBlock) {}

 protected:
  bool accepts(const AM_MEDIA_TYPE* mt) const override { return is_dv(mt); }
};

class TimecodeOutputPin : public vtl::filterkit::AudioTemplate::Outpin, protected TimecodePin {
 public:
  explicit TimecodeOutputPin(TimecodeReaderFilter* filter);

  HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) override {
    if (!mt) return E_POINTER;
    return is_video(mt) || is_dv(mt) ? S_OK : S_FALSE;
  }
  // The output always offers the connected input's type; a proposal only has to be of
  // that kind.
  HRESULT connect_type(const AM_MEDIA_TYPE* given) override;
  // While unconnected the output carries the type of the input that feeds it, video first.
  // Under the filter mutex.
  void SetMediaTypeFromInput();
  LONG min_buffer_size() override { return static_cast<LONG>(agreed_type().lSampleSize); }
  // The format follows the input; nothing can be set or listed.
  HRESULT SetFormat(AM_MEDIA_TYPE*) override { return S_OK; }
  HRESULT GetFormat(AM_MEDIA_TYPE** mt) override {
    if (mt) *mt = nullptr;
    return mt ? E_NOTIMPL : E_POINTER;
  }
};

class TimecodeReaderFilter : public vtl::filterkit::AudioTemplate::Filter, public ITimecodeReaderFilter {
 public:
  TimecodeReaderFilter(LONG* module_lock, IUnknown* outer)
      : vtl::filterkit::AudioTemplate::Filter(module_lock, outer), video_in_(this), output_(this), dv_in_(this) {
    set_pins({&video_in_, &output_, &dv_in_});
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return vtl::filterkit::AudioTemplate::Filter::QueryInterface(riid, ppv);
  }
  ULONG AddRef() override { return vtl::filterkit::AudioTemplate::Filter::AddRef(); }
  ULONG Release() override { return vtl::filterkit::AudioTemplate::Filter::Release(); }

  HRESULT SetTimecodeSource(IAMTimecodeReader* source) override {
    if (!source) return E_FAIL;
    ComPtr<IAMTimecodeReader> taken;
    taken.attach(source);
    {
      std::lock_guard<std::mutex> l(source_m_);
      std::swap(source_, taken);
    }
    return S_OK;  // the one held before goes outside the lock
  }
  HRESULT SetTimecodeCallback(TimecodeDigitsCallback callback) override {
    if (!callback) return E_FAIL;
    callback_.store(callback);
    return S_OK;
  }

  HRESULT query_control_interface(REFIID riid, void** ppv) override {
    if (riid != IID_ITimecodeReaderFilter)
      return vtl::filterkit::AudioTemplate::Filter::query_control_interface(riid, ppv);
    *ppv = static_cast<ITimecodeReaderFilter*>(this);
    AddRef();
    return S_OK;
  }
  const CLSID& class_id() const override { return CLSID_TimecodeReaderFilter; }
  // The input that feeds the output: "Input" when connected, else "Input2" when connected.
  vtl::filterkit::AudioTemplate::Inpin* input_pin() override {
    if (video_in_.is_connected() || !dv_in_.is_connected()) return &video_in_;
    return &dv_in_;
  }
  vtl::filterkit::AudioTemplate::Outpin* output_pin() override { return &output_; }

  TimecodeVideoInputPin& video_in() { return video_in_; }
  TimecodeDvInputPin& dv_in() { return dv_in_; }
  TimecodeOutputPin& output() { return output_; }

  void ReportTimecode(IMediaSample* sample) {
    ComPtr<IAMTimecodeReader> source;
    {
      std::lock_guard<std::mutex> l(source_m_);
      source = source_;
    }
    TimecodeDigitsCallback callback = callback_.load();
    if (!source || !callback) return;
    TIMECODE_SAMPLE tc{};
    tc.timecode.s.dwFrames = 0;
    tc.dwFlags = kTimecodeReadFlag;
    if (FAILED(source->GetTimecode(&tc))) return;
    // A sample without a start time cannot be matched with a frame downstream.
    REFERENCE_TIME start = 0, stop = 0;
    if (FAILED(sample->GetTime(&start, &stop))) return;
    BYTE digits[8];
    for (int i = 0; i < 8; ++i) digits[i] = static_cast<BYTE>((tc.timecode.s.dwFrames >> (4 * i)) & 0xF);
    const int64_t at = start;
    callback(&at, digits);
  }

 private:
  TimecodeVideoInputPin video_in_;
  TimecodeOutputPin output_;
  TimecodeDvInputPin dv_in_;
  // Set before the filter is connected, read for every sample on the streaming thread; a
  // sample holds its own reference while it asks, so a replacement cannot pull it away.
  std::mutex source_m_;
  ComPtr<IAMTimecodeReader> source_;
  std::atomic<TimecodeDigitsCallback> callback_{nullptr};
};

TimecodeInputPin::TimecodeInputPin(TimecodeReaderFilter* filter, const wchar_t* id, ULONG block)
    : vtl::filterkit::AudioTemplate::Inpin(filter, id), TimecodePin(filter) {
  set_block_room(block);
}

HRESULT TimecodeInputPin::negotiate(const AM_MEDIA_TYPE* mt) {
  if (!fits(mt)) return VFW_E_TYPE_NOT_ACCEPTED;
  take_type(*mt, id_.c_str());
  timecode_filter_->output().SetMediaTypeFromInput();
  return S_OK;
}

HRESULT TimecodeInputPin::Disconnect() {
  const HRESULT hr = vtl::filterkit::AudioTemplate::Inpin::Disconnect();
  // The other input, still connected, feeds the output from now on.
  vtl::filterkit::AudioTemplate::MutexLock l(timecode_filter_);
  timecode_filter_->output().SetMediaTypeFromInput();
  return hr;
}

HRESULT TimecodeInputPin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  timecode_filter_->ReportTimecode(sample);
  IMemInputPin* down = timecode_filter_->output().downstream();
  return down ? down->Receive(sample) : S_FALSE;
}

TimecodeOutputPin::TimecodeOutputPin(TimecodeReaderFilter* filter)
    : vtl::filterkit::AudioTemplate::Outpin(filter, L"Output"), TimecodePin(filter) {
  set_block_room(kVideoBlock);
}

void TimecodeOutputPin::SetMediaTypeFromInput() {
  if (is_connected()) return;
  const TimecodeVideoInputPin& video = timecode_filter_->video_in();
  const TimecodeDvInputPin& dv = timecode_filter_->dv_in();
  if (video.has_agreed_type() && video.agreed_type().majortype == MEDIATYPE_Video)
    take_type(video.agreed_type(), L"Output");
  else if (dv.has_agreed_type() && dv.agreed_type().majortype == MEDIATYPE_Interleaved)
    take_type(dv.agreed_type(), L"Output");
}

HRESULT TimecodeOutputPin::connect_type(const AM_MEDIA_TYPE* given) {
  if (timecode_filter_->video_in().is_connected()) {
    if (given && !is_video(given)) return VFW_E_TYPE_NOT_ACCEPTED;
  } else if (timecode_filter_->dv_in().is_connected()) {
    if (given && !is_dv(given)) return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return has_agreed_type() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

}  // namespace

HRESULT CreateTimecodeReaderFilter(IUnknown* outer, REFIID riid, void** out) {
  return vtl::filterkit::AudioTemplate::create<TimecodeReaderFilter>(nullptr, outer, riid, out);
}

}  // namespace vtl::timecode
