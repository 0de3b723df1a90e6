// Fixed data of spectral band replication and parametric stereo as ISO/IEC 14496-3 defines
// them: the Huffman codebooks the encoder writes with and the start-band offsets of the
// frequency-band rules.
#pragma once

#include <cstdint>

namespace vtl::aac::sbr {

// One codebook: the code of each value from -lav to +lav, right-aligned, and its length.
struct Codebook {
  int lav;
  const uint32_t* codes;
  const uint8_t* lengths;
};

// Envelope deltas in time and in frequency at 3.0 dB steps; noise-floor deltas in time
// (noise-floor deltas in frequency use the envelope's frequency codebook).
extern const Codebook kEnvTime30;
extern const Codebook kEnvFreq30;
extern const Codebook kNoiseTime30;

// Parametric stereo: inter-channel intensity (coarse quantiser) and coherence deltas.
extern const Codebook kIidFreq;
extern const Codebook kIidTime;
extern const Codebook kIccFreq;
extern const Codebook kIccTime;

// The offsets that bs_start_freq adds to the lowest start band, by output rate.
const int8_t* StartOffsets(int rate);

}  // namespace vtl::aac::sbr
