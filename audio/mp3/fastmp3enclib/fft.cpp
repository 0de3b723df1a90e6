#include "fft.h"

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "fft512_tables.h"
#include "kernels.h"

namespace vtl::mp3 {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kMaxFactors = 11;      // passes the transform will run
constexpr int kMaxFactor = 23;       // largest factor a pass accepts
constexpr int kMaxSquareFree = 210;  // largest product of the unpaired factors

// Factor list of n: square factors (4 for each 16, then odd j for each j^2, then 2 for a
// remaining 4), the unpaired factors in increasing order, and the square factors again in
// reverse, so that the list is symmetric around its middle (512 -> 4 4 2 4 4). Returns the
// number of factors (it may exceed kMaxFactors; only the first 64 are stored) and the product
// of the unpaired middle factors.
int factorise(int n, int* f, int& square_free) {
  int sq[32], nsq = 0, mid[32], nmid = 0;
  int rest = n;
  while (rest % 16 == 0) {
    sq[nsq++] = 4;
    rest /= 16;
  }
  for (int j = 3; j * j <= rest; j += 2)
    while (rest % (j * j) == 0) {
      sq[nsq++] = j;
      rest /= j * j;
    }
  if (rest <= 4) {
    if (rest > 1) mid[nmid++] = rest;
  } else {
    if (rest % 4 == 0) {
      sq[nsq++] = 2;
      rest /= 4;
    }
    for (int j = 2; rest > 1; j = (j == 2) ? 3 : j + 2)
      if (rest % j == 0) {
        mid[nmid++] = j;
        rest /= j;
      }
  }
  int count = 0;
  square_free = 1;
  for (int i = 0; i < nsq; ++i) f[count++] = sq[i];
  for (int i = 0; i < nmid; ++i) {
    f[count++] = mid[i];
    square_free = (square_free > kMaxSquareFree) ? square_free : square_free * mid[i];
  }
  for (int i = nsq - 1; i >= 0; --i) f[count++] = sq[i];
  return count;
}

// Rotation w^q applied to output q of a butterfly (q >= 1), w = (wr, wi).
inline void rotate_store(float* re, float* im, int at, double yr, double yi, double cr, double ci) {
  re[at] = static_cast<float>(yr * cr - yi * ci);
  im[at] = static_cast<float>(yr * ci + yi * cr);
}

// One decimation-in-frequency pass with factor p over blocks of `span` points: inside each
// block, the p points j, j + m, ..., j + (p-1) m (m = span / p) go through a p-point DFT whose
// output q is rotated by exp(sign 2 pi i j q / span). The rotation for j comes from a
// recurrence in double precision started from sin() of the pass angle, renormalised every step
// so that its magnitude stays 1.
template <int P>
void pass_fixed(float* re, float* im, int n, int span, int st, int sign) {
  const int m = span / P;
  const double theta = sign * 2.0 * kPi / span;
  const double h = std::sin(0.5 * theta);
  const double cd = -2.0 * h * h, sd = std::sin(theta);
  const double s = static_cast<double>(sign);
  double wr = 1.0, wi = 0.0;
  for (int j = 0; j < m; ++j) {
    const double w2r = wr * wr - wi * wi, w2i = 2.0 * wr * wi;
    const double w3r = w2r * wr - w2i * wi, w3i = w2r * wi + w2i * wr;
    const double w4r = w2r * w2r - w2i * w2i, w4i = 2.0 * w2r * w2i;
    for (int base = j; base < n; base += span) {
      const int i0 = base * st, d = m * st;
      if constexpr (P == 2) {
        const double ar = re[i0], ai = im[i0], br = re[i0 + d], bi = im[i0 + d];
        re[i0] = static_cast<float>(ar + br);
        im[i0] = static_cast<float>(ai + bi);
        rotate_store(re, im, i0 + d, ar - br, ai - bi, wr, wi);
      } else if constexpr (P == 3) {
        constexpr double c3 = -0.5, s3 = 0.86602540378443864676;
        const double ar = re[i0], ai = im[i0];
        const double br = re[i0 + d], bi = im[i0 + d], cr = re[i0 + 2 * d], ci = im[i0 + 2 * d];
        const double tr = br + cr, ti = bi + ci;
        const double ur = ar + c3 * tr, ui = ai + c3 * ti;
        const double vr = -s * s3 * (bi - ci), vi = s * s3 * (br - cr);
        re[i0] = static_cast<float>(ar + tr);
        im[i0] = static_cast<float>(ai + ti);
        rotate_store(re, im, i0 + d, ur + vr, ui + vi, wr, wi);
        rotate_store(re, im, i0 + 2 * d, ur - vr, ui - vi, w2r, w2i);
      } else if constexpr (P == 4) {
        const double x0r = re[i0], x0i = im[i0], x1r = re[i0 + d], x1i = im[i0 + d];
        const double x2r = re[i0 + 2 * d], x2i = im[i0 + 2 * d], x3r = re[i0 + 3 * d], x3i = im[i0 + 3 * d];
        const double ar = x0r + x2r, ai = x0i + x2i, br = x0r - x2r, bi = x0i - x2i;
        const double cr = x1r + x3r, ci = x1i + x3i;
        // (x1 - x3) times sign * i
        const double dr = -s * (x1i - x3i), di = s * (x1r - x3r);
        re[i0] = static_cast<float>(ar + cr);
        im[i0] = static_cast<float>(ai + ci);
        rotate_store(re, im, i0 + d, br + dr, bi + di, wr, wi);
        rotate_store(re, im, i0 + 2 * d, ar - cr, ai - ci, w2r, w2i);
        rotate_store(re, im, i0 + 3 * d, br - dr, bi - di, w3r, w3i);
      } else {  // P == 5
        constexpr double c72 = 0.30901699437494742410, s72 = 0.95105651629515357212;
        constexpr double c144 = -0.80901699437494742410, s144 = 0.58778525229247312917;
        const double x0r = re[i0], x0i = im[i0];
        const double x1r = re[i0 + d], x1i = im[i0 + d], x2r = re[i0 + 2 * d], x2i = im[i0 + 2 * d];
        const double x3r = re[i0 + 3 * d], x3i = im[i0 + 3 * d], x4r = re[i0 + 4 * d], x4i = im[i0 + 4 * d];
        const double ar = x1r + x4r, ai = x1i + x4i, br = x1r - x4r, bi = x1i - x4i;
        const double cr = x2r + x3r, ci = x2i + x3i, dr = x2r - x3r, di = x2i - x3i;
        const double p1r = x0r + c72 * ar + c144 * cr, p1i = x0i + c72 * ai + c144 * ci;
        const double p2r = x0r + c144 * ar + c72 * cr, p2i = x0i + c144 * ai + c72 * ci;
        // sign * i * (s72 b + s144 d) and sign * i * (s144 b - s72 d)
        const double q1r = -s * (s72 * bi + s144 * di), q1i = s * (s72 * br + s144 * dr);
        const double q2r = -s * (s144 * bi - s72 * di), q2i = s * (s144 * br - s72 * dr);
        re[i0] = static_cast<float>(x0r + ar + cr);
        im[i0] = static_cast<float>(x0i + ai + ci);
        rotate_store(re, im, i0 + d, p1r + q1r, p1i + q1i, wr, wi);
        rotate_store(re, im, i0 + 2 * d, p2r + q2r, p2i + q2i, w2r, w2i);
        rotate_store(re, im, i0 + 3 * d, p2r - q2r, p2i - q2i, w3r, w3i);
        rotate_store(re, im, i0 + 4 * d, p1r - q1r, p1i - q1i, w4r, w4i);
      }
    }
    const double t = wr;
    wr += t * cd - wi * sd;
    wi += wi * cd + t * sd;
    const double g = 0.5 / (wr * wr + wi * wi) + 0.5;
    wr *= g;
    wi *= g;
  }
}

// The same pass for any other odd factor p <= kMaxFactor: pairs of outputs q and p - q are
// formed from the sums and differences of the pairs of inputs r and p - r.
void pass_odd(float* re, float* im, int n, int span, int st, int sign, int p) {
  const int m = span / p;
  const int half = (p - 1) / 2;
  double ck[kMaxFactor + 1], sk[kMaxFactor + 1];
  for (int k = 0; k < p; ++k) {
    ck[k] = std::cos(2.0 * kPi * k / p);
    sk[k] = sign * std::sin(2.0 * kPi * k / p);
  }
  const double theta = sign * 2.0 * kPi / span;
  const double h = std::sin(0.5 * theta);
  const double cd = -2.0 * h * h, sd = std::sin(theta);
  double wr = 1.0, wi = 0.0;
  for (int j = 0; j < m; ++j) {
    double pr[kMaxFactor + 1], pi[kMaxFactor + 1];  // rotation powers w^q
    pr[0] = 1.0;
    pi[0] = 0.0;
    for (int q = 1; q < p; ++q) {
      pr[q] = pr[q - 1] * wr - pi[q - 1] * wi;
      pi[q] = pr[q - 1] * wi + pi[q - 1] * wr;
    }
    for (int base = j; base < n; base += span) {
      const int i0 = base * st, d = m * st;
      double sr[kMaxFactor / 2 + 1], si[kMaxFactor / 2 + 1], dr[kMaxFactor / 2 + 1], di[kMaxFactor / 2 + 1];
      const double x0r = re[i0], x0i = im[i0];
      double tr = x0r, ti = x0i;
      for (int r = 1; r <= half; ++r) {
        const double ar = re[i0 + r * d], ai = im[i0 + r * d];
        const double br = re[i0 + (p - r) * d], bi = im[i0 + (p - r) * d];
        sr[r] = ar + br;
        si[r] = ai + bi;
        dr[r] = ar - br;
        di[r] = ai - bi;
        tr += sr[r];
        ti += si[r];
      }
      re[i0] = static_cast<float>(tr);
      im[i0] = static_cast<float>(ti);
      for (int q = 1; q <= half; ++q) {
        double ur = x0r, ui = x0i, vr = 0.0, vi = 0.0;
        for (int r = 1; r <= half; ++r) {
          const int k = (r * q) % p;
          ur += ck[k] * sr[r];
          ui += ck[k] * si[r];
          vr -= sk[k] * di[r];
          vi += sk[k] * dr[r];
        }
        rotate_store(re, im, i0 + q * d, ur + vr, ui + vi, pr[q], pi[q]);
        rotate_store(re, im, i0 + (p - q) * d, ur - vr, ui - vi, pr[p - q], pi[p - q]);
      }
    }
    const double t = wr;
    wr += t * cd - wi * sd;
    wi += wi * cd + t * sd;
    const double g = 0.5 / (wr * wr + wi * wi) + 0.5;
    wr *= g;
    wi *= g;
  }
}

// Where the passes leave X[k]: with k = q1 + f1 (q2 + f2 (q3 + ...)), at
// q1 n/f1 + q2 n/(f1 f2) + ... (digit reversal over the factor list). Divisions by the factors
// go through reciprocals: (k * ceil(2^40 / f)) >> 40 is exact for every k below 2^31, f <= 23.
struct Digits {
  int nf;
  int f[64];
  int weight[64];
  uint64_t recip[64];
  Digits(const int* fac, int count, int n) : nf(count) {
    for (int i = 0, span = n; i < nf; ++i) {
      f[i] = fac[i];
      weight[i] = (span /= fac[i]);
      recip[i] = ((uint64_t{1} << 40) + static_cast<uint64_t>(fac[i]) - 1) / static_cast<uint64_t>(fac[i]);
    }
  }
  int stored_at(int k) const {
    int pos = 0;
    for (int i = 0; i < nf; ++i) {
      const int q = static_cast<int>((static_cast<uint64_t>(k) * recip[i]) >> 40);
      pos += (k - q * f[i]) * weight[i];
      k = q;
    }
    return pos;
  }
};

// Puts the spectrum in natural order in place. With at most one unpaired factor the list is a
// palindrome and the reordering is an involution: one sweep over k with an odometer for
// stored_at(k) (no divisions) swaps the pairs. Otherwise each permutation cycle is rotated once,
// from its smallest index.
void to_natural_order(float* re, float* im, int n, int st, const int* f, int nf) {
  bool palindrome = true;
  for (int i = 0; i < nf / 2; ++i) palindrome = palindrome && f[i] == f[nf - 1 - i];
  if (palindrome) {
    int digit[64] = {0}, weight[64];
    for (int i = 0, span = n; i < nf; ++i) weight[i] = (span /= f[i]);
    int pos = 0;
    for (int k = 0; k < n; ++k) {
      if (pos > k) {
        std::swap(re[k * st], re[pos * st]);
        std::swap(im[k * st], im[pos * st]);
      }
      for (int i = 0; i < nf; ++i) {  // k + 1: carry through the digits
        pos += weight[i];
        if (++digit[i] < f[i]) break;
        digit[i] = 0;
        pos -= weight[i] * f[i];
      }
    }
    return;
  }
  const Digits dg(f, nf, n);
  auto rotate_cycle = [&](int i) {
    const float tr = re[i * st], ti = im[i * st];
    int cur = i;
    for (;;) {
      const int src = dg.stored_at(cur);
      if (src == i) {
        re[cur * st] = tr;
        im[cur * st] = ti;
        return;
      }
      re[cur * st] = re[src * st];
      im[cur * st] = im[src * st];
      cur = src;
    }
  };
  constexpr int kMarkBits = 1 << 15;  // sizes up to this mark the done elements on the stack
  if (n <= kMarkBits) {
    uint64_t done[kMarkBits / 64];
    std::fill(done, done + (n + 63) / 64, uint64_t{0});
    for (int i = 1; i < n - 1; ++i) {
      if (done[i >> 6] >> (i & 63) & 1) continue;
      for (int j = i; !(done[j >> 6] >> (j & 63) & 1); j = dg.stored_at(j)) done[j >> 6] |= uint64_t{1} << (j & 63);
      rotate_cycle(i);
    }
    return;
  }
  for (int i = 1; i < n - 1; ++i) {
    int j = dg.stored_at(i);
    if (j == i) continue;
    while (j > i) j = dg.stored_at(j);
    if (j == i) rotate_cycle(i);  // otherwise a smaller index leads this cycle and has rotated it
  }
}

void transform(float* re, float* im, int n, int st, int sign, const int* f, int nf) {
  int span = n;
  for (int i = 0; i < nf; ++i) {
    switch (f[i]) {
      case 2: pass_fixed<2>(re, im, n, span, st, sign); break;
      case 3: pass_fixed<3>(re, im, n, span, st, sign); break;
      case 4: pass_fixed<4>(re, im, n, span, st, sign); break;
      case 5: pass_fixed<5>(re, im, n, span, st, sign); break;
      default: pass_odd(re, im, n, span, st, sign, f[i]); break;
    }
    span /= f[i];
  }
  to_natural_order(re, im, n, st, f, nf);
}

}  // namespace

