// Feeds arbitrary bytes to the second pass as a first-pass statistics file (with a valid
// summary beside it), plans more frames than the file can describe, and sends every line
// through the record parser. Nothing may be read out of bounds, overflow or loop forever,
// whatever the lines hold.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "encoder/encoder.h"
#include "encoder/two_pass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vtl::vp6;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    FirstPassRecord r;
    ParsePassRecordLine(text.data() + at, end - at, &r);
    at = end + 1;
  }
  const std::string path = "/tmp/vtl_twopass_fuzz_" + std::to_string(::getpid()) + ".fpf";
  FILE* f = std::fopen(path.c_str(), "wb");
  FILE* s = std::fopen((path + ".sst").c_str(), "wb");
  if (f && s) {
    std::fwrite(data, 1, size, f);
    std::fputs(
        "header\n       0       40        2        3      20.0000     500.0000     300.0000    1500.0000"
        "       2.0000       1.0000       1.0000      60.0000      30.0000      10.0000 \n",
        s);
  }
  if (f) std::fclose(f);
  if (s) std::fclose(s);
  EncoderSettings set;
  set.Width = 64;
  set.Height = 48;
  set.PassMode = 2;
  set.FirstPassFile = path;
  set.ForceKeyFrameEvery = 7;
  set.MinimumDistanceToKeyFrame = 1;
  for (int vbr = 0; vbr < 2; ++vbr) {
    set.TwoPassVBREnabled = vbr != 0;
    set.TwoPassVBRBias = vbr ? 50 : 0;
    EncoderInstance* e = CreateEncoderInstance(set);
    if (!e) break;
    for (int i = 0; i < 48; ++i) {
      e->ForceKey = false;
      PlanSecondPassFrame(e);
      if (e->FramesSinceGolden < 1000) e->FramesSinceGolden++;
      EncodedFrameInfo info;
      info.Bytes = 100;
      info.Key = e->ForceKey;
      RecordFirstPassFrame(e, info);
    }
    DestroyEncoderInstance(&e);
  }
  std::remove(path.c_str());
  std::remove((path + ".sst").c_str());
  return 0;
}
