/*
 * Draws pseudo-random doubles from one window of 607 values shared by every caller. Seeding fills
 * the window, drawing renews it in place once it is used up, and save and restore copy it together
 * with the read position.
 */
#include "rng.h"

namespace vtl::mp3 {

namespace {
constexpr int kLong = 607;
constexpr int kShort = 273;
double g_window[kLong];
int g_position = 0;
int default_seed = 1802;

void refill() {
  for (int k = 0; k < kLong; ++k) {
    // Ascending order matters: the first 273 steps read old values at k + 334, later ones read
    // values this pass has already renewed.
    double other = k < kShort ? g_window[k + kLong - kShort] : g_window[k - kShort];
    double v = g_window[k] + other;
    if (v >= 1.0) v -= 1.0;
    g_window[k] = v;
  }
  g_position = 0;
}
}  // namespace

void rng_seed(int seed) {
  // Seed 0 reuses the last non-zero seed, 1802 at first, which gives i = 12 and j = 34 below.
  if (seed == 0)
    seed = default_seed;
  else
    default_seed = seed;
  int i = (seed / 177) % 177 + 2;
  int j = (seed % 177) + 2;
  int k = 56;
  int l = 78;
  for (int n = 0; n < kLong; ++n) {
    double v = 0.0, t = 0.5;
    for (int b = 0; b < 24; ++b) {
      int m = (((i * j) % 179) * k) % 179;
      i = j;
      j = k;
      k = m;
      l = (53 * l + 1) % 169;
      if ((l * m) % 64 >= 32) v += t;
      t *= 0.5;
    }
    g_window[n] = v;
  }
}

void rng_generate(int n, double* out) {
  for (int i = 0; i < n; ++i) {
    if (g_position >= kLong) refill();
    out[i] = g_window[g_position++];
  }
}

void rng_save(double* buffer) {
  buffer[0] = g_position;
  for (int k = 0; k < kLong; ++k) buffer[k + 1] = g_window[k];
}

void rng_restore(const double* buffer) {
  int pos = static_cast<int>(buffer[0]);
  if (pos < 0) pos = 0;
  // Position 607 is valid: the next draw refills first.
  if (pos > kLong) pos = kLong;
  g_position = pos;
  for (int k = 0; k < kLong; ++k) g_window[k] = buffer[k + 1];
}

}  // namespace vtl::mp3