namespace {
bool fft_accepts(int n) {
  if (n < 2) return false;
  int f[64], square_free = 1;
  const int nf = factorise(n, f, square_free);
  if (nf > kMaxFactors || square_free > kMaxSquareFree) return false;
  for (int i = 0; i < nf; ++i)
    if (f[i] > kMaxFactor) return false;
  return true;
}
}  // namespace

// Every limit is checked before the first pass, so a refused size leaves the data as it was.
int FftMixedRadix(float* re, float* im, int ntot, int n, int nspan, int isn) {
  if (n < 2 || isn == 0 || !re || !im) return 0;
  if (nspan < n || nspan % n != 0 || ntot < nspan || ntot % nspan != 0) return 0;
  if (!fft_accepts(n)) return 0;
  int f[64], square_free = 1;
  const int nf = factorise(n, f, square_free);
  const int inc = std::abs(isn);
  const int sign = isn < 0 ? -1 : 1;
  const int kspan = nspan / n;  // distance of successive points of this variable
  for (int block = 0; block < ntot; block += nspan)
    for (int o = 0; o < kspan; ++o) {
      const long at = static_cast<long>(block + o) * inc;
      transform(re + at, im + at, n, kspan * inc, sign, f, nf);
    }
  return 1;
}

int FftInterleaved(float* data, int n, int sign) { return FftMixedRadix(data, data + 1, n, n, n, 2 * sign); }

