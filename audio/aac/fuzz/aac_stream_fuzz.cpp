// The AAC encoding over arbitrary sound: the first byte picks the kind (LC, HE-AAC, HE-AAC
// with parametric stereo), the channels, the rate and the bit rate, the rest is 16-bit PCM fed
// in pieces whose sizes the data also picks. Every access unit must end in END (the SBR
// payload spliced in front of it) and stay within the largest two-channel unit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aac/aac_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vtl::aac::AacKind;
  if (size < 2) return 0;
  static constexpr int kRates[] = {48000, 44100, 32000, 22050, 16000, 8000};
  static constexpr int kKbps[] = {10, 16, 24, 32, 48, 64, 96, 128};
  const uint8_t sel = data[0], rate_sel = data[1];
  const AacKind kind = sel % 3 == 0 ? AacKind::kLc : sel % 3 == 1 ? AacKind::kHeAac : AacKind::kHeAacPs;
  const int channels = (sel >> 2) & 1 ? 2 : 1;
  const int rate = kRates[rate_sel % 6];
  const int bits = kKbps[(rate_sel >> 3) % 8] * 1000;
  vtl::aac::AacStream s;
  if (!s.Open(rate, channels, bits, vtl::aac::AacStream::Effective(kind, rate, channels, bits))) return 0;
  auto sink = [](const vtl::aac::AacPacket& p) {
    if (p.size <= 0 || p.size > 6144 / 8 * 2 + 320) std::abort();
    // The last set bit closes END (0b111).
    int i = p.size - 1;
    while (i > 0 && p.data[i] == 0) --i;
    if (p.data[i] == 0) std::abort();
    return true;
  };
  size_t pos = 2;
  while (pos < size) {
    const size_t want = (static_cast<size_t>(data[pos]) * 37 + 1) * 2 * channels;
    const size_t take = std::min(want, (size - pos - 1) / (2 * channels) * 2 * channels);
    ++pos;
    std::vector<int16_t> pcm(take / 2);
    if (take) std::memcpy(pcm.data(), data + pos, take);
    s.Encode(pcm.data(), static_cast<int>(pcm.size() / channels), sink);
    pos += take;
    if (take == 0) break;
  }
  s.Finish(sink);
  return 0;
}
