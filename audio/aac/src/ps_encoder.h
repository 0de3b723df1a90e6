// Parametric stereo (HE-AAC v2): the stereo input's inter-channel intensity differences and
// coherences in ten bands a frame, written as the PS extension of the SBR payload, so a
// decoder rebuilds a stereo image from the mono core and SBR.
#pragma once

#include <cstdint>
#include <vector>

#include "sbr_encoder.h"

namespace vtl::aac::sbr {

class ParametricStereo {
 public:
  // Full-rate input, 16-bit sample units.
  void Push(const float* left, const float* right, int samples);
  // The ps_data() of core frame `frame`; `header` repeats the PS header and codes the
  // parameters without reference to an earlier frame.
  void WriteFrame(int64_t frame, bool header, BitWriter* out);
  // The parameters of the last frame written: intensity differences (-7 to 7, steps of the
  // coarse quantiser) and coherences (0 to 7), by band.
  const std::vector<int>& iid() const { return prev_iid_; }
  const std::vector<int>& icc() const { return prev_icc_; }

 private:
  SampleBuffer left_, right_;
  std::vector<int> prev_iid_, prev_icc_;
  bool have_prev_ = false;
};

// The mono the core and SBR encode from a stereo frame: the mean of both channels, raised
// where they cancel so its energy is the channels' mean energy (at most twice the mean).
// `gain` carries the last frame's gain over, for a smooth change.
void Downmix(const float* left, const float* right, int samples, float* gain, float* out);

}  // namespace vtl::aac::sbr
