// SSE2 form of the psychoacoustic spectrum: the plain form's operations on four values at a
// time, in the same order for every value, so both give the same bits.
#include <emmintrin.h>

#include <climits>

#include "fft.h"
#include "fft512_tables.h"

namespace vtl::mp3 {

namespace {

// Treats the 1024 real samples as 512 complex ones, even-indexed samples as real parts and
// odd-indexed as imaginary, so a half-size transform suffices. Radix-2 passes run in place and
// leave the bins bit-reversed; after reordering, the split separates the even and odd spectra and
// joins them into X.
void real1024_spectrum_sse2(const float* x, float* X) {
  const Fft512Tables& t = fft512_tables();
  alignas(16) float re[516], im[516];
  for (int k = 0; k < 512; k += 4) {
    const __m128 a = _mm_loadu_ps(x + 2 * k), b = _mm_loadu_ps(x + 2 * k + 4);
    // For k = 0 the lanes of re take x[0], x[2], x[4], x[6], and those of im x[1], x[3], x[5],
    // x[7].
    _mm_store_ps(re + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_store_ps(im + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  // Stops at h = 4 because a narrower butterfly would pair values inside one register. Every
  // offset here is a multiple of four, which the aligned loads require.
  for (int h = 256; h >= 4; h >>= 1)
    for (int b = 0; b < 512; b += 2 * h)
      for (int j = b; j < b + h; j += 4) {
        const __m128 ar = _mm_load_ps(re + j), ai = _mm_load_ps(im + j);
        const __m128 br = _mm_load_ps(re + j + h), bi = _mm_load_ps(im + j + h);
        _mm_store_ps(re + j, _mm_add_ps(ar, br));
        _mm_store_ps(im + j, _mm_add_ps(ai, bi));
        const __m128 dr = _mm_sub_ps(ar, br), di = _mm_sub_ps(ai, bi);
        const __m128 wr = _mm_load_ps(t.wr + h + j - b), wi = _mm_load_ps(t.wi + h + j - b);
        // The difference is rotated after the subtraction (decimation in frequency). Fusing or
        // regrouping these products would change the rounding and break bit equality with the
        // plain form.
        _mm_store_ps(re + j + h, _mm_sub_ps(_mm_mul_ps(dr, wr), _mm_mul_ps(di, wi)));
        _mm_store_ps(im + j + h, _mm_add_ps(_mm_mul_ps(dr, wi), _mm_mul_ps(di, wr)));
      }
  // The last two passes, four groups at a time: a transpose puts point q of the four groups
  // in one register.
  for (int b = 0; b < 512; b += 16) {
    __m128 r0 = _mm_load_ps(re + b), r1 = _mm_load_ps(re + b + 4), r2 = _mm_load_ps(re + b + 8),
           r3 = _mm_load_ps(re + b + 12);
    __m128 i0 = _mm_load_ps(im + b), i1 = _mm_load_ps(im + b + 4), i2 = _mm_load_ps(im + b + 8),
           i3 = _mm_load_ps(im + b + 12);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _MM_TRANSPOSE4_PS(i0, i1, i2, i3);
    const __m128 y0r = _mm_add_ps(r0, r2), y0i = _mm_add_ps(i0, i2), y2r = _mm_sub_ps(r0, r2), y2i = _mm_sub_ps(i0, i2);
    // y3 is (point 1 - point 3) times -i, done by swapping parts and negating one, with no table
    // rotation.
    const __m128 y1r = _mm_add_ps(r1, r3), y1i = _mm_add_ps(i1, i3), y3r = _mm_sub_ps(i1, i3), y3i = _mm_sub_ps(r3, r1);
    r0 = _mm_add_ps(y0r, y1r);
    i0 = _mm_add_ps(y0i, y1i);
    // Results go out in the order 0, 2, 1, 3, as two radix-2 passes would leave them, so the 9-bit
    // reversal still holds.
    r1 = _mm_sub_ps(y0r, y1r);
    i1 = _mm_sub_ps(y0i, y1i);
    r2 = _mm_add_ps(y2r, y3r);
    i2 = _mm_add_ps(y2i, y3i);
    r3 = _mm_sub_ps(y2r, y3r);
    i3 = _mm_sub_ps(y2i, y3i);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _MM_TRANSPOSE4_PS(i0, i1, i2, i3);
    _mm_store_ps(re + b, r0);
    _mm_store_ps(re + b + 4, r1);
    _mm_store_ps(re + b + 8, r2);
    _mm_store_ps(re + b + 12, r3);
    _mm_store_ps(im + b, i0);
    _mm_store_ps(im + b + 4, i1);
    _mm_store_ps(im + b + 8, i2);
    _mm_store_ps(im + b + 12, i3);
  }
  // Natural order (bin 512 - 0 is bin 0 again, for the first group of the split).
  alignas(16) float nr[516], ni[516];
  for (int k = 0; k < 512; ++k) {
    nr[k] = re[t.rev[k]];
    ni[k] = im[t.rev[k]];
  }
  // At k = 0 the mirrored load below reads entries 509..512.
  nr[512] = nr[0];
  ni[512] = ni[0];
  const __m128 half = _mm_set1_ps(0.5f), sign = _mm_castsi128_ps(_mm_set1_epi32(INT32_MIN));
  for (int k = 0; k < 512; k += 4) {
    const __m128 ar = _mm_load_ps(nr + k), ai = _mm_load_ps(ni + k);
    // Bins 512 - k .. 509 - k, reversed into lanes 0..3.
    const __m128 br = _mm_shuffle_ps(_mm_loadu_ps(nr + 509 - k), _mm_loadu_ps(nr + 509 - k), _MM_SHUFFLE(0, 1, 2, 3));
    const __m128 bin = _mm_shuffle_ps(_mm_loadu_ps(ni + 509 - k), _mm_loadu_ps(ni + 509 - k), _MM_SHUFFLE(0, 1, 2, 3));
    // Flipping the sign bit conjugates the mirrored bin.
    const __m128 bi = _mm_xor_ps(bin, sign);
    const __m128 er = _mm_mul_ps(half, _mm_add_ps(ar, br)), ei = _mm_mul_ps(half, _mm_add_ps(ai, bi));
    const __m128 dr = _mm_mul_ps(half, _mm_sub_ps(ar, br)), di = _mm_mul_ps(half, _mm_sub_ps(ai, bi));
    const __m128 wr = _mm_load_ps(t.sc + k), wi = _mm_load_ps(t.ss + k);
    const __m128 pr = _mm_sub_ps(_mm_mul_ps(wr, dr), _mm_mul_ps(wi, di));
    const __m128 pi = _mm_add_ps(_mm_mul_ps(wr, di), _mm_mul_ps(wi, dr));
    // Adds -i times the rotated odd part: -i(pr + i pi) = pi - i pr.
    const __m128 xr = _mm_add_ps(er, pi), xi = _mm_sub_ps(ei, pr);
    _mm_storeu_ps(X + 2 * k, _mm_unpacklo_ps(xr, xi));
    _mm_storeu_ps(X + 2 * k + 4, _mm_unpackhi_ps(xr, xi));
  }
  // Must follow the loop, which also writes these two. Reversal maps 0 to itself, so re[0] and
  // im[0] are the even and odd sample sums.
  X[0] = re[0] + im[0];
  X[1] = 0.0f;
}

}  // namespace

const FftRoutines& sse2_fft_routines() {
  static const FftRoutines r{&real1024_spectrum_sse2};
  return r;
}

}  // namespace vtl::mp3
