// Feeds arbitrary bytes to the chunk reader after a valid server handshake, in slices
// whose size the input chooses, and decodes every command message it returns.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtmp/amf.h"
#include "rtmp/chunk_layer.h"

// Each call builds a fresh layer, reads the input through it and runs write steps between slices,
// so reading and writing act on the same connection state.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vtl::rtmp;
  if (size < 1) return 0;
  ManualClock clock;
  RtmpChunkLayer layer(&clock);
  std::vector<uint8_t> sink;
  layer.SetWriter([&](const uint8_t* p, size_t n) {
    // Emptied once past 1 MiB, so output cannot pile up over a long input.
    if (sink.size() > (1u << 20)) sink.clear();
    sink.insert(sink.end(), p, p + n);
    return n;
  });
  // Byte 0 gives 1-byte slices, 255 gives 256, so headers can split across reads.
  const size_t slice = size_t(data[0]) + 1;
  ++data;
  --size;
  // 3073 bytes: the version byte, then two 1536-byte handshake blocks.
  std::vector<uint8_t> hs(1 + 2 * 1536, 0);
  hs[0] = 3;
  const uint8_t* p = hs.data();
  size_t n = hs.size();
  while (n) layer.Read(p, n);
  bool more = true;
  for (int i = 0; i < 8 && more; ++i) layer.WriteStep(more);
  while (size > 0 && !layer.protocol_error()) {
    size_t take = size < slice ? size : slice;
    const uint8_t* q = data;
    size_t m = take;
    while (m > 0 && !layer.protocol_error()) {
      MessagePtr msg = layer.Read(q, m);
      if (msg && msg->type == kMsgCommand) {
        AmfCodec c;
        c.InitRead(msg->data(), msg->length());
        AmfValue v;
        // An overrun also returns 9, so truncated commands end here.
        for (int k = 0; k < 6 && c.Value(v) != kAmfObjectEnd; ++k) {
        }
      }
    }
    layer.AcknowledgeIfDue(1);
    for (int i = 0; i < 4; ++i) layer.WriteStep(more);
    data += take;
    size -= take;
  }
  return 0;
}
