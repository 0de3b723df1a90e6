// Decodes arbitrary bytes as a server's call result or data message, the way the engine does:
// one value from the start, then the rest value by value, and the publish-code scan. None of
// it may crash, hang, recurse without bound or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/amf0.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vtl::engine;
  // A copy of exactly `size` bytes, so a read past the end is caught by the sanitizer.
  std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* cursor = bytes.data();
  size_t remaining = bytes.size();
  size_t said = 0;
  const Amf0Diagnostic count = [&](const std::string&) { ++said; };
  while (remaining > 0) {
    const size_t before = remaining;
    std::unique_ptr<Amf0Value> value;
    const int type = amf0_read_value(cursor, remaining, value, count);
    if (remaining >= before) std::abort();  // every read makes progress
    if (type == kAmf0Refused && value) std::abort();
  }
  amf0_find_code("NetStream.Publish.Start", bytes.data(), bytes.size());
  return 0;
}
