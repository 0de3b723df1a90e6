// The encoder shape of the video family: "Input" takes frames, "Output" carries the coded
// stream and "Preview" a picture of what was just encoded, delivered on a thread of its own
// so a slow renderer never holds up the encoder. The template carries the three pins, their
// type lists, the connection rules, the preview delivery and the state changes; a concrete
// encoder supplies the hooks (its coded types, streaming start and end, the frame work in its
// input pin's Receive).
#pragma once

#include <condition_variable>
#include <functional>
#include <string>
#include <mutex>
#include <span>
#include <thread>

#include "filterkit/frame_queue.h"
#include "filterkit/interfaces.h"
#include "filterkit/video_filter.h"

namespace vtl::filterkit {

class EncoderFilter;

// A coded picture type of the encoders: 12 bits a pixel, the image size of a 4:2:0 picture
// as the nominal sample size, samples of varying size with temporal compression.
MediaType coded_video_type(const GUID& sub, LONG width, LONG height, REFERENCE_TIME avg);

// The `key=value` lines of one section of an encoder's settings file (custom.ini), in file
// order: names and values trimmed, the section's name compared without regard to case, blank
// and comment lines (";", "#") skipped. `take` is called with each until it answers false.
// False when the file cannot be opened.
bool ReadIniSection(const std::string& path, const std::string& section,
                    const std::function<bool(const std::string& key, const std::string& value)>& take);
// The same ASCII text but for the case of its letters.
bool SameTextNoCase(const std::string& a, const std::string& b);

class EncoderInputPin : public PinInput<VideoFilter> {
 public:
  // forward_under_mutex: end of stream, flushes and segments are passed downstream while
  // holding the filter mutex (else only the connected pins are looked up under it).
  EncoderInputPin(EncoderFilter* f, bool forward_under_mutex);

  // Refused while either output pin is connected: the input connects first.
  HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  HRESULT Disconnect() override;
  HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;
  // Into the encoder's input queue while it runs one, else straight to encode.
  HRESULT Receive(IMediaSample* sample) override;
  // The encoder finishes its pictures first (the queued ones too).
  HRESULT EndOfStream() override;
  // The queued frames are given up.
  HRESULT BeginFlush() override;

  // The encoder's work on one frame, on the delivering thread or the queue's (default: the
  // frame is taken and nothing comes of it).
  virtual HRESULT encode(IMediaSample*) { return S_OK; }

 protected:
  // Passed to the output pin's peer, then (when it succeeded) to the preview pin's peer.
  HRESULT pass_downstream(const std::function<HRESULT(IPin*)>& call) override;

  EncoderFilter* encoder_;

 private:
  bool forward_under_mutex_;
};

class EncoderOutputPin : public PinOutput<VideoFilter> {
 public:
  explicit EncoderOutputPin(EncoderFilter* f, const wchar_t* id = L"Output");
  HRESULT Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) override;
  HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) override;
  HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;

  // The pair check: the input accepts its own type, this pin accepts mt, sizes agree.
  bool pair_ok(const AM_MEDIA_TYPE* mt);

 protected:
  // The refusals every Connect starts with (connected, not stopped, input unconnected) and
  // the receiver's IMemInputPin; under the filter mutex.
  HRESULT begin_connect(IPin* receive_pin, IMemInputPin** mem);
  // ReceiveConnection on the receiver, then the allocator with at least min_buffers of at
  // least min_bytes.
  HRESULT finish_connect(IPin* receive_pin, IMemInputPin* mem, const AM_MEDIA_TYPE* mt, LONG min_buffers,
                         LONG min_bytes);
  // Seeking goes to the source feeding this filter's own input pin.
  IMediaSeeking* upstream_seeking() override;
  EncoderFilter* encoder_;
};

// How the preview pin answers where the encoders' preview pins differ.
struct PreviewRules {
  // The pin-category Get with no buffer and size 0 reports the size; a missing or short
  // buffer is then E_INVALIDARG (else E_POINTER and E_UNEXPECTED).
  bool category_size_query = false;
  // QuerySupported with no pointer answers E_POINTER (else S_OK).
  bool null_support_fails = true;
  // A partially specified type given to Connect filters the candidate lists instead of
  // being tried directly.
  bool partial_type_filters = true;
};

