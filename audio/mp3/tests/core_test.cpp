// Kernels, processor query, random numbers, error records, allocator and FFTs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cpu/cpu.h"
#include "errorhnd.h"
#include "fft.h"
#include "kernels.h"
#include "mp3_alloc.h"
#include "rng.h"
#include "win/log.h"

using namespace vtl::mp3;

// Checks the kernel tables, processor queries, random generator, error records, allocator,
// transforms and surround coding against fixed answers or results worked out another way. Kernel
// tests run the same input through the plain and SIMD tables, or read the table chosen by
// install_vector_kernels(), which has to run before a slot is inspected. Tests that compare random
// sequences first seed or restore the shared generator. Error records travel as a chain whose head
// is handed from call to call until it is freed or dismissed to the debugger log, and the log is
// checked from its end.
TEST(Mp3Kernels, EdgeCasesOfPlainKernels) {
  const KernelTable& p = plain_kernels();
  float x[4] = {0.0f, -0.0f, -2.0f, 3.0f}, z[4];
  // Zero of either sign gives 1, so the result follows a comparison with zero and not the sign
  // bit.
  p.vec_sign_f(x, z, 4);
  EXPECT_EQ(z[0], 1.0f);
  EXPECT_EQ(z[1], 1.0f);
  EXPECT_EQ(z[2], -1.0f);
  float c[4] = {-5.0f, 2.0f, 1.0f, std::numeric_limits<float>::quiet_NaN()};
  p.vec_clip_f(0.0f, 2.0f, c, z, 4);
  EXPECT_EQ(z[0], 0.0f);  // below lo
  EXPECT_EQ(z[1], 2.0f);  // at hi
  EXPECT_EQ(z[2], 1.0f);
  EXPECT_EQ(z[3], 0.0f);  // NaN gives lo
  // Halves round upwards, as floor(x + 0.5) does: 2.5 becomes 3, but -2.5 becomes -2 and -0.5
  // becomes 0. Rounding halves away from zero or to even would fail here.
  float r[4] = {2.5f, -2.5f, 0.49f, -0.5f};
  p.vec_round_f(r, z, 4);
  EXPECT_EQ(z[0], 3.0f);
  EXPECT_EQ(z[1], -2.0f);
  EXPECT_EQ(z[2], 0.0f);
  EXPECT_EQ(z[3], 0.0f);
  p.vec_floor_f(r, z, 4);
  EXPECT_EQ(z[0], 2.0f);
  EXPECT_EQ(z[1], -3.0f);
  p.vec_ceil_f(r, z, 4);
  EXPECT_EQ(z[0], 3.0f);
  EXPECT_EQ(z[1], -2.0f);
  p.vec_trunc_f(r, z, 4);
  EXPECT_EQ(z[1], -2.0f);
  // For n above 1 the result is the smallest b with 2^b >= n: 8 gives 3 and 9 gives 4. Everything
  // from 1 down, negatives included, gives 0.
  struct {
    int n, bits;
  } bl[] = {{-3, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}};
  for (auto& b : bl) EXPECT_EQ(p.bit_length(b.n), b.bits) << b.n;
  int a[2] = {INT32_MIN, 7}, ai[2];
  p.vec_abs_i(a, ai, 2);
  EXPECT_EQ(ai[0], INT32_MIN);  // wraps
  float m1[3] = {1.0f, 2.0f, 3.0f}, m2[3] = {1.0f, 1.0f, 4.0f};
  // 1*1 + 2*1 + 3*4 = 15, and the squared differences are 0 + 1 + 1 = 2. A length of 0 gives a sum
  // of 0.
  EXPECT_DOUBLE_EQ(p.vec_dot_f(m1, m2, 3), 15.0);
  EXPECT_DOUBLE_EQ(p.vec_dot_f(m1, m2, 0), 0.0);
  EXPECT_DOUBLE_EQ(p.vec_sqdiff_f(m1, m2, 3), 2.0);
  float big[2] = {3.0e9f, -7.9f};
  int out[2];
  // With 0 and 1 as parameters the mapping is the identity, so only the conversion is tested:
  // 3.0e9 keeps its low 32 bits, and -7.9 is cut towards zero to -7.
  p.vec_affine_to_i(0.0f, 1.0f, big, out, 2);
  EXPECT_EQ(out[0], static_cast<int>(3000000000LL & 0xffffffffLL));
  EXPECT_EQ(out[1], -7);
  char src[5] = "abcd", dst[5] = {};
  // The return value is the number of bytes copied. A negative count copies nothing and returns 0,
  // so the earlier "abcd" must survive, ended by the zero that dst started with.
  EXPECT_EQ(p.mem_copy_bytes(src, dst, 4), 4);
  EXPECT_EQ(p.mem_copy_bytes(src, dst, -1), 0);
  EXPECT_STREQ(dst, "abcd");
}

