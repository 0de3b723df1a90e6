// The H.264 encoder filter "H264 Compressor": "Input" takes YUV frames, the engine encodes
// them, "Output" carries one NAL unit per sample (ZKT7) and "Preview" the engine's
// reconstructed pictures. Two engine slots let a bit-rate change start a new engine
// instance while the old one still owes output; NAL handlers keep the order of delivery.
#pragma once

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "corbrin/corbrin.h"
#include "dshow/scoped_lock.h"
#include "filterkit/diagnostics.h"
#include "filterkit/encoder_filter.h"
#include "h264/h264_interfaces.h"

namespace vtl::h264 {

// Locked FIFO; pop() of an empty queue answers a null sample or time 0. A queue of
// samples holds a reference on each: clear() and the destructor give them back.
template <class T>
class LockedQueue {
 public:
  ~LockedQueue() { clear(); }
  void push(T v) {
    vtl::dshow::ScopedLock g(m_);
    q_.push_back(std::move(v));
  }
  T pop() {
    vtl::dshow::ScopedLock g(m_);
    if (q_.empty()) return T{};
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  bool empty() {
    vtl::dshow::ScopedLock g(m_);
    return q_.empty();
  }
  size_t count() {
    vtl::dshow::ScopedLock g(m_);
    return q_.size();
  }
  void clear() {
    {
      // The NAL handler clears the idle slot's queues on every unit: an empty queue costs
      // no allocation (a standard deque allocates as it is made).
      vtl::dshow::ScopedLock g(m_);
      if (q_.empty()) return;
    }
    std::deque<T> q;  // what it holds goes outside the lock
    {
      vtl::dshow::ScopedLock g(m_);
      q.swap(q_);
    }
  }

 private:
  std::mutex m_;
  std::deque<T> q_;
};

// Of performance-counter values.
using TimeQueue = LockedQueue<int64_t>;

// Of referenced samples: push takes a reference, pop hands it over.
class SampleQueue : public LockedQueue<ComPtr<IMediaSample>> {
 public:
  using LockedQueue::push;
  void push(IMediaSample* s) {
    if (s) LockedQueue::push(ComPtr<IMediaSample>(s));
  }
};

class FilterZktEncH264;

class PinInputZktEncH264 : public vtl::filterkit::EncoderInputPin {
 public:
  explicit PinInputZktEncH264(FilterZktEncH264* f);
  HRESULT encode(IMediaSample* sample) override;
  HRESULT ReceiveCanBlock() override { return S_OK; }
  int64_t accepted_frames() const { return accepted_; }

 private:
  FilterZktEncH264* owner_;
  int64_t accepted_ = 0;
};

class PinOutputZktEncH264 : public vtl::filterkit::EncoderOutputPin {
 public:
  explicit PinOutputZktEncH264(FilterZktEncH264* f);
  bool check_media_type(const AM_MEDIA_TYPE* candidate) override;
};

class PinPreviewZktEncH264 : public vtl::filterkit::PreviewPin {
 public:
  explicit PinPreviewZktEncH264(FilterZktEncH264* f);
};

// The statistics periods in seconds, from the section [h264_settings] of "custom.ini" in
// `folder`: LOGDURATION (default 60) and SUMMARYDURATION (default 600); 0 or a text that is
// no number keeps the default.
void ReadH264Settings(const std::wstring& folder, float* log_duration, float* summary_duration);

class FilterZktEncH264 : public vtl::filterkit::EncoderFilter {
 public:
  FilterZktEncH264(LONG* module_counter, IUnknown* outer, const CorbrinApi* engine = nullptr);
  ~FilterZktEncH264() override;

  HRESULT nondelegating_query_interface(REFIID riid, void** ppv) override;

