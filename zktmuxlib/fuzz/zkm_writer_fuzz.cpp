// The ZKM writer over arbitrary tag bodies: the first byte of each record picks the kind and
// codec flag, the next two its length; the writer must never read outside a body, whatever
// the AVC NAL lengths, slice headers or AAC packet types claim.
#include <cstdint>
#include <cstring>

#include "zktmux/zkm_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZkmWriter w;
  if (w.Open(1, 1, 1, 1, size > 0 && (data[0] & 1), 0,
             vtl::zktmux::zkm::MakeAudioTrackParams(44100, 2, size > 0 && (data[0] & 1) ? 1024 : 0),
             vtl::zktmux::zkm::MakeVideoTrackParams(64, 48, 25.0), L"/dev/null", 1.0, 1) != 0)
    return 0;
  size_t pos = size > 0 ? 1 : 0;
  uint32_t t = 0;
  while (pos + 3 <= size) {
    const uint8_t sel = data[pos];
    size_t len = (size_t{data[pos + 1]} << 8) | data[pos + 2];
    pos += 3;
    if (len > size - pos) len = size - pos;
    // Each body in its own exact-size block, so that an overread is caught.
    uint8_t* body = new uint8_t[len ? len : 1];
    if (len) std::memcpy(body, data + pos, len);
    w.WriteTag(sel % 3, (sel >> 2) & 1, len ? body : nullptr, static_cast<uint32_t>(len), t);
    delete[] body;
    t += sel >> 3;
    pos += len;
  }
  w.SetMetadata("title", "fuzz");
  w.Finish(t / 1000.0, t / 1000.0, 1);
  return 0;
}