// The absolute values four at a time and in the tail: -2^31 stays, every other value is |x|.
TEST(Mp3Kernels, AbsoluteValuesOfIntegersInLanesAndTail) {
  const int in[11] = {INT32_MIN, INT32_MAX, -1, 0, 1, -7, 8206, -8206, INT32_MIN + 1, -2, INT32_MIN};
  // 11 is two groups of four and a tail of three, 8 has no tail and 3 is tail only. INT32_MIN sits
  // at both ends of the input, so at n = 11 it passes through a lane and the tail.
  for (int n : {11, 8, 3}) {
    int out[11] = {};
    plain_kernels().vec_abs_i(in, out, n);
    // INT32_MIN is singled out because std::abs of it is undefined: its magnitude does not fit in
    // an int.
    for (int i = 0; i < n; ++i) EXPECT_EQ(out[i], in[i] == INT32_MIN ? INT32_MIN : std::abs(in[i])) << n << " " << i;
    for (int i = n; i < 11; ++i) EXPECT_EQ(out[i], 0) << "written past n = " << n;
  }
}

TEST(Mp3Kernels, SelectionAndSlots) {
  install_vector_kernels();
  if (mp3_cpu_feature(2)) {
    // Slot 6 keeps the plain kernel even when the SIMD set is installed, while slots 0 and 75
    // switch.
    EXPECT_EQ(kernel_slot(6), reinterpret_cast<const void*>(plain_kernels().vec_div_f));
    EXPECT_EQ(kernel_slot(0), reinterpret_cast<const void*>(simd_vector_kernels().vec_add_f));
    EXPECT_EQ(kernel_slot(75), reinterpret_cast<const void*>(simd_vector_kernels().vec_fill_f));
  }
  // Slots 82..89 are never replaced.
  for (int s = 82; s < 90; ++s) {
    const void* plain;
    // The table is read as an array of pointers, so a slot number is a member's position in
    // KernelTable. Adding or moving a member shifts the slots after it.
    std::memcpy(&plain, reinterpret_cast<const char*>(&plain_kernels()) + s * sizeof(void*), sizeof plain);
    EXPECT_EQ(kernel_slot(s), plain) << s;
  }
  // Slot 75 fills floats, slot 77 integers.
  const KernelTable& p = plain_kernels();
  float f[3];
  p.vec_fill_f(1.5f, f, 3);
  EXPECT_EQ(f[2], 1.5f);
  int i[3];
  p.vec_fill_i(-7, i, 3);
  EXPECT_EQ(i[2], -7);
  // Ties the member's name to its position: vec_fill_f has to be pointer number 75.
  EXPECT_EQ(reinterpret_cast<const void*>(p.vec_fill_f), [&] {
    const void* v;
    std::memcpy(&v, reinterpret_cast<const char*>(&p) + 75 * sizeof(void*), sizeof v);
    return v;
  }());
}

namespace {
// Arrays on a 16-byte boundary, or 4 bytes past one.
struct Vec {
  // The longest run is 64 floats from offset 1, which ends at index 64. The floats behind it show
  // a write past the end.
  alignas(16) float v[72];
  float* at(int offset) { return v + offset; }
};
}  // namespace