  // hooks of the template
  const CLSID& class_id() const override { return CLSID_ZktEncH264; }
  const GUID& property_page() const override { return GUID_NULL; }
  const IID& control_iid() const override { return IID_IH264Compressor; }
  IUnknown* control_interface() override { return &iface_; }
  void output_proposal(MediaType* out) override;
  void* persist_block() override { return nullptr; }
  ULONG persist_size() const override { return 0; }
  PinInputZktEncH264& in_pin() override { return input_pin_; }
  PinOutputZktEncH264& out_pin() override { return output_pin_; }
  PinPreviewZktEncH264& preview_pin() override { return preview_pin_; }
  MediaType unsized_type(const GUID& sub) override;
  std::span<const GUID* const> input_subtypes() override;
  std::span<const GUID* const> preview_subtypes() override;
  void coded_types(MediaTypeList* out) override;
  HRESULT begin_streaming(REFERENCE_TIME) override { return start_engine(); }
  void end_streaming() override;
  // What the engine still holds is delivered before the end of the stream.
  void before_end_of_stream() override;

  IH264Compressor* compressor() { return &iface_; }

  // Encodes one frame (under the filter mutex).
  HRESULT Transform(IMediaSample* in, IMediaSample* out, IMediaSample* preview);
  // Queues an output sample for the active slot.
  void queue_output(IMediaSample* out);
  // Delivers what the engine still owes (end of stream): every slot is finished.
  void drain();
  // Frees buffers held by a stalled old engine so a blocked allocator can hand out samples.
  bool relieve_output_pressure();
  // Output samples waiting in the slots' queues.
  size_t queued_samples();
  // Frame thinning step of the input pin: true when this frame is dropped.
  bool thin_frame();

  // Inspection for tests.
  const uint8_t* settings() const { return settings_; }
  int active_slot() const { return active_; }
  size_t held(int slot) { return slots_[slot].hold.count(); }
  size_t queued(int slot) { return slots_[slot].free.count(); }
  bool slot_open(int slot) const { return slots_[slot].handle != nullptr; }
  int32_t thinning_period() const { return thin_n_; }
  int32_t frame_rate_milli() const { return fps_milli_; }
  float log_duration() const { return log_duration_; }
  float summary_duration() const { return summary_duration_; }
  long output_frames() const { return output_frames_; }
  size_t preview_ring_slots() const;  // slots of the preview ring allocated so far
  REFERENCE_TIME last_start = kNoTime;

  // The IH264Compressor operations.
  HRESULT set_TargetBitRate(int32_t kbps);
  HRESULT get_TargetBitRate(int32_t* kbps);
  HRESULT change_TargetBitRate(int32_t kbps, int32_t flag);
  HRESULT set_FrameRatePercent(int32_t percent);
  HRESULT set_Profile(int32_t profile);
  HRESULT get_Profile(int32_t* profile);
  HRESULT set_Level(int32_t level);
  HRESULT get_Level(int32_t* level);
  HRESULT set_FrameRate(double fps);
  HRESULT get_FrameRate(double* fps);
  HRESULT GetDecoderConfig(uint8_t** record, uint32_t* length);

 private:
  struct Slot {
    CorbrinHandle handle = nullptr;
    CorbrinStream* stream = nullptr;
    TimeQueue times;
    SampleQueue free, hold;
  };
  class Compressor : public IH264Compressor {
   public:
    explicit Compressor(FilterZktEncH264* f) : f_(f) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return f_->QueryInterface(riid, ppv); }
    ULONG AddRef() override { return f_->AddRef(); }
    ULONG Release() override { return f_->Release(); }
    HRESULT set_TargetBitRate(int32_t v) override { return f_->set_TargetBitRate(v); }
    HRESULT get_TargetBitRate(int32_t* v) override { return f_->get_TargetBitRate(v); }
    HRESULT change_TargetBitRate(int32_t v, int32_t fl) override { return f_->change_TargetBitRate(v, fl); }
    HRESULT set_FrameRatePercent(int32_t v) override { return f_->set_FrameRatePercent(v); }
    HRESULT reserved5(int32_t) override { return S_OK; }
    HRESULT reserved6(int32_t) override { return S_OK; }
    HRESULT set_Profile(int32_t v) override { return f_->set_Profile(v); }
    HRESULT get_Profile(int32_t* v) override { return f_->get_Profile(v); }
    HRESULT set_Level(int32_t v) override { return f_->set_Level(v); }
    HRESULT get_Level(int32_t* v) override { return f_->get_Level(v); }
    HRESULT set_FrameRate(double v) override { return f_->set_FrameRate(v); }
    HRESULT get_FrameRate(double* v) override { return f_->get_FrameRate(v); }
    HRESULT GetDecoderConfig(uint8_t** r, uint32_t* l) override { return f_->GetDecoderConfig(r, l); }

