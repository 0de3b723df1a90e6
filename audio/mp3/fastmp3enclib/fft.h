// Fourier transforms of the MP3 library: a mixed-radix complex FFT with interleaved, split and
// real-input wrappers, and a fixed 1024-point real transform pair with a bit-reversed packed
// spectrum.
#pragma once

namespace vtl::mp3 {

// One-dimensional mixed-radix FFT over n points (ntot = n = nspan). isn < 0 forward,
// isn > 0 inverse, |isn| the element increment. Unscaled. Returns 1, or 0 when refused
// (n < 2, more than 11 factors, a factor above 23, unpaired factors multiplying to more than
// 210); every limit is checked before any pass, so a refused call leaves the data unchanged.
// Allocates nothing and keeps no state: safe to call from any number of threads.
int FftMixedRadix(float* re, float* im, int ntot, int n, int nspan, int isn);
int FftInterleaved(float* data, int n, int sign);
int FftSplit(float* re, float* im, int n, int isn);
int FftSplitCopy(const float* re_in, const float* im_in, float* re_out, float* im_out, int n, int isn);
// Real FFT of even n: forward packs X[0], X[n/2], then Re/Im X[k]; the inverse scales by 1/n.
int FftReal(float* data, const float* sine_table, int n, int sign);
float* FftSineTable(int n);
void FftSineTableFree(float* table);

// 1024-point real transform: packed spectrum with float 2q = Re X[rev9(q)] and float 2q'+1 =
// -Im X[rev9(q)] for q's partner q'; float 1 = Re X[512]. The inverse returns 1024 x input.
int Fft1024RealForward(float* data);
int Fft1024RealInverse(float* data);
int fft_rev9(int q);
// One radix-4 pass over sub-blocks of a floats in groups of b (a * b = 1024).
int Fft1024ForwardPass(int a, int b, int row, float* data);
int Fft1024InversePass(int a, int b, int row, float* data);

// The spectrum of 1024 real samples as the psychoacoustic model reads it: X[2k], X[2k+1] = the
// real and imaginary parts of bin k (exp(-2 pi i n k / 1024)) for k = 0..511; X[1] is 0 (bin 0
// of a real signal has no imaginary part; bin 512 is not returned). Single precision: a
// 512-point complex transform with tabled rotations and the real-sequence split. x and X must
// not overlap. The plain and the SSE2 form do the same operations in the same order on every
// value, so they give the same bits.
using FftRealSpectrumFn = void (*)(const float* x, float* X);

// The transform routines the processor chooses between, beside the vector kernel table.
struct FftRoutines {
  FftRealSpectrumFn real1024_spectrum;
};
const FftRoutines& plain_fft_routines();
// The SSE2 forms (fft_sse2.cpp).
const FftRoutines& sse2_fft_routines();
// The set in use: the plain one until install_vector_kernels() finds SSE2.
extern FftRoutines g_fft_routines;
inline void FftRealSpectrum1024(const float* x, float* X) { g_fft_routines.real1024_spectrum(x, X); }

}  // namespace vtl::mp3