// Where the SIMD set gives the plain kernels' results: add, subtract, multiply, scale, absolute
// value, copy and fill on aligned arrays of any length (the 8-step, the 4-step and the tail),
// and every kernel, min and max included, on an unaligned call.
TEST(Mp3Kernels, SimdSetEqualsPlainWhereItShould) {
  const KernelTable& p = plain_kernels();
  const KernelTable& s = simd_vector_kernels();
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> d(-100.0f, 100.0f);
  for (int offset : {0, 1})
    for (int n : {0, 1, 3, 4, 7, 8, 13, 64}) {
      Vec x, y, zp, zs;
      for (int k = 0; k < 72; ++k) {
        x.v[k] = d(gen);
        // Every fifth pair is equal, so min and max also meet ordinary ties.
        y.v[k] = (k % 5 == 0) ? x.v[k] : d(gen);
      }
      y.v[2] = -0.0f;
      x.v[2] = 0.0f;  // a tie of signed zeros
      // The whole arrays are compared as bytes, so the sign of a zero counts, and so does a stray
      // write outside the n elements.
      auto same = [&](const char* what) {
        EXPECT_EQ(0, std::memcmp(zp.v, zs.v, sizeof zp.v)) << what << " n=" << n << " offset=" << offset;
      };
      struct Case {
        const char* name;
        KF3 a, b;
        bool ties;
      } bin[] = {{"add", p.vec_add_f, s.vec_add_f, false},
                 {"sub", p.vec_sub_f, s.vec_sub_f, false},
                 {"mul", p.vec_mul_f, s.vec_mul_f, false},
                 {"min", p.vec_min_f, s.vec_min_f, true},
                 {"max", p.vec_max_f, s.vec_max_f, true}};
      for (auto& c : bin) {
        if (c.ties && offset == 0) continue;  // aligned ties differ by design (below)
        // Both outputs start from the same value, as the elements a kernel leaves alone are
        // compared too. The later calls reuse these arrays, which are equal after each check that
        // passes.
        std::fill(zp.v, zp.v + 72, 9.0f);
        std::fill(zs.v, zs.v + 72, 9.0f);
        c.a(x.at(offset), y.at(offset), zp.at(offset), n);
        c.b(x.at(offset), y.at(offset), zs.at(offset), n);
        same(c.name);
      }
      p.vec_scale_f(0.37f, x.at(offset), zp.at(offset), n);
      s.vec_scale_f(0.37f, x.at(offset), zs.at(offset), n);
      same("scale");
      p.vec_abs_f(x.at(offset), zp.at(offset), n);
      s.vec_abs_f(x.at(offset), zs.at(offset), n);
      same("abs");
      p.vec_copy_f(x.at(offset), zp.at(offset), n);
      s.vec_copy_f(x.at(offset), zs.at(offset), n);
      same("copy");
      p.vec_fill_f(-3.25f, zp.at(offset), n);
      s.vec_fill_f(-3.25f, zs.at(offset), n);
      same("fill");
      p.vec_clip_f(-50.0f, 50.0f, x.at(offset), zp.at(offset), n);
      s.vec_clip_f(-50.0f, 50.0f, x.at(offset), zs.at(offset), n);
      same("clip");
      // Unaligned or shorter than four, both sets must agree exactly. Otherwise the SIMD sums are
      // gathered in single precision, and the tolerance grows with n.
      if (offset == 1 || n < 4) {
        EXPECT_EQ(p.vec_dot_f(x.at(offset), y.at(offset), n), s.vec_dot_f(x.at(offset), y.at(offset), n)) << n;
        EXPECT_EQ(p.vec_sqdiff_f(x.at(offset), y.at(offset), n), s.vec_sqdiff_f(x.at(offset), y.at(offset), n)) << n;
      } else {
        EXPECT_NEAR(p.vec_dot_f(x.v, y.v, n), s.vec_dot_f(x.v, y.v, n), 1e-2 * n);
      }
    }
}

