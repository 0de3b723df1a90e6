// Spatial resampling of the VP6 encoder: the coded picture may be smaller than the source.
// A key frame picks the scaling level from the buffer model (or takes explicit ratios), moves
// the coded size and the reference pictures to it, and every frame's source is reduced to it
// before coding.
#pragma once
#include "encoder/encoder.h"

namespace vtl::vp6 {

// Width and height ratios of scaling level 0..5 (out-of-range levels are clamped).
ScaleRatios RatiosOfScalingLevel(int level);

// The coded size (multiples of 16) of a srcW x srcH source at the ratios; false when the
// reduced picture would be smaller than 4 x 4 pixels or larger than the header can state.
bool CodedSizeFor(int srcW, int srcH, const ScaleRatios& r, int* codedW, int* codedH);

// The ratios a decoder derives from a key-frame header with coded and display sizes in
// macroblocks (1/1, 5/4, 5/3 or 2/1 per direction).
ScaleRatios RatiosFromHeaderSizes(int mbRows, int mbCols, int displayMbRows, int displayMbCols);

// Takes the resampling settings at creation (old null) and when settings are applied again;
// the starting level is taken again only when the settings change it. Call after the rate
// settings are in place.
void ConfigureScaling(EncoderInstance* e, const EncoderSettings& s, const EncoderSettings* old);

// Key-frame step before the source is prepared. Outside the first frame it first moves the
// scaling level by the buffer level (buffer model on, not the second pass); then, when
// resampling is allowed and the level differs from the one in force (the first frame: is not
// 0), or explicit ratios are set, it moves the coded size to the ratios; a picture still coded
// reduced after resampling was switched off returns to the full size. Returns 1 when the
// coded size or ratios changed (the source must be prepared again), 0 when nothing changed,
// -1 when the instance has no usable pictures (memory ran out).
int ChooseKeyFrameScaling(EncoderInstance* e, bool firstFrame);

// Copies the source picture into the coded-size source (edges repeated) or reduces it by the
// header ratios, then runs the temporal noise filter when it is on, restarting its history
// when resetNoise is set.
void PrepareSource(EncoderInstance* e, const SourcePicture& src, bool resetNoise);

// After a coded key frame: the level in force and the buffer level to compare with next time.
void FinishKeyFrameScaling(EncoderInstance* e);

// Display size fields of a key-frame header: the source size in whole macroblocks while the
// picture is coded reduced; 0 (the coded size) otherwise.
void DisplayMbSize(const EncoderInstance* e, int* rows, int* cols);

void FreeScalingState(EncoderInstance* e);

}  // namespace vtl::vp6