int FftSplit(float* re, float* im, int n, int isn) { return FftMixedRadix(re, im, n, n, n, isn); }

int FftSplitCopy(const float* re_in, const float* im_in, float* re_out, float* im_out, int n, int isn) {
  if (n > 0) {
    vec_copy_f(re_in, re_out, n);
    vec_copy_f(im_in, im_out, n);
  }
  return FftSplit(re_out, im_out, n, isn);
}

float* FftSineTable(int n) {
  if (n < 2) return nullptr;
  auto* t = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(n / 2 + 1)));
  if (!t) return nullptr;
  for (int i = 0; i <= n / 2; ++i) t[i] = static_cast<float>(std::sin(2.0 * kPi * i / n));
  return t;
}

void FftSineTableFree(float* table) { std::free(table); }

namespace {
// sin and cos of 2 pi k / n for 0 <= k <= n/4. The table's entry n/4 + k is the cosine only
// when 4 divides n; otherwise, and without a table, the values are computed here.
inline void split_rotation(const float* table, int n, int k, double& c, double& s) {
  if (table && n % 4 == 0) {
    s = table[k];
    c = table[n / 4 + k];
  } else if (table) {
    s = table[k];
    c = std::sqrt(std::fmax(0.0, 1.0 - s * s));  // the angle is at most pi/2
  } else {
    s = std::sin(2.0 * kPi * k / n);
    c = std::cos(2.0 * kPi * k / n);
  }
}
}  // namespace