// Where an aligned SIMD call differs from the plain kernel by design.
TEST(Mp3Kernels, SimdSetDifferencesOnAlignedCalls) {
  const KernelTable& p = plain_kernels();
  const KernelTable& s = simd_vector_kernels();
  Vec a, b, z;
  // Ties of signed zeros: the lanes give the second vector's element, the plain kernels the first's.
  std::fill(a.v, a.v + 4, 0.0f);
  std::fill(b.v, b.v + 4, -0.0f);
  for (KF3 k : {s.vec_max_f, s.vec_min_f}) {
    k(a.v, b.v, z.v, 4);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::signbit(z.v[i])) << i;
  }
  for (KF3 k : {p.vec_max_f, p.vec_min_f}) {
    k(a.v, b.v, z.v, 4);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(std::signbit(z.v[i])) << i;
  }
  // Crossed clip bounds: a 4-lane step gives hi everywhere.
  const float x[4] = {-2.0f, 0.5f, 1.0f, 3.0f};
  std::copy(x, x + 4, a.v);
  s.vec_clip_f(1.0f, -1.0f, a.v, z.v, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(z.v[i], -1.0f) << i;
  // The plain kernel tests the lower bound first: -2 and 0.5 are below 1 and give 1, while 1 and 3
  // pass that test, exceed -1 and give -1.
  p.vec_clip_f(1.0f, -1.0f, a.v, z.v, 4);
  EXPECT_EQ(z.v[0], 1.0f);
  EXPECT_EQ(z.v[1], 1.0f);
  EXPECT_EQ(z.v[2], -1.0f);
  EXPECT_EQ(z.v[3], -1.0f);
  // Single-precision lanes: 1 + 2^-24 + 2^-24 sums to 1 in the lanes, to 1 + 2^-23 in double.
  std::fill(a.v, a.v + 8, 0.0f);
  // 2^-24 is half a unit in the last place of 1.0f, so adding it to 1 in single precision rounds
  // back to 1. The three values lie in different lanes, so the result also depends on the order in
  // which lanes are added: joining lanes 1 and 2 first would give 1 + 2^-23.
  a.v[0] = 1.0f;
  a.v[1] = a.v[2] = std::ldexp(1.0f, -24);
  std::fill(b.v, b.v + 8, 1.0f);
  EXPECT_EQ(s.vec_dot_f(a.v, b.v, 8), 1.0);
  EXPECT_EQ(p.vec_dot_f(a.v, b.v, 8), 1.0 + std::ldexp(1.0, -23));
  EXPECT_EQ(s.vec_dot_f(a.v, b.v, 0), 0.0);
  EXPECT_EQ(s.vec_sqdiff_f(a.v, b.v, 0), 0.0);
  // A copy keeps a NaN's payload, aligned or not.
  uint32_t nan = 0x7fc01234u;
  // The NaN is written and read back as raw bits, because a NaN never compares equal, not even to
  // itself.
  std::memcpy(&a.v[1], &nan, 4);
  for (int offset : {0, 1}) {
    s.vec_copy_f(a.at(offset), z.at(offset), 4);
    uint32_t got;
    std::memcpy(&got, &z.v[1], 4);
    EXPECT_EQ(got, nan) << offset;
  }
}

// The two conversions of vec_affine_to_i: the plain one wraps values beyond 32 bits modulo
// 2^32, the alternative converts the first n mod 4 that way and the rest to -2^31.
TEST(Mp3Kernels, AffineToIntegerVersions) {
  install_vector_kernels();
  const float big[5] = {3.0e9f, 3.0e9f, 3.0e9f, 3.0e9f, 3.0e9f};
  // 3000000000 - 2^32 = -1294967296.
  const int wrapped = static_cast<int>(3000000000LL - 4294967296LL);
  int out[5];
  plain_kernels().vec_affine_to_i(0.0f, 1.0f, big, out, 5);
  for (int v : out) EXPECT_EQ(v, wrapped);
  // Here 5 mod 4 = 1, so only out[0] wraps and the other four get INT32_MIN.
  if (mp3_cpu_feature(0)) {
    vec_affine_to_i(0.0f, 1.0f, big, out, 5);
    EXPECT_EQ(out[0], wrapped);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(out[i], INT32_MIN) << i;
  }
  // One element is all remainder, and -2.5 is in range, so both versions cut it towards zero.
  const float small[1] = {-2.5f};
  plain_kernels().vec_affine_to_i(0.0f, 1.0f, small, out, 1);
  EXPECT_EQ(out[0], -2);
  vec_affine_to_i(0.0f, 1.0f, small, out, 1);
  EXPECT_EQ(out[0], -2);
}

