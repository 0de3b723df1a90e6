// Fuzz target: the WAV reader of the MP3 tools, then a short encode of what it accepted.
#include <cstddef>
#include <cstdint>

#include "mp3enc_api.h"
#include "wav.h"

// Parses the input as WAV and encodes only mono or stereo clips of at most 20000 samples. Each
// encode call lowers left by what it consumed, which moves pos forward; null input then drains the
// encoder until it fails or yields no bytes. Both loops are bounded, so a call without progress
// cannot hang the run, and the handle is closed even when open or init fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtl_tools::WavData w;
  if (!vtl_tools::parse_wav(data, size, w).empty()) return 0;
  if (w.channels < 1 || w.channels > 2 || w.samples.size() > 20000) return 0;
  vtl::mp3::Mp3EncHandle* h = nullptr;
  if (vtl::mp3::Mp3EncOpen(&h, w.rate, 64000 * w.channels, w.channels, 0) == 0) {
    int per = 0;
    if (vtl::mp3::Mp3EncInit(h, &per) == 0) {
      static uint8_t out[16384];
      int left = static_cast<int>(w.samples.size()), next = 0, bytes = 0;
      int pos = 0;
      for (int guard = 0; left > 0 && guard < 1000; ++guard) {
        int before = left;
        if (vtl::mp3::Mp3EncEncode(h, w.samples.data() + pos, &left, &next, sizeof out, out, &bytes)) break;
        pos += before - left;
      }
      int zero = 0;
      for (int guard = 0; guard < 50; ++guard) {
        if (vtl::mp3::Mp3EncEncode(h, nullptr, &zero, &next, sizeof out, out, &bytes) || bytes == 0) break;
      }
    }
  }
  vtl::mp3::Mp3EncClose(h);
  return 0;
}
