// AVX-512 forms of the encoder's block routines, where the wider registers pay; each gives
// the plain form's result.
//
// The file is compiled for the baseline processor; every function here is marked VTL_AVX512
// and file-local, and is reached only through the AVX-512 encoder set, which the codec picks
// when the processor and the operating system support AVX-512 (with its byte/word and
// vector-length extensions).
#include <immintrin.h>

#include "encoder/enc_dsp.h"

// GCC's AVX-512 intrinsics start many results from an undefined register, which its flow
// analysis reports as (possibly) uninitialised inside the headers themselves.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#define VTL_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl")))

namespace vtl::vp6 {

namespace {

VTL_AVX512 inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Four 8-pixel rows in their order: rows 0 and 1 in the low half, 2 and 3 in the high half.
VTL_AVX512 inline __m256i LoadRows8x4(const uint8_t* p, long pitch) {
  const __m128i lo = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + pitch)));
  const __m128i hi = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 * pitch)),
                                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 3 * pitch)));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// The sum of the four 64-bit lanes (sums of absolute differences, far below 2^32).
VTL_AVX512 inline uint32_t Sum4(__m256i acc) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
}

// Both blocks are pixels: the residual's rows are the source's rows widened less the
// reference's, four rows a register, and the sum of its magnitudes is the sum of absolute
// differences of the pixels themselves.
VTL_AVX512 uint32_t ResidualFromReferenceAvx512(const uint8_t* src, int sp, const uint8_t* ref, int rp,
                                                int16_t* resid) {
  const __m256i s0 = LoadRows8x4(src, sp), s1 = LoadRows8x4(src + 4L * sp, sp);
  const __m256i r0 = LoadRows8x4(ref, rp), r1 = LoadRows8x4(ref + 4L * rp, rp);
  _mm512_storeu_si512(resid, _mm512_sub_epi16(_mm512_cvtepu8_epi16(s0), _mm512_cvtepu8_epi16(r0)));
  _mm512_storeu_si512(resid + 32, _mm512_sub_epi16(_mm512_cvtepu8_epi16(s1), _mm512_cvtepu8_epi16(r1)));
  return Sum4(_mm256_add_epi64(_mm256_sad_epu8(s0, r0), _mm256_sad_epu8(s1, r1)));
}

// The two predictions packed to bytes side by side: the pack of the left block's rows k and
// k + 1 with the right block's gives the source's rows k and k + 1 as they are loaded. The
// predictions were just stored, so they are read in the widths they were written in.
VTL_AVX512 uint32_t SadPrediction16x8Avx512(const uint8_t* src, int pitch, const int16_t* pred) {
  __m256i acc = _mm256_setzero_si256();
  const long p = pitch;
#pragma GCC unroll 4
  for (int r = 0; r < 8; r += 2, src += 2 * p) {
    const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pred + 8 * r));
    const __m256i right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pred + 64 + 8 * r));
    const __m256i rows = _mm256_inserti128_si256(_mm256_castsi128_si256(Load16(src)), Load16(src + p), 1);
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_packus_epi16(left, right), rows));
  }
  return Sum4(acc);
}

}  // namespace

void InstallEncoderDspAvx512(EncoderDsp* d) {
  d->ResidualFromReference = ResidualFromReferenceAvx512;
  d->SadPrediction16x8 = SadPrediction16x8Avx512;
}

}  // namespace vtl::vp6
