// The encoding inside the AAC encoder filter, usable on its own: 16-bit PCM in, raw AAC access
// units out. AAC-LC on libavcodec's native encoder; HE-AAC adds our spectral band replication
// with the LC core at half the rate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace vtl::aac {

// AAC-LC; HE-AAC (SBR); HE-AAC v2 (SBR and parametric stereo: a mono core and SBR, the
// stereo image in the PS parameters; mono input gives a centred image).
enum class AacKind { kLc, kHeAac, kHeAacPs };

constexpr int kAacObjectTypeLc = 2;
// The MPEG-4 sampling-frequency index of a standard rate, -1 for another rate.
int AacFrequencyIndex(int rate);

struct AacPacket {
  const uint8_t* data;
  int size;
  // The input samples (at the input rate) the packet's decoded output covers, counted from
  // the first input sample.
  int64_t first_sample, samples;
};

class AacStream {
 public:
  using Sink = std::function<bool(const AacPacket&)>;  // false stops the delivery

  AacStream();
  ~AacStream();
  // What a session that asks for `wanted` gets: HE-AAC where the rate has an SBR layout.
  static AacKind Effective(AacKind wanted, int rate, int channels, int bit_rate);
  // The AudioSpecificConfig (2 bytes for LC, 5 with explicit SBR); returns its length.
  static int Config(AacKind kind, int rate, int channels, uint8_t out[5]);

  // False when the encoder cannot be opened with these values.
  bool Open(int rate, int channels, int bit_rate, AacKind kind);
  void Close();
  bool is_open() const;
  // Interleaved samples; whole frames are encoded, the rest waits for more.
  bool Encode(const int16_t* pcm, int frames, const Sink& sink);
  // Encodes what waits and drains the encoder.
  bool Finish(const Sink& sink);
  // Forgets what waits and starts again (after a flush).
  bool Restart();
  // SBR with the fixed time grid alone (equal envelopes, none placed at transients), as a
  // reference to measure the variable grids against; takes effect at the next Open.
  void set_fixed_sbr_grid(bool fixed);
  // Where SBR starts and stops (the half rate's Nyquist frequency and the input's for LC).
  int crossover_hz() const;
  int sbr_stop_hz() const;
  // The most the stream has been ahead of its bit rate since it opened, in bits: the
  // largest burst beyond the rate a link has to carry.
  double peak_excess_bits() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vtl::aac