TEST(Mp3Kernels, ConcurrentInstallIsSafeAndStable) {
  std::vector<std::thread> t;
  for (int i = 0; i < 4; ++i) t.emplace_back([] { install_vector_kernels(); });
  for (auto& th : t) th.join();
  // Read only after all threads have joined. One more install must leave the same pointer in the
  // slot.
  const void* a = kernel_slot(0);
  install_vector_kernels();
  EXPECT_EQ(a, kernel_slot(0));
}

TEST(Mp3Cpu, FeatureQueriesAgreeWithCpuid) {
  EXPECT_EQ(cpu_detect(), 1);
  unsigned r[4];
  cpuid_leaf(1, r);
  // r[3] is EDX of CPUID leaf 1, where bit 26 reports SSE2 and bit 25 SSE.
  EXPECT_EQ(cpu_query(29), static_cast<int>((r[3] >> 26) & 1));
  EXPECT_EQ(cpu_query(28), static_cast<int>((r[3] >> 25) & 1));
  EXPECT_EQ(cpu_query(4), 1);
  EXPECT_EQ(mp3_cpu_feature(7), 0);
  {
    // The inner block ends this mask before the next one is set up, so the two never overlap.
    vtl::cpu::ScopedFeatureMask all(vtl::cpu::kVectorSets);
    EXPECT_EQ(mp3_cpu_feature(3), cpu_query(29));
    EXPECT_EQ(mp3_cpu_feature(0), cpu_query(5));
  }
  // The platform's override hides the vector sets (kernels and core follow them), never the FPU.
  vtl::cpu::ScopedFeatureMask plain(0);
  EXPECT_EQ(mp3_cpu_feature(1) + mp3_cpu_feature(2) + mp3_cpu_feature(3), 0);
  EXPECT_EQ(mp3_cpu_feature(0), cpu_query(5));
}

TEST(Mp3Random, SeedingSaveRestoreAndRange) {
  // A saved state fills a buffer of 608 doubles. Save and restore get only a pointer, so the
  // caller must provide the full size.
  std::vector<double> s0(608), a(50), b(50);
  rng_seed(0);
  rng_save(s0.data());
  rng_seed(1802);
  std::vector<double> s1(608);
  rng_save(s1.data());
  EXPECT_EQ(s0, s1);  // 0 means the default seed 1802
  // Saving leaves the generator where it was, so these 50 values start from s1, and restoring s1
  // must repeat them.
  rng_generate(50, a.data());
  rng_restore(s1.data());
  rng_generate(50, b.data());
  EXPECT_EQ(a, b);
  std::vector<double> many(5000);
  rng_generate(5000, many.data());  // crosses several window refills
  for (double v : many) {
    EXPECT_GE(v, 0.0);
    EXPECT_LT(v, 1.0);
  }
  // rand_seed takes the seed modulo 31328: 31328 behaves like 0 (the stored seed).
  rand_seed(31328);
  std::vector<double> s2(608);
  rand_get_state(s2.data());
  rng_seed(1802);
  std::vector<double> s3(608);
  rng_save(s3.data());
  // Element 0 is left out: the two ways of seeding need to agree only on elements 1 to 607.
  for (int i = 1; i < 608; ++i) ASSERT_EQ(s2[i], s3[i]);
  float f[23];
  rand_fill_f(f, 23);
  // The float range includes 1, unlike the double range above, since a double close enough to 1
  // rounds to 1.0f.
  for (float v : f) EXPECT_TRUE(v >= 0.0f && v <= 1.0f);
}

TEST(Mp3ErrorRecords, ChainsAndBaseNames) {
  ErrorRecord* e = error_record_new("C:\\src\\dir\\resample.c", 12, "f", "bad rate %d", 7);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->message, "bad rate 7");
  EXPECT_STREQ(e->file, "resample.c");
  // A trace is added at the tail and the head is returned, so the original error stays first and
  // the callers follow from the innermost outwards. Trace records have no message.
  e = error_record_trace("plain.c", 3, "g", e);
  e = error_record_trace("x\\y.c", 4, "h", e);
  ASSERT_NE(e->next, nullptr);
  ASSERT_NE(e->next->next, nullptr);
  EXPECT_EQ(e->next->message, nullptr);
  EXPECT_STREQ(e->next->file, "plain.c");
  EXPECT_STREQ(e->next->next->file, "y.c");
  EXPECT_EQ(e->next->next->next, nullptr);
  // A null chain stays null, so tracing a call that succeeded does not create an error.
  EXPECT_EQ(error_record_trace("a", 1, "b", nullptr), nullptr);
  error_record_free(e);
  // The shared out-of-memory record is never modified by a trace.
  auto* oom = const_cast<ErrorRecord*>(error_record_out_of_memory());
  EXPECT_EQ(error_record_trace("a", 1, "b", oom), oom);
  EXPECT_EQ(oom->next, nullptr);
}

