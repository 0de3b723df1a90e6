// Configuration and information records of the Layer III core, and the entry points of its two
// builds.
#pragma once
#include <cstdint>

namespace vtl::mp3 {

struct Mp3CoreConfig {
  int32_t sample_rate;
  int32_t bit_rate;
  int32_t input_channels;
  int32_t output_channels;
  float bandwidth;
  int32_t independent_stereo;
  int32_t vbr;
  int32_t vbr_quality;
  int32_t rate_option;
  int32_t joint_stereo;
  int32_t padding_mode;
  int32_t crc;
  int32_t private_bit;
  int32_t copyright;
  int32_t original_copy;
  int32_t stereo_narrowing;
  int32_t dual_channel;
  int32_t ancillary_packets;
  int32_t ancillary_bit_rate;
  int32_t long_lookahead;
  int32_t average_bit_rate;
  int32_t pipeline_depth;
  int32_t pass;
  void* pass_statistics;
  int32_t full_model = 1;  // 1: FFT-based psychoacoustic model; 0: the MDCT-only estimate
};

struct Mp3CoreInfo {
  float bandwidth;
  int32_t delay;
  int32_t max_output_bytes;
  int32_t cycle;
  int32_t cycle_bytes;
  int32_t granules_per_frame;
  int32_t ancillary_bits_per_frame;
};

struct Layer3Encoder;

// Perceptual-entropy statistics of a stream for variable bit rate: one histogram of 20 bins of
// 500 PE units (a second one for short-block granules when `split` is set), their sum and
// count, and the model scale last solved from them. A first pass keeps the record for its
// caller; a second pass only reads it and releases it at its tear-down. Plain data from the
// library's aligned allocator, so either build of the core may read or release it.
struct BitRateStatistics {
  double hist[20];
  double hist_short[20];
  double pe_sum;
  double count;
  double model_scale;
  double weight;
  int32_t split;
};
BitRateStatistics* bitrate_statistics_create(int split);
void bitrate_statistics_free(BitRateStatistics* s);

// Encode-entry results.
enum {
  kL3Ok = 0,
  kL3BadCount = 1,
  kL3SmallBuffer = 2,
  kL3Overflow = 4,
  kL3BadAncillary = 5,
  kL3FlushDone = -2,
};

// The nine entries of one build.
struct Layer3Entries {
  int (*init)(Layer3Encoder** out, const Mp3CoreConfig* cfg);
  void (*free)(Layer3Encoder* enc);
  int (*flush)(Layer3Encoder* enc, uint8_t* out, int capacity);
  int (*encode)(Layer3Encoder* enc, const float* pcm, int count, uint8_t* out, int out_size, int* out_bytes,
                const uint8_t* anc, int* anc_count, int* marker);
  int (*get_info)(const Layer3Encoder* enc, Mp3CoreInfo* info);
  int* (*marker_state)(Layer3Encoder* enc);
  int (*marker_position)(const Layer3Encoder* enc);
  int (*granules_encoded)(const Layer3Encoder* enc);
  int (*get_statistics)(const Layer3Encoder* enc, void** out);
};

namespace sse2 {
const Layer3Entries& layer3_entries();
void layer3_set_threads(int threads);  // 0: automatic (at most 2)
}  // namespace sse2
namespace x87 {
const Layer3Entries& layer3_entries();
}

}  // namespace vtl::mp3