int FftReal(float* data, const float* sine_table, int n, int sign) {
  if (n < 2 || (n & 1) || (sign != -1 && sign != 1) || !data) return 0;
  const int m = n / 2;
  if (sign == -1) {
    // A single complex point is its own transform.
    if (m > 1 && !FftInterleaved(data, m, -1)) return 0;
    const double z0r = data[0], z0i = data[1];
    data[0] = static_cast<float>(z0r + z0i);
    data[1] = static_cast<float>(z0r - z0i);
    // Bins k and m - k from Z[k] and Z[m-k]; k = m/2 (m even) is its own mirror.
    for (int k = 1; 2 * k <= m; ++k) {
      double c, s;
      split_rotation(sine_table, n, k, c, s);
      const int a = 2 * k, b = 2 * (m - k);
      const double ar = data[a], ai = data[a + 1], br = data[b], bi = -data[b + 1];
      const double er = 0.5 * (ar + br), ei = 0.5 * (ai + bi);  // (A + B) / 2
      const double dr = 0.5 * (ar - br), di = 0.5 * (ai - bi);  // (A - B) / 2
      // X[k] = E - i W D and X[m-k] = conj(E + i W D), W = exp(-2 pi i k / n).
      const double rr = c * dr + s * di, ri = c * di - s * dr;  // W D
      data[a] = static_cast<float>(er + ri);
      data[a + 1] = static_cast<float>(ei - rr);
      if (b != a) {
        data[b] = static_cast<float>(er - ri);
        data[b + 1] = static_cast<float>(-(ei + rr));
      }
    }
    return 1;
  }
  if (m > 1 && !fft_accepts(m)) return 0;  // refuse before the split step changes anything
  // Inverse: rebuild Z[k] = E[k] + i O[k] scaled by 2/n for the m-point inverse transform.
  const double scale = 1.0 / n;
  const double x0 = data[0], xm = data[1];
  data[0] = static_cast<float>((x0 + xm) * scale);
  data[1] = static_cast<float>((x0 - xm) * scale);
  for (int k = 1; 2 * k <= m; ++k) {
    double c, s;
    split_rotation(sine_table, n, k, c, s);
    const int a = 2 * k, b = 2 * (m - k);
    const double xr = data[a], xi = data[a + 1], yr = data[b], yi = -data[b + 1];  // y = conj(X[m-k])
    const double er = xr + yr, ei = xi + yi;                                       // 2 E[k]
    const double gr = xr - yr, gi = xi - yi;                                       // 2 exp(-i theta) O[k]
    const double orr = c * gr - s * gi, oi = c * gi + s * gr;                      // 2 O[k]
    // Z[k] = E + i O; Z[m-k] = conj(E) + i conj(O)
    data[a] = static_cast<float>((er - oi) * scale);
    data[a + 1] = static_cast<float>((ei + orr) * scale);
    if (b != a) {
      data[b] = static_cast<float>((er + oi) * scale);
      data[b + 1] = static_cast<float>((-ei + orr) * scale);
    }
  }
  return m > 1 ? FftInterleaved(data, m, 1) : 1;
}

