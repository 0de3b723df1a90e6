/*
 * Resolves FFmpeg functions at run time with dlopen and dlsym into static tables of function
 * pointers. Each public getter runs its loader through a function-local static, so concurrent
 * first callers wait for one load and share its result. A failure is kept too: later calls return
 * null without another attempt. The libavformat loader goes through the libavcodec getter, and
 * device registration through the libavformat one, so callers need no order of their own. No
 * handle is closed, which keeps the pointers valid.
 */
#include "libav/loaded.h"

#include <dlfcn.h>

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

// Two macros are needed because # does not expand its operand: the outer one expands the version
// macro first, so a major version of 60 gives "60" and not the macro's name.
#define VTL_LIBAV_STRING2(x) #x
#define VTL_LIBAV_STRING(x) VTL_LIBAV_STRING2(x)

namespace vtl::libav {
namespace {

// The library the headers were written for: the same major version, so the same interface.
void* Open(const char* soname) { return dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

template <typename F>
bool Find(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

// Expects locals named lib and f; the field's name is also the symbol looked up, so the two cannot
// drift apart.
#define VTL_FIND(name) Find(lib, #name, f.name)

const LibavCodec* LoadLibavcodec() {
  static LibavCodec f;
  void* lib = Open("libavcodec.so." VTL_LIBAV_STRING(LIBAVCODEC_VERSION_MAJOR));
  if (!lib) return nullptr;
  // The chain stops at the first missing symbol and leaves the later fields null, so the table is
  // handed out only when complete.
  const bool all = VTL_FIND(avcodec_find_encoder) && VTL_FIND(avcodec_find_decoder) &&
                   VTL_FIND(avcodec_alloc_context3) && VTL_FIND(avcodec_free_context) && VTL_FIND(avcodec_open2) &&
                   VTL_FIND(avcodec_flush_buffers) && VTL_FIND(avcodec_parameters_from_context) &&
                   VTL_FIND(avcodec_send_frame) && VTL_FIND(avcodec_receive_packet) && VTL_FIND(avcodec_send_packet) &&
                   VTL_FIND(avcodec_receive_frame) && VTL_FIND(av_packet_alloc) && VTL_FIND(av_packet_free) &&
                   VTL_FIND(av_packet_unref) && VTL_FIND(av_packet_rescale_ts) && VTL_FIND(av_new_packet);
  return all ? &f : nullptr;
}

const LibavFormat* LoadLibavformat() {
  static LibavFormat f;
  f.codec = Libavcodec();
  if (!f.codec) return nullptr;
  void* lib = Open("libavformat.so." VTL_LIBAV_STRING(LIBAVFORMAT_VERSION_MAJOR));
  if (!lib) return nullptr;
  const bool all = VTL_FIND(avformat_alloc_output_context2) && VTL_FIND(avformat_alloc_context) &&
                   VTL_FIND(avformat_free_context) && VTL_FIND(avformat_new_stream) &&
                   VTL_FIND(avformat_write_header) && VTL_FIND(avformat_open_input) && VTL_FIND(avformat_close_input) &&
                   VTL_FIND(av_find_input_format) && VTL_FIND(av_write_frame) && VTL_FIND(av_read_frame) &&
                   VTL_FIND(avio_alloc_context) && VTL_FIND(avio_context_free) && VTL_FIND(avio_flush);
  return all ? &f : nullptr;
}

const LibswScale* LoadLibswscale() {
  static LibswScale f;
  void* lib = Open("libswscale.so." VTL_LIBAV_STRING(LIBSWSCALE_VERSION_MAJOR));
  if (!lib) return nullptr;
  const bool all = VTL_FIND(sws_getCachedContext) && VTL_FIND(sws_scale) && VTL_FIND(sws_freeContext);
  return all ? &f : nullptr;
}

#undef VTL_FIND

}  // namespace

const LibavCodec* Libavcodec() {
  static const LibavCodec* const loaded = LoadLibavcodec();
  return loaded;
}

const LibavFormat* Libavformat() {
  static const LibavFormat* const loaded = LoadLibavformat();
  return loaded;
}

const LibswScale* Libswscale() {
  static const LibswScale* const loaded = LoadLibswscale();
  return loaded;
}

void QuietLibav() {
  // The level is process-wide in libavutil; setting it once leaves a level chosen afterwards
  // untouched by later calls.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

bool RegisterLibavDevices() {
  static const bool registered = [] {
    if (!Libavformat()) return false;
    void* lib = Open("libavdevice.so." VTL_LIBAV_STRING(LIBAVDEVICE_VERSION_MAJOR));
    decltype(&::avdevice_register_all) register_all = nullptr;
    if (!lib || !Find(lib, "avdevice_register_all", register_all)) return false;
    register_all();
    return true;
  }();
  return registered;
}

}  // namespace vtl::libav
