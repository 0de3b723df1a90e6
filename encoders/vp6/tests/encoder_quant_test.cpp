// The coding quantiser with both outputs: its plain form against the zigzag quantiser, and its
// SSE2 form against the plain form, on transformed residuals and on sparse blocks whose values
// sit at the edges of the dead zones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "common/dsp.h"
#include "common/tables.h"
#include "cpu/cpu.h"
#include "encoder/quantizer.h"

namespace vtl::vp6 {
namespace {

struct Levels {
  int16_t zz[64], nat[64];
  uint32_t counts[64] = {};
  uint64_t mask = 0;
};

// Coefficient blocks as the forward transform makes them (flat to full-range residuals), and
// sparse blocks whose values lie one below, at and one above the dead zone of a run, so that
// runs end on levels of zero and widen the zone for the positions after them.
std::vector<std::vector<int16_t>> Blocks(const QuantiserRecord& rec, std::mt19937* rng) {
  std::vector<std::vector<int16_t>> out;
  for (int amp : {2, 8, 40, 120, 255})
    for (int i = 0; i < 40; ++i) {
      std::uniform_int_distribution<int> d(-amp, amp);
      const int bias = std::uniform_int_distribution<int>(-255 + amp, 255 - amp)(*rng);
      int16_t res[64], c[64];
      for (auto& x : res) x = static_cast<int16_t>(bias + d(*rng));
      ForwardTransformPlain(res, c);
      out.emplace_back(c, c + 64);
    }
  for (int i = 0; i < 200; ++i) {
    std::vector<int16_t> c(64, 0);
    c[0] = static_cast<int16_t>(rec.dc_zero_bin + std::uniform_int_distribution<int>(-1, 1)(*rng));
    for (int k = 1 + (*rng)() % 4, prev = 0; k < 64; prev = k, k += 1 + (*rng)() % 12) {
      int v = rec.ac_zero_bin_by_run[k - prev - 1] + std::uniform_int_distribution<int>(-1, 1)(*rng);
      if ((*rng)() & 1) v = -v;
      c[kZigzag[k]] = static_cast<int16_t>(v);
    }
    out.push_back(c);
  }
  return out;
}

TEST(QuantiserBothOrders, PlainFormIsTheZigzagQuantiserInBothOrders) {
  InitVp6();
  std::mt19937 rng(5);
  for (int q : {0, 17, 40, 63}) {
    QuantiserRecord rec;
    rec.QIndex = q;
    update_quantizer(&rec);
    const auto blocks = Blocks(rec, &rng);
    for (size_t i = 0; i < blocks.size(); ++i) {
      const int block = static_cast<int>(i % 6);
      int16_t ref[64];
      uint32_t refCounts[64] = {};
      QuantizeBlock(&rec, blocks[i].data(), ref, block, refCounts);
      Levels b;
      b.mask = QuantizeBlockBoth(&rec, blocks[i].data(), b.zz, b.nat, block, b.counts);
      ASSERT_EQ(0, std::memcmp(ref, b.zz, sizeof(ref))) << "q " << q << " block " << i;
      ASSERT_EQ(0, std::memcmp(refCounts, b.counts, sizeof(refCounts))) << "q " << q << " block " << i;
      for (int k = 0; k < 64; ++k) {
        ASSERT_EQ(b.nat[kZigzag[k]], ref[k]) << "q " << q << " block " << i << " k " << k;
        ASSERT_EQ((b.mask >> k) & 1, ref[k] != 0 ? 1u : 0u) << "q " << q << " block " << i << " k " << k;
      }
    }
  }
}

TEST(QuantiserBothOrders, SimdFormsMatchPlainAtEveryIndex) {
  InitVp6();
  struct Form {
    const char* name;
    uint32_t needs;
    decltype(&QuantizeBlockBothSse2) fn;
  };
  for (const Form& f :
       {Form{"SSE2", vtl::cpu::kSse2, QuantizeBlockBothSse2}, Form{"AVX2", vtl::cpu::kAvx2, QuantizeBlockBothAvx2}}) {
    if ((vtl::cpu::Detected() & f.needs) != f.needs) continue;
    SCOPED_TRACE(f.name);
    std::mt19937 rng(9);
    for (int q = 0; q < 64; ++q) {
      QuantiserRecord rec;
      rec.QIndex = q;
      update_quantizer(&rec);
      const auto blocks = Blocks(rec, &rng);
      Levels p, s;
      for (size_t i = 0; i < blocks.size(); ++i) {
        const int block = static_cast<int>(i % 6);
        // Stale values in the outputs must not survive: both forms write every position.
        std::memset(s.zz, 0x5a, sizeof(s.zz));
        std::memset(s.nat, 0x5a, sizeof(s.nat));
        p.mask = QuantizeBlockBoth(&rec, blocks[i].data(), p.zz, p.nat, block, p.counts);
        s.mask = f.fn(&rec, blocks[i].data(), s.zz, s.nat, block, s.counts);
        ASSERT_EQ(p.mask, s.mask) << "q " << q << " block " << i;
        ASSERT_EQ(0, std::memcmp(p.zz, s.zz, sizeof(p.zz))) << "q " << q << " block " << i;
        ASSERT_EQ(0, std::memcmp(p.nat, s.nat, sizeof(p.nat))) << "q " << q << " block " << i;
      }
      ASSERT_EQ(0, std::memcmp(p.counts, s.counts, sizeof(p.counts))) << "q " << q;
    }
  }
}

}  // namespace
}  // namespace vtl::vp6