int fft_rev9(int q) {
  int r = 0;
  for (int b = 0; b < 9; ++b)
    if (q & (1 << b)) r |= 1 << (8 - b);
  return r;
}

namespace {

// Rotation factors of the 1024-point passes: entry j (1..127) is (cos, sin) of 2 pi rev7(j) /
// 1024. The rows of the passes are prefixes of this one sequence. Built once, on first use
// (a function-local static, so concurrent first calls are safe).
struct Twiddles1024 {
  double c[128], s[128];
  Twiddles1024() {
    c[0] = 1.0;
    s[0] = 0.0;
    for (int j = 1; j < 128; ++j) {
      int r = 0;
      for (int b = 0; b < 7; ++b)
        if (j & (1 << b)) r |= 1 << (6 - b);
      c[j] = std::cos(2.0 * kPi * r / 1024.0);
      s[j] = std::sin(2.0 * kPi * r / 1024.0);
    }
  }
};

const Twiddles1024& twiddles1024() {
  static const Twiddles1024 t;
  return t;
}

constexpr double kSqrtHalf = 0.70710678118654752440;
constexpr double kSqrt2 = 1.41421356237309504880;

// Visits the twiddled group pairs of a pass with b sub-blocks: step s uses T[s+1] and pairs
// group i = 2s + 2 (B) with group g (A), where g restarts at 2i - 1 whenever i is a power of two
// and otherwise counts down by 2.
template <typename F>
void for_each_group_pair(int b, F&& f) {
  int g = 0;
  for (int s = 0; 2 * s + 2 <= b / 4 - 2; ++s) {
    const int i = 2 * s + 2;
    g = ((i & (i - 1)) == 0) ? 2 * i - 1 : g - 2;
    f(s + 1, i, g);
  }
}

}  // namespace

