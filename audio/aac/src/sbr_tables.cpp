// The codebooks are those of ISO/IEC 14496-3: each lists its values from -lav to +lav.
#include "sbr_tables.h"

namespace vtl::aac::sbr {
namespace {

// t_huffman_env_3_0dB (ISO/IEC 14496-3, Annex 4.A, SBR Huffman tables).
const uint8_t kEnvTime30Lengths[63] = {18, 18, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19,
                                       19, 17, 16, 16, 16, 14, 14, 14, 13, 12, 11, 8,  6,  4,  2,  1,
                                       3,  5,  7,  9,  11, 13, 14, 14, 15, 16, 17, 18, 19, 19, 19, 19,
                                       19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19};
// Entry i is the code of value i - 31, to be sent in as many low bits as entry i of the lengths
// gives. Index 31 (value 0) is the single bit 0, index 30 (-1) is 0x2 in 2 bits, binary 10, and
// index 32 (+1) is 0x6 in 3 bits, binary 110.
const uint32_t kEnvTime30Codes[63] = {
    0x3ffed, 0x3ffee, 0x7ffde, 0x7ffdf, 0x7ffe0, 0x7ffe1, 0x7ffe2, 0x7ffe3, 0x7ffe4, 0x7ffe5, 0x7ffe6, 0x7ffe7, 0x7ffe8,
    0x7ffe9, 0x7ffea, 0x7ffeb, 0x7ffec, 0x1fff4, 0x0fff7, 0x0fff9, 0x0fff8, 0x03ffb, 0x03ffa, 0x03ff8, 0x01ffa, 0x00ffc,
    0x007fc, 0x000fe, 0x0003e, 0x0000e, 0x00002, 0x00000, 0x00006, 0x0001e, 0x0007e, 0x001fe, 0x007fd, 0x01ffb, 0x03ff9,
    0x03ffc, 0x07ffa, 0x0fff6, 0x1fff5, 0x3ffec, 0x7ffed, 0x7ffee, 0x7ffef, 0x7fff0, 0x7fff1, 0x7fff2, 0x7fff3, 0x7fff4,
    0x7fff5, 0x7fff6, 0x7fff7, 0x7fff8, 0x7fff9, 0x7fffa, 0x7fffb, 0x7fffc, 0x7fffd, 0x7fffe, 0x7ffff};

// f_huffman_env_3_0dB (ISO/IEC 14496-3, Annex 4.A).
const uint8_t kEnvFreq30Lengths[63] = {20, 20, 20, 20, 20, 20, 20, 18, 19, 19, 19, 19, 18, 18, 20, 19,
                                       17, 18, 17, 16, 16, 15, 14, 12, 11, 10, 9,  8,  6,  4,  2,  1,
                                       3,  5,  8,  9,  10, 11, 12, 13, 14, 15, 15, 16, 16, 17, 17, 18,
                                       18, 18, 20, 19, 19, 19, 20, 19, 19, 20, 20, 20, 20, 20, 20};
// Lengths don't simply grow with magnitude, so a cost has to come from the length table: -3 takes
// 6 bits (0x3e) but +3 takes 8 (0xfc), and -24 takes 18 bits where -23 takes 19.
const uint32_t kEnvFreq30Codes[63] = {
    0xffff0, 0xffff1, 0xffff2, 0xffff3, 0xffff4, 0xffff5, 0xffff6, 0x3fff3, 0x7fff5, 0x7ffee, 0x7ffef, 0x7fff6, 0x3fff4,
    0x3fff2, 0xffff7, 0x7fff0, 0x1fff5, 0x3fff0, 0x1fff4, 0x0fff7, 0x0fff6, 0x07ff8, 0x03ffb, 0x00ffd, 0x007fd, 0x003fd,
    0x001fd, 0x000fd, 0x0003e, 0x0000e, 0x00002, 0x00000, 0x00006, 0x0001e, 0x000fc, 0x001fc, 0x003fc, 0x007fc, 0x00ffc,
    0x01ffc, 0x03ffa, 0x07ff9, 0x07ffa, 0x0fff8, 0x0fff9, 0x1fff6, 0x1fff7, 0x3fff5, 0x3fff6, 0x3fff1, 0xffff8, 0x7fff1,
    0x7fff2, 0x7fff3, 0xffff9, 0x7fff7, 0x7fff4, 0xffffa, 0xffffb, 0xffffc, 0xffffd, 0xffffe, 0xfffff};

// t_huffman_noise_3_0dB (ISO/IEC 14496-3, Annex 4.A).
const uint8_t kNoiseTime30Lengths[63] = {13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
                                         13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 11, 8,  6,  4,  3,  1,
                                         2,  5,  8,  10, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
                                         13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 14, 14};
// Here +1 has the 2-bit code and -1 the 3-bit one, the reverse of the two envelope books, so a
// swapped book or sign still yields valid codes but wrong values. The long codes are not in index
// order either: 0x1fcc belongs to +5 and 0x1fcd to +11.
const uint32_t kNoiseTime30Codes[63] = {
    0x1fce, 0x1fcf, 0x1fd0, 0x1fd1, 0x1fd2, 0x1fd3, 0x1fd4, 0x1fd5, 0x1fd6, 0x1fd7, 0x1fd8, 0x1fd9, 0x1fda,
    0x1fdb, 0x1fdc, 0x1fdd, 0x1fde, 0x1fdf, 0x1fe0, 0x1fe1, 0x1fe2, 0x1fe3, 0x1fe4, 0x1fe5, 0x1fe6, 0x1fe7,
    0x07f2, 0x00fd, 0x003e, 0x000e, 0x0006, 0x0000, 0x0002, 0x001e, 0x00fc, 0x03f8, 0x1fcc, 0x1fe8, 0x1fe9,
    0x1fea, 0x1feb, 0x1fec, 0x1fcd, 0x1fed, 0x1fee, 0x1fef, 0x1ff0, 0x1ff1, 0x1ff2, 0x1ff3, 0x1ff4, 0x1ff5,
    0x1ff6, 0x1ff7, 0x1ff8, 0x1ff9, 0x1ffa, 0x1ffb, 0x1ffc, 0x1ffd, 0x1ffe, 0x3ffe, 0x3fff};

// Parametric stereo, ISO/IEC 14496-3 Annex 8.B: the inter-channel intensity difference
// codebooks of the default (coarse) quantiser in frequency and in time.
const uint8_t kIidFreqLengths[29] = {17, 17, 17, 17, 16, 15, 13, 10, 9,  7,  6,  5,  4,  3, 1,
                                     3,  4,  5,  6,  6,  8,  11, 13, 14, 14, 15, 17, 18, 18};
// With 29 entries the zero delta sits at index 14. The values -4, +4 and +5 share the 6-bit length
// and differ only in the code: 0x3c, 0x3d and 0x3e.
const uint32_t kIidFreqCodes[29] = {0x1fffb, 0x1fffc, 0x1fffd, 0x1fffa, 0x0fffc, 0x07ffc, 0x01ffd, 0x003fe,
                                    0x001fe, 0x0007e, 0x0003c, 0x0001d, 0x0000d, 0x00005, 0x00000, 0x00004,
                                    0x0000c, 0x0001c, 0x0003d, 0x0003e, 0x000fe, 0x007fe, 0x01ffc, 0x03ffc,
                                    0x03ffd, 0x07ffd, 0x1fffe, 0x3fffe, 0x3ffff};
// The longest codes, 20 bits, are not all at the ends: -11 to -9 take 20 bits while -14 to -12
// take 19.
const uint8_t kIidTimeLengths[29] = {19, 19, 19, 20, 20, 20, 17, 15, 12, 10, 8,  6,  4,  2, 1,
                                     3,  5,  7,  9,  11, 13, 14, 17, 19, 20, 20, 20, 20, 20};
// The 19-bit codes are split across the table: 0x7fff8 is at index 23 (+9), the next three at
// indices 0 to 2. Reordering the codes without their lengths would break the prefix property.
const uint32_t kIidTimeCodes[29] = {0x7fff9, 0x7fffa, 0x7fffb, 0xffff8, 0xffff9, 0xffffa, 0x1fffd, 0x07ffe,
                                    0x00ffe, 0x003fe, 0x000fe, 0x0003e, 0x0000e, 0x00002, 0x00000, 0x00006,
                                    0x0001e, 0x0007e, 0x001fe, 0x007fe, 0x01ffe, 0x03ffe, 0x1fffc, 0x7fff8,
                                    0xffffb, 0xffffc, 0xffffd, 0xffffe, 0xfffff};
// The inter-channel coherence codebooks in frequency and in time.
const uint8_t kIccFreqLengths[15] = {14, 14, 12, 10, 7, 5, 3, 1, 2, 4, 6, 8, 9, 11, 13};
// Index 7 is the zero delta. At the negative end -7 and -6 both take 14 bits and differ in the
// last bit, while +7 needs only 13.
const uint32_t kIccFreqCodes[15] = {0x3fff, 0x3ffe, 0x0ffe, 0x03fe, 0x007e, 0x001e, 0x0006, 0x0000,
                                    0x0002, 0x000e, 0x003e, 0x00fe, 0x01fe, 0x07fe, 0x1ffe};
const uint8_t kIccTimeLengths[15] = {14, 13, 11, 9, 7, 5, 3, 1, 2, 4, 6, 8, 10, 12, 14};
// A positive v costs 2v bits and a negative one 2|v| + 1, as ones closed by a zero: +2 is 1110 and
// -2 is 11110. Only the ends differ: -7 and +7 share 14 bits, and +7 is all ones.
const uint32_t kIccTimeCodes[15] = {0x3ffe, 0x1ffe, 0x07fe, 0x01fe, 0x007e, 0x001e, 0x0006, 0x0000,
                                    0x0002, 0x000e, 0x003e, 0x00fe, 0x03fe, 0x0ffe, 0x3fff};

// The start-band offsets by output rate (ISO/IEC 14496-3, 4.6.18.3.2.1).
const int8_t kOffsets16k[16] = {-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7};
const int8_t kOffsets22k[16] = {-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13};
const int8_t kOffsets24k[16] = {-5, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16};
// Differs from the 24 kHz row only in its first two entries, -6 and -4 instead of -5 and -3.
const int8_t kOffsets32k[16] = {-6, -4, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16};
const int8_t kOffsets44To64k[16] = {-4, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20};
const int8_t kOffsetsAbove64k[16] = {-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20, 24};

}  // namespace

// The first number is the lav, and must be half of the table size less one: (63 - 1) / 2 = 31. It
// is also the index of value 0, so a wrong one shifts every lookup. Codes come before lengths, as
// in the struct.
const Codebook kEnvTime30{31, kEnvTime30Codes, kEnvTime30Lengths};
const Codebook kEnvFreq30{31, kEnvFreq30Codes, kEnvFreq30Lengths};
const Codebook kNoiseTime30{31, kNoiseTime30Codes, kNoiseTime30Lengths};
// 29 entries give a lav of 14.
const Codebook kIidFreq{14, kIidFreqCodes, kIidFreqLengths};
const Codebook kIidTime{14, kIidTimeCodes, kIidTimeLengths};
// 15 entries give a lav of 7.
const Codebook kIccFreq{7, kIccFreqCodes, kIccFreqLengths};
const Codebook kIccTime{7, kIccTimeCodes, kIccTimeLengths};

// Returns a pointer to 16 static entries, which the caller must not free or index beyond 15; the
// length is not passed along.
const int8_t* StartOffsets(int rate) {
  // The limits are tested in ascending order and the first that holds wins, so the order matters.
  // A rate between two limits takes the upper one's row: 44100 fails the 32000 test and gets the
  // row for up to 64000. Zero or a negative rate ends up here, without an error.
  if (rate <= 16000) return kOffsets16k;
  if (rate <= 22050) return kOffsets22k;
  if (rate <= 24000) return kOffsets24k;
  if (rate <= 32000) return kOffsets32k;
  if (rate <= 64000) return kOffsets44To64k;
  return kOffsetsAbove64k;
}

}  // namespace vtl::aac::sbr