// A caller that turns a chain into a result code leaves its records to the debugger log.
TEST(Mp3ErrorRecords, ADismissedChainGoesToTheDebuggerLog) {
  ErrorRecord* e = error_record_new("C:\\src\\resample.c", 12, "f", "bad rate %d", 7);
  e = error_record_trace("plain.c", 3, "g", e);
  // Dismissing takes over the chain, so e must not be used afterwards. One line is logged per
  // record, head first, and a record without a message ends after the function name.
  error_record_dismiss(e);
  std::vector<std::string> lines = vtl::win::DebuggerLines();
  // Stops the test before lines.size() - 2 could wrap around. Earlier tests may have logged lines
  // too, so only the last two are examined.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "resample.c(12) f: bad rate 7");
  EXPECT_EQ(lines.back(), "plain.c(3) g");
  error_record_dismiss(const_cast<ErrorRecord*>(error_record_out_of_memory()));  // kept, not freed
  lines = vtl::win::DebuggerLines();
  EXPECT_EQ(lines.back(), "errorhnd(0) error(): errorhnd: the error handler has run out of memory");
  EXPECT_EQ(error_record_out_of_memory()->next, nullptr);
}

TEST(Mp3Alloc, AlignedZeroedAndNullSafe) {
  // Size 0 must still give a pointer that can be released, and 15, 16 and 17 lie around the
  // alignment step.
  for (int size : {0, 1, 15, 16, 17, 1000}) {
    auto* p = static_cast<unsigned char*>(Mp3AlignedCalloc(1, size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    for (int i = 0; i < size; ++i) ASSERT_EQ(p[i], 0);
    Mp3EncAlignedRelease(p);
  }
  Mp3EncAlignedRelease(nullptr);
  // 0x40000000 * 16 is 2^34, whose low 32 bits are 0. A wrapped product would look like a request
  // for size 0, which succeeds.
  EXPECT_EQ(Mp3AlignedCalloc(0x40000000, 16), nullptr);  // overflowing product
}

TEST(Mp3Fft, InterleavedRoundTripAndRefusals) {
  std::vector<float> d(1024), o;
  for (int i = 0; i < 1024; ++i) d[i] = static_cast<float>(std::sin(i * 0.37) + 0.1 * i / 1024.0);
  o = d;
  // The 1024 floats are 512 complex points. Neither direction scales, so the round trip multiplies
  // the input by 512.
  ASSERT_EQ(FftInterleaved(d.data(), 512, -1), 1);
  ASSERT_EQ(FftInterleaved(d.data(), 512, 1), 1);
  for (int i = 0; i < 1024; ++i) ASSERT_NEAR(d[i], 512.0f * o[i], 2e-2f);
  float re[29] = {1}, im[29] = {0};
  EXPECT_EQ(FftMixedRadix(re, im, 29, 29, 29, -1), 0);  // prime above 23
  EXPECT_EQ(FftMixedRadix(re, im, 1, 1, 1, -1), 0);
  EXPECT_EQ(re[0], 1.0f);
  std::vector<float> r(32), r0;
  for (int i = 0; i < 32; ++i) r[i] = static_cast<float>(i % 7) - 3.0f;
  r0 = r;
  // Unlike the interleaved pair, the real transform and its inverse return the input unscaled. The
  // table pointer may be null, and an odd length is refused.
  EXPECT_EQ(FftReal(r.data(), nullptr, 32, -1), 1);
  EXPECT_EQ(FftReal(r.data(), nullptr, 32, 1), 1);
  for (int i = 0; i < 32; ++i) EXPECT_NEAR(r[i], r0[i], 1e-4f);
  EXPECT_EQ(FftReal(r.data(), nullptr, 31, -1), 0);
}

// Forward transforms against a direct DFT with the kernel exp(-2 pi i j k / n), for power-of-two
// and mixed sizes, on split data and on interleaved data (element increment 2).
TEST(Mp3Fft, ForwardMatchesDirectDft) {
  for (int n : {2, 8, 12, 64, 512}) {
    SCOPED_TRACE(n);
    std::vector<float> re(n), im(n), inter(2 * n);
    for (int j = 0; j < n; ++j) {
      re[j] = static_cast<float>(std::sin(0.3 * j * j) + 0.2 * (j % 5));
      im[j] = static_cast<float>(std::cos(1.7 * j) - 0.1 * (j % 3));
      inter[2 * j] = re[j];
      inter[2 * j + 1] = im[j];
    }
    std::vector<double> wr(n), wi(n);
    double peak = 0;
    for (int k = 0; k < n; ++k) {
      for (int j = 0; j < n; ++j) {
        // The cast makes the product j * k a double before it is scaled.
        const double a = -2.0 * M_PI * static_cast<double>(j) * k / n;
        wr[k] += re[j] * std::cos(a) - im[j] * std::sin(a);
        wi[k] += re[j] * std::sin(a) + im[j] * std::cos(a);
      }
      peak = std::max(peak, std::hypot(wr[k], wi[k]));
    }
    ASSERT_EQ(FftSplit(re.data(), im.data(), n, -1), 1);
    ASSERT_EQ(FftInterleaved(inter.data(), n, -1), 1);
    // The error allowed follows the largest bin, with a small constant added so that it never
    // reaches zero.
    const double tol = 1e-5 * peak + 1e-5;
    for (int k = 0; k < n; ++k) {
      ASSERT_NEAR(re[k], wr[k], tol) << k;
      ASSERT_NEAR(im[k], wi[k], tol) << k;
      ASSERT_NEAR(inter[2 * k], wr[k], tol) << k;
      ASSERT_NEAR(inter[2 * k + 1], wi[k], tol) << k;
    }
  }
}

TEST(Mp3Fft, Packed1024Layout) {
  std::vector<float> d(1024, 0.0f);
  // A unit impulse has the value 1 in every bin. The even floats hold real parts, float 1 holds
  // the real part of bin 512, and the odd floats from 3 on hold negated imaginary parts, here 0.
  d[0] = 1.0f;
  Fft1024RealForward(d.data());
  for (int i = 0; i < 1024; i += 2) ASSERT_NEAR(d[i], 1.0f, 1e-5f);
  EXPECT_NEAR(d[1], 1.0f, 1e-5f);
  for (int i = 3; i < 1024; i += 2) ASSERT_NEAR(d[i], 0.0f, 1e-5f);
  // A cosine of 128 cycles gives 1024 / 2 = 512 in the real part of bin 128. Bins are stored in
  // bit-reversed order: 128 is index 2 reversed over nine bits, hence float 4.
  for (int t = 0; t < 1024; ++t) d[t] = static_cast<float>(std::cos(2 * M_PI * 128 * t / 1024));
  Fft1024RealForward(d.data());
  for (int i = 0; i < 1024; ++i) ASSERT_NEAR(d[i], i == 4 ? 512.0f : 0.0f, 2e-3f) << i;
  // The sine puts -512 in the imaginary part of the same bin. It is stored negated at the partner
  // index 3, so float 7 holds +512.
  for (int t = 0; t < 1024; ++t) d[t] = static_cast<float>(std::sin(2 * M_PI * 128 * t / 1024));
  Fft1024RealForward(d.data());
  for (int i = 0; i < 1024; ++i) ASSERT_NEAR(d[i], i == 7 ? 512.0f : 0.0f, 2e-3f) << i;
  std::vector<float> x(1024), y;
  for (int t = 0; t < 1024; ++t) x[t] = static_cast<float>((t * 7919) % 113) - 56.0f;
  y = x;
  Fft1024RealForward(y.data());
  Fft1024RealInverse(y.data());
  for (int t = 0; t < 1024; ++t) ASSERT_NEAR(y[t], 1024.0f * x[t], 0.5f);
}

#include "surround.h"

TEST(Mp3Surround, CrcCheckValuesAndPacketFraming) {
  // With no bytes the result is the 12-bit start value, all ones.
  EXPECT_EQ(Mp3SurroundCrc(nullptr, 0), 0xFFF);
  EXPECT_EQ(Mp3SurroundCrc(reinterpret_cast<const uint8_t*>("abc"), 3), 0xB52);
  EXPECT_EQ(Mp3SurroundCrc(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x37C);
  uint8_t payload[90] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  uint8_t packet[96];
  int len = 0;
  ASSERT_TRUE(Mp3SurroundFramePacket(packet, &len, payload, 10));
  // Four header bytes come before the payload: 4 + 10 = 14.
  EXPECT_EQ(len, 14);
  int crc = Mp3SurroundCrc(payload, 10);
  EXPECT_EQ(packet[0], 0xCF);
  EXPECT_EQ(packet[1], 0x30);
  // The 12-bit CRC is split: its top four bits share a byte with 0xE and its low eight fill the
  // next. A CRC of 0xB52 would give EB 52.
  EXPECT_EQ(packet[2], 0xE0 | (crc >> 8));
  EXPECT_EQ(packet[3], crc & 0xFF);
  EXPECT_EQ(packet[13], 10);
  EXPECT_TRUE(Mp3SurroundFramePacket(packet, &len, payload, 85));
  EXPECT_FALSE(Mp3SurroundFramePacket(packet, &len, payload, 86));  // over 89 bytes in all
  EXPECT_EQ(len, 0);
}

TEST(Mp3Surround, QuantisersSplitAndGroupedPcm) {
  // Indices run from 0 to 16 with zero in the middle at 8, and values far outside the range are
  // clamped to the ends.
  EXPECT_EQ(Mp3SurroundFineIndex(0.0f), 8);
  EXPECT_EQ(Mp3SurroundFineIndex(-100.0f), 0);
  EXPECT_EQ(Mp3SurroundFineIndex(100.0f), 16);
  EXPECT_EQ(Mp3SurroundCoarseIndex(0.0f), 4);
  EXPECT_EQ(Mp3SurroundIccIndex(1.0f), 7);
  EXPECT_EQ(Mp3SurroundIccIndex(-0.2f), 0);
  struct {
    // An even fine index is twice its coarse index and has bit 0. An odd one has bit 1 and the
    // coarse neighbour further from the middle: 7 gives 3 and 9 gives 5. The middle index 8 is
    // marked with -1 instead of a bit.
    int fine, coarse, bit;
  } split[] = {{8, 4, -1}, {7, 3, 1}, {9, 5, 1}, {10, 5, 0}, {0, 0, 0}, {16, 8, 0}};
  for (auto& s : split) {
    int c, b;
    Mp3SurroundFineSplit(s.fine, &c, &b);
    EXPECT_EQ(c, s.coarse) << s.fine;
    EXPECT_EQ(b, s.bit) << s.fine;
  }
  // Nine levels in groups of five: 16 bits for a full group, 7 for a remainder of two.
  Mp3SurroundWriter w;
  Mp3SurroundWriterInit(&w);
  const int v[7] = {8, 0, 4, 1, 2, 3, 5};
  // 9^5 = 59049 fits in 16 bits and 9^2 = 81 needs 7, so 23 bits are written. Finishing pads them
  // to whole bytes, 24 bits.
  EXPECT_EQ(Mp3SurroundPcm(&w, v, 7, 9), 16 + 7);
  EXPECT_EQ(Mp3SurroundWriterFinish(&w), 24);
  uint8_t b[3];
  Mp3SurroundWriterRead(&w, b, 3);
  // Each group is a base-9 number with its first value as the most significant digit: g1 = 52823
  // and g2 = 32.
  const int g1 = (((8 * 9 + 0) * 9 + 4) * 9 + 1) * 9 + 2, g2 = 3 * 9 + 5;
  EXPECT_EQ((b[0] << 8) | b[1], g1);
  // The seven bits of the second group sit above the single padding bit, which the shift drops.
  EXPECT_EQ(b[2] >> 1, g2);
  EXPECT_EQ(Mp3SurroundPcmGroupBits(8, 1), 3);  // coherences: one value per group
}