int Fft1024ForwardPass(int a, int b, int /*row*/, float* data) {
  float* x = data;
  for (int j = 0; j < a; ++j) {
    const double x0 = x[j], x1 = x[a + j], x2 = x[2 * a + j], x3 = x[3 * a + j];
    x[j] = static_cast<float>((x0 + x2) + (x1 + x3));
    x[a + j] = static_cast<float>((x0 + x2) - (x1 + x3));
    x[2 * a + j] = static_cast<float>(x0 - x2);
    x[3 * a + j] = static_cast<float>(x1 - x3);
    if (b < 5) continue;  // a pass of four entries has no second half
    const double x4 = x[4 * a + j], x5 = x[5 * a + j], x6 = x[6 * a + j], x7 = x[7 * a + j];
    const double t1 = (x5 + x7) * kSqrtHalf, t2 = (x5 - x7) * kSqrtHalf;
    x[4 * a + j] = static_cast<float>(x4 + t2);
    x[5 * a + j] = static_cast<float>(t1 - x6);
    x[6 * a + j] = static_cast<float>(x4 - t2);
    x[7 * a + j] = static_cast<float>(x6 + t1);
  }
  if (b < 5) return b;
  const Twiddles1024& t = twiddles1024();
  for_each_group_pair(b, [&](int tw, int i, int g) {
    const double c1 = t.c[tw], s1 = t.s[tw];
    const double c2 = c1 * c1 - s1 * s1, s2 = 2.0 * s1 * c1;
    const double c3 = c2 * c1 - s2 * s1, s3 = s2 * c1 + c2 * s1;
    float* A = x + 4 * g * a;
    float* B = x + 4 * i * a;
    for (int j = 0; j < a; ++j) {
      const double A0 = A[j], A1 = A[a + j], A2 = A[2 * a + j], A3 = A[3 * a + j];
      const double B0 = B[j], B1 = B[a + j], B2 = B[2 * a + j], B3 = B[3 * a + j];
      const double p = c1 * B1 - s1 * A1, q = c1 * A1 + s1 * B1;
      const double u = c2 * B2 - s2 * A2, v = c2 * A2 + s2 * B2;
      const double y = c3 * B3 - s3 * A3, z = c3 * A3 + s3 * B3;
      B[j] = static_cast<float>((y + p) + (u + B0));
      A[3 * a + j] = static_cast<float>((v + A0) + (z + q));
      A[2 * a + j] = static_cast<float>((u + B0) - (y + p));
      B[a + j] = static_cast<float>((z + q) - (v + A0));
      B[2 * a + j] = static_cast<float>((B0 - u) - (q - z));
      A[a + j] = static_cast<float>((A0 - v) + (p - y));
      A[j] = static_cast<float>((B0 - u) + (q - z));
      B[3 * a + j] = static_cast<float>((p - y) - (A0 - v));
    }
  });
  return b;
}