   private:
    FilterZktEncH264* f_;
  };

  static void on_nal_unit(const uint8_t* chunk, int32_t length, int32_t flag, void* user);
  static void on_nal_unit_alt(const uint8_t* chunk, int32_t length, int32_t flag, void* user);
  void handle_nal(int i, const uint8_t* chunk, int32_t length);
  void count_output_frame();
  bool seconds_now(double* seconds, const char* error);
  bool check_settings();
  void load_defaults(int32_t preset);
  void apply_connection_formats();
  HRESULT open_slot(int i, const char* name);
  void retire_slot(int i, bool clear_queues);
  HRESULT start_engine();
  void free_ring();
  // Ring slot i, allocated and its descriptor laid out on first use; null when out of memory.
  uint8_t* ring_slot(int i);
  // Points the planes of a preview descriptor (fourcc set) at a picture buffer laid out for it.
  void lay_out_preview(PreviewFrameDescriptor* d, uint8_t* base) const;
  // Zeroes the bytes that pad the rows of a 24-bit preview picture, which the engine leaves.
  void clear_row_padding(const PreviewFrameDescriptor& d, uint8_t* base) const;
  int32_t rd(size_t off) const;
  void wr(size_t off, int32_t v);
  // The bit rate (bit/s) the engine codes at, into the settings record.
  void store_bit_rate(int32_t bits);

  Compressor iface_;
  PinInputZktEncH264 input_pin_;
  PinOutputZktEncH264 output_pin_;
  PinPreviewZktEncH264 preview_pin_;
  const CorbrinApi* engine_;
  alignas(8) uint8_t settings_[kCorbrinSettingsSize];
  int32_t width_ = 0, height_ = 0, fps_milli_ = 0;
  REFERENCE_TIME frame_time_ = 0;  // the input's AvgTimePerFrame: the exact frame rate
  int32_t profile_ = kH264BaseProfile, level_ = 31;
  double requested_fps_ = 15.0;
  Slot slots_[2];
  std::atomic<int> active_{0};
  int32_t start_options_ = 0;
  int32_t start_block_[10] = {};
  uint32_t encode_flags_ = 0;
  // The ring's buffers are allocated when a shown picture first needs its slot, and left
  // unwritten until the engine writes one: while a preview sample is free the engine writes
  // into the sample itself (see Transform), so they stay untouched.
  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t[], FreeDeleter> ring_[10];  // zeroed by calloc, so not touched yet
  PreviewFrameDescriptor desc_[10] = {};
  uint32_t write_counter_ = 0;
  int read_index_ = 0;
  int32_t preview_size_ = 0;
  bool thinning_ = false;
  int32_t thin_percent_ = 100, thin_n_ = 2147483647, thin_counter_ = 0;
  // Diagnostics: created disabled, so their lines reach no file unless a log is enabled.
  TextLog temp_stats_log_, encoder_log_, stats_log_, adjust_log_, adjust_log1_;
  float log_duration_ = 60, summary_duration_ = 600;
  double last_stats_time_ = 0, last_summary_time_ = 0;
  long output_frames_ = 0, frames_at_last_stats_ = 0;
};

}  // namespace vtl::h264
