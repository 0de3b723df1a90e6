// Tables of the psychoacoustic spectrum's 512-point transform, shared by its plain and SSE2
// forms (fft.cpp, fft_sse2.cpp).
#pragma once
#include <cstdint>

namespace vtl::mp3 {

// The pass of half-width h (256 down to 4) takes its rotations exp(-i pi j / h), j = 0..h-1,
// from entries h..2h-1 of wr/wi; the real split takes exp(-2 pi i k / 1024) from sc/ss; rev is
// the 9-bit reversal under which the passes leave the bins.
struct Fft512Tables {
  alignas(16) float wr[512], wi[512];
  alignas(16) float sc[512], ss[512];
  uint16_t rev[512];
  Fft512Tables();
};
// Built once, on first use (safe from any number of threads).
const Fft512Tables& fft512_tables();

}  // namespace vtl::mp3