int Fft1024InversePass(int a, int b, int /*row*/, float* data) {
  float* x = data;
  for (int j = 0; j < a; ++j) {
    const double x0 = x[j], x1 = x[a + j], x2 = x[2 * a + j], x3 = x[3 * a + j];
    x[j] = static_cast<float>((x0 + x1) + 2.0 * x2);
    x[2 * a + j] = static_cast<float>((x0 + x1) - 2.0 * x2);
    x[a + j] = static_cast<float>((x0 - x1) + 2.0 * x3);
    x[3 * a + j] = static_cast<float>((x0 - x1) - 2.0 * x3);
    if (b < 5) continue;
    const double x4 = x[4 * a + j], x5 = x[5 * a + j], x6 = x[6 * a + j], x7 = x[7 * a + j];
    x[4 * a + j] = static_cast<float>(2.0 * (x4 + x6));
    x[6 * a + j] = static_cast<float>(2.0 * (x7 - x5));
    x[5 * a + j] = static_cast<float>(((x4 - x6) + x5 + x7) * kSqrt2);
    x[7 * a + j] = static_cast<float>(((x5 + x7) - (x4 - x6)) * kSqrt2);
  }
  if (b < 5) return b;
  const Twiddles1024& t = twiddles1024();
  for_each_group_pair(b, [&](int tw, int i, int g) {
    const double c1 = t.c[tw], s1 = t.s[tw];
    const double c2 = c1 * c1 - s1 * s1, s2 = 2.0 * s1 * c1;
    const double c3 = c2 * c1 - s2 * s1, s3 = s2 * c1 + c2 * s1;
    float* A = x + 4 * g * a;
    float* B = x + 4 * i * a;
    for (int j = 0; j < a; ++j) {
      const double A0 = A[j], A1 = A[a + j], A2 = A[2 * a + j], A3 = A[3 * a + j];
      const double B0 = B[j], B1 = B[a + j], B2 = B[2 * a + j], B3 = B[3 * a + j];
      const double e = B0 + A2, f = B0 - A2, h = A0 + B2, k = A0 - B2;
      const double l = A3 - B1, m = A3 + B1, n1 = A1 - B3, o = A1 + B3;
      B[j] = static_cast<float>(h + e);
      A[j] = static_cast<float>(n1 + l);
      const double P = o + f, Q = e - h, R = l - n1, S = f - o, U = m + k, V = m - k;
      B[a + j] = static_cast<float>(c1 * P + s1 * U);
      A[a + j] = static_cast<float>(c1 * U - s1 * P);
      B[2 * a + j] = static_cast<float>(c2 * Q + s2 * R);
      A[2 * a + j] = static_cast<float>(c2 * R - s2 * Q);
      B[3 * a + j] = static_cast<float>(c3 * S + s3 * V);
      A[3 * a + j] = static_cast<float>(c3 * V - s3 * S);
    }
  });
  return b;
}

namespace {
struct Pass1024 {
  int a, b, row;
};
constexpr Pass1024 kPasses1024[5] = {{256, 4, -1}, {64, 16, 0}, {16, 64, 1}, {4, 256, 2}, {1, 1024, 3}};
}  // namespace

int Fft1024RealForward(float* data) {
  int r = 0;
  for (const Pass1024& p : kPasses1024) r = Fft1024ForwardPass(p.a, p.b, p.row, data);
  return r;
}