class PreviewPin : public EncoderOutputPin, public IKsPropertySet {
 public:
  PreviewPin(EncoderFilter* f, PreviewRules rules);
  ~PreviewPin() override;
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return EncoderOutputPin::AddRef(); }
  ULONG Release() override { return EncoderOutputPin::Release(); }
  HRESULT Connect(IPin* receive_pin, const AM_MEDIA_TYPE* mt) override;
  HRESULT Disconnect() override;
  // Any listed picture type, whatever check the coded output pin applies.
  bool check_media_type(const AM_MEDIA_TYPE* candidate) override {
    return Pin<VideoFilter>::check_media_type(candidate);
  }
  HRESULT Set(REFGUID, DWORD, void*, DWORD, void*, DWORD) override { return E_NOTIMPL; }
  HRESULT Get(REFGUID set, DWORD id, void* instance, DWORD instance_size, void* data, DWORD size,
              DWORD* returned) override;
  HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) override;

  // The preview subtypes, sized like the input connection while there is one.
  void rebuild_types();

  bool thread_running();
  bool has_pending();
  // Makes s the pending sample (its reference passes to the pin, s is left empty) and wakes
  // the thread; false (and s untouched) when a sample is already pending or no thread runs.
  bool hand_off(ComPtr<IMediaSample>& s);
  void stop_delivery_thread();
  // The allocator to take a preview sample from when the pin can deliver one: connected
  // to something that shows pictures (not a null renderer), with a receiver, a running thread
  // and an allocator; else null, and the encoder makes no preview picture. Called under the
  // filter mutex.
  ComPtr<IMemAllocator> delivery_allocator();
  // A preview sample from a, never waiting (a picture skipped rather than the encoder held
  // up); previous-frame-skipped when the coded sample is a discontinuity. Null when none is free.
  static ComPtr<IMediaSample> take_buffer(IMemAllocator* a, IMediaSample* coded);

 private:
  void start_delivery_thread();
  void delivery_thread();
  PreviewRules rules_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool quit_ = false, deliver_ = false, running_ = false;
  ComPtr<IMediaSample> pending_;
  ComPtr<IMemInputPin> receiver_;  // held for the thread while it runs
};

// The encoder filter of the family. Derived filters own the three pins (answered through
// in_pin, out_pin and preview_pin) and call init_encoder_pins() at the end of their
// constructor.
class EncoderFilter : public VideoFilter {
 public:
  using VideoFilter::VideoFilter;

  // Leaving the stopped state runs begin_streaming first; its failure is returned. Running
  // starts the input queue when it has a depth.
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME start) override;
  // The input queue's thread ends before the filter stops (it takes the filter mutex).
  HRESULT Stop() override;
  // Answers IEncoderQueue, then the video family's interfaces.
  HRESULT nondelegating_query_interface(REFIID riid, void** ppv) override;
  FrameQueue& input_queue() { return queue_; }
  // The queue's depth may change (the filter is stopped).
  bool queue_may_change() {
    MutexGuard g(mutex());
    return stopped();
  }
  IEncoderQueue* queue_interface() { return &queue_part_; }
  // A frame lost before the encoder: an empty sample with its times goes downstream, which
  // the multiplexer counts as a dropped frame.
  void deliver_lost(REFERENCE_TIME start, REFERENCE_TIME stop);
  int32_t pin_count() override { return 3; }
  BasePin* get_pin(int32_t index) override;

  // VideoFilter hooks every encoder answers alike.
  void input_types(MediaTypeList* out) override;
  // The output connection type while connected, else coded_types.
  void output_types(bool initial, MediaTypeList* out) override;
  bool check_transform(const AM_MEDIA_TYPE* in, const AM_MEDIA_TYPE* out) override;
  HRESULT transform(IMediaSample*, IMediaSample*) override { return E_UNEXPECTED; }
  HRESULT start_streaming() override;
  HRESULT stop_streaming() override;
  void on_input_connected() override;
  // Both output connections end at both sides, through the graph when there is one.
  void on_input_disconnected() override;

  // ----- encoder hooks
  virtual EncoderInputPin& in_pin() = 0;
  virtual EncoderOutputPin& out_pin() = 0;
  virtual PreviewPin& preview_pin() = 0;
  // A type of subtype sub without a frame size (input and preview lists while the input is
  // unconnected).
  virtual MediaType unsized_type(const GUID& sub) = 0;
  virtual std::span<const GUID* const> input_subtypes() = 0;
  virtual std::span<const GUID* const> preview_subtypes() = 0;
  // The output list while the output pin is unconnected.
  virtual void coded_types(MediaTypeList* out) = 0;
  // The least size of an output buffer (default: none beyond the template's).
  virtual LONG output_buffer_size() { return 0; }
  // Leaving the stopped state, under the filter mutex (start is 0 for Pause).
  virtual HRESULT begin_streaming(REFERENCE_TIME start) = 0;
  // Entering the stopped state, before the allocators are decommitted.
  virtual void end_streaming() = 0;
  // Called by the input pin's EndOfStream before it is passed on (no mutex held).
  virtual void before_end_of_stream() {}

 protected:
  void init_encoder_pins();  // builds the three type lists

 private:
  FrameQueue queue_;
  EncoderQueuePart<EncoderFilter> queue_part_{this, &queue_};
};

}  // namespace vtl::filterkit
