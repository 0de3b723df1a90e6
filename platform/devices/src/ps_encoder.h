// Parametric stereo (HE-AAC v2): the stereo input's inter-channel intensity differences and
// coherences, per band and frame, written as the PS extension of the SBR payload, so a
// decoder rebuilds a stereo image from the mono core and SBR.
#pragma once

#include <cstdint>

namespace vtl::devices::sbr {

class BitWriter;

class ParametricStereo {
 public:
  ParametricStereo();
  ~ParametricStereo();
  // Full-rate input planes (one or two channels), 16-bit sample units.
  void Push(const float* const* planes, int input_channels, int samples);
  // The ps_data() of core frame `frame`; `header` repeats the PS header.
  void WriteFrame(int64_t frame, bool header, BitWriter* out);

 private:
  struct State;
  State* s_;
};

}  // namespace vtl::devices::sbr
