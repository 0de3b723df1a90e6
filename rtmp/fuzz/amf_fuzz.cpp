// Decodes arbitrary bytes as AMF0 values, skips them, reads them as a status object,
// and writes back what was read: none of it may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>

#include "rtmp/amf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vtl::rtmp;
  AmfCodec c;
  c.InitRead(data, size);
  AmfValue values[8];
  int n = 0;
  while (n < 8 && c.Value(values[n]) != kAmfObjectEnd) ++n;
  AmfCodec w;
  w.InitWrite();
  for (int i = 0; i < n; ++i) w.Value(values[i]);

  AmfBuffer b;
  b.InitRead(data, size);
  for (int i = 0; i < 64 && !b.at_end(); ++i) b.SkipValue();

  AmfBuffer s;
  s.InitRead(data, size);
  std::string name;
  int32_t id = 0;
  s.ReadStringValue(name);
  s.ReadNumberValue(id);
  static const char* const names[] = {"level", "code", "description", "description"};
  int slots[] = {1, 0, 2, 2};
  AmfStatusTexts t;
  AmfReadPositional(s, names, 4, t, slots);
  return 0;
}
