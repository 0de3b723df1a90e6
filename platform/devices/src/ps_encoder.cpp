/*
 * Implements ParametricStereo as a no-op: Push ignores its samples, WriteFrame adds no bits, and
 * the State is empty.
 */
#include "ps_encoder.h"

#include "sbr_encoder.h"

namespace vtl::devices::sbr {

struct ParametricStereo::State {};

ParametricStereo::ParametricStereo() : s_(new State) {}
ParametricStereo::~ParametricStereo() { delete s_; }
void ParametricStereo::Push(const float* const*, int, int) {}
void ParametricStereo::WriteFrame(int64_t, bool, BitWriter*) {}

}  // namespace vtl::devices::sbr
