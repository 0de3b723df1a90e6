/*
 * Opens libavformat and libavdevice at run time and fills a table of function pointers for the
 * callers. Both public functions keep their result in a function-local static, so the work is done
 * once, even with several threads calling, and a failure is remembered as well. The libraries are
 * not closed again, which keeps the pointers valid.
 */
#include "libav_loaded.h"

#include <dlfcn.h>

// Two steps are needed: `#x` alone would give the macro's name instead of the version number.
#define VTL_LIBAV_STRING2(x) #x
#define VTL_LIBAV_STRING(x) VTL_LIBAV_STRING2(x)

namespace vtl::devices {
namespace {

// The library the headers were written for: the same major version, so the same interface.
void* Open(const char* soname) { return dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

template <typename F>
bool Find(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

const LibavFormat* LoadLibavformat() {
  static LibavFormat f;
  void* lib = Open("libavformat.so." VTL_LIBAV_STRING(LIBAVFORMAT_VERSION_MAJOR));
  if (!lib) return nullptr;
#define VTL_FIND(name) Find(lib, #name, f.name)
  const bool all = VTL_FIND(avformat_alloc_output_context2) && VTL_FIND(avformat_alloc_context) &&
                   VTL_FIND(avformat_free_context) && VTL_FIND(avformat_new_stream) &&
                   VTL_FIND(avformat_write_header) && VTL_FIND(avformat_open_input) && VTL_FIND(avformat_close_input) &&
                   VTL_FIND(av_find_input_format) && VTL_FIND(av_write_frame) && VTL_FIND(av_read_frame) &&
                   VTL_FIND(avio_alloc_context) && VTL_FIND(avio_context_free) && VTL_FIND(avio_flush);
#undef VTL_FIND
  // All or nothing: callers that get a table need not test single entries.
  return all ? &f : nullptr;
}

}  // namespace

const LibavFormat* Libavformat() {
  static const LibavFormat* const loaded = LoadLibavformat();
  return loaded;
}

bool RegisterLibavDevices() {
  static const bool registered = [] {
    // avdevice_register_all adds its inputs to libavformat, so that library must load first.
    if (!Libavformat()) return false;
    void* lib = Open("libavdevice.so." VTL_LIBAV_STRING(LIBAVDEVICE_VERSION_MAJOR));
    decltype(&::avdevice_register_all) register_all = nullptr;
    if (!lib || !Find(lib, "avdevice_register_all", register_all)) return false;
    register_all();
    return true;
  }();
  return registered;
}

}  // namespace vtl::devices