int Fft1024RealInverse(float* data) {
  int r = 0;
  for (int i = 4; i >= 0; --i) r = Fft1024InversePass(kPasses1024[i].a, kPasses1024[i].b, kPasses1024[i].row, data);
  return r;
}

Fft512Tables::Fft512Tables() {
  wr[0] = wr[1] = wr[2] = wr[3] = 1.0f;
  wi[0] = wi[1] = wi[2] = wi[3] = 0.0f;
  for (int h = 4; h <= 256; h <<= 1)
    for (int j = 0; j < h; ++j) {
      wr[h + j] = static_cast<float>(std::cos(kPi * j / h));
      wi[h + j] = static_cast<float>(-std::sin(kPi * j / h));
    }
  for (int k = 0; k < 512; ++k) {
    sc[k] = static_cast<float>(std::cos(2.0 * kPi * k / 1024.0));
    ss[k] = static_cast<float>(-std::sin(2.0 * kPi * k / 1024.0));
    rev[k] = static_cast<uint16_t>(fft_rev9(k));
  }
}

const Fft512Tables& fft512_tables() {
  static const Fft512Tables t;
  return t;
}

namespace {

// The last two passes on one group of four points, whose rotations are 1 and -i: exact.
inline void last_two_passes(float* re, float* im) {
  const float x0r = re[0], x0i = im[0], x1r = re[1], x1i = im[1];
  const float x2r = re[2], x2i = im[2], x3r = re[3], x3i = im[3];
  const float y0r = x0r + x2r, y0i = x0i + x2i, y2r = x0r - x2r, y2i = x0i - x2i;
  const float y1r = x1r + x3r, y1i = x1i + x3i, y3r = x1i - x3i, y3i = x3r - x1r;
  re[0] = y0r + y1r;
  im[0] = y0i + y1i;
  re[1] = y0r - y1r;
  im[1] = y0i - y1i;
  re[2] = y2r + y3r;
  im[2] = y2i + y3i;
  re[3] = y2r - y3r;
  im[3] = y2i - y3i;
}

// Bin k (1..511) of the real sequence from bins k and 512 - k of the half-length transform,
// given in natural order: X = E - i W D with E, D the halves' even and odd parts.
inline void split_bin(float ar, float ai, float mirror_r, float mirror_i, float wr, float wi, float* out) {
  const float br = mirror_r, bi = -mirror_i;  // the conjugate of bin 512 - k
  const float er = 0.5f * (ar + br), ei = 0.5f * (ai + bi);
  const float dr = 0.5f * (ar - br), di = 0.5f * (ai - bi);
  const float pr = wr * dr - wi * di, pi = wr * di + wi * dr;
  out[0] = er + pi;
  out[1] = ei - pr;
}

void real1024_spectrum_plain(const float* x, float* X) {
  const Fft512Tables& t = fft512_tables();
  float re[512], im[512];
  for (int k = 0; k < 512; ++k) {
    re[k] = x[2 * k];
    im[k] = x[2 * k + 1];
  }
  for (int h = 256; h >= 4; h >>= 1)
    for (int b = 0; b < 512; b += 2 * h)
      for (int j = b; j < b + h; ++j) {
        const float ar = re[j], ai = im[j], br = re[j + h], bi = im[j + h];
        re[j] = ar + br;
        im[j] = ai + bi;
        const float dr = ar - br, di = ai - bi;
        const float wr = t.wr[h + j - b], wi = t.wi[h + j - b];
        re[j + h] = dr * wr - di * wi;
        im[j + h] = dr * wi + di * wr;
      }
  for (int b = 0; b < 512; b += 4) last_two_passes(re + b, im + b);
  X[0] = re[0] + im[0];
  X[1] = 0.0f;
  for (int k = 1; k < 512; ++k) {
    const int a = t.rev[k], m = t.rev[512 - k];
    split_bin(re[a], im[a], re[m], im[m], t.sc[k], t.ss[k], X + 2 * k);
  }
}

}  // namespace

const FftRoutines& plain_fft_routines() {
  static const FftRoutines r{&real1024_spectrum_plain};
  return r;
}

FftRoutines g_fft_routines{&real1024_spectrum_plain};

}  // namespace vtl::mp3
