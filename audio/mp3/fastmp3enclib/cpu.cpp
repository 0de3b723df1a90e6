// The library's processor questions, answered once per process from the platform's CPUID
// registers; the feature flags that choose the kernels and the core come from the platform's
// detector, so its override (VTL_CPU_MASK, vtl::cpu::SetFeatureMask) reaches them.
#include <cstring>
#include <mutex>

#include "cpu/cpu.h"
#include "kernels.h"

namespace vtl::mp3 {

namespace {
struct CpuInfo {
  char vendor[13];
  unsigned max_basic;
  unsigned signature;
  unsigned features;
  unsigned ext_features;
  unsigned ext_max;
  unsigned ext_regs[7][4];  // leaves 0x80000000..0x80000006
  int state;
};
// Filled once inside cpu_detect(); the helpers below read it without checking, so detection must
// come first.
CpuInfo g_cpu;
std::once_flag g_cpu_once;
}  // namespace

int cpuid_leaf(unsigned leaf, unsigned regs[4]) {
  uint32_t r[4];
  vtl::cpu::Cpuid(leaf, r);
  for (int i = 0; i < 4; ++i) regs[i] = r[i];
  return static_cast<int>(regs[0]);
}

// Returns 0 when CPUID exists and -1 when it does not, so the result must not be used as a truth
// value.
int cpu_has_cpuid() { return vtl::cpu::HasCpuid() ? 0 : -1; }

int cpu_detect() {
  std::call_once(g_cpu_once, [] {
    std::memset(&g_cpu, 0, sizeof g_cpu);
    if (cpu_has_cpuid() == -1) {
      g_cpu.state = -1;
      return;
    }
    unsigned r[4];
    cpuid_leaf(0, r);
    g_cpu.max_basic = r[0];
    std::memcpy(g_cpu.vendor, &r[1], 4);
    // The vendor text lies in EBX, EDX, ECX order, hence r[3] before r[2]. The thirteenth byte
    // stays zero from the memset and ends the string for strcmp.
    std::memcpy(g_cpu.vendor + 4, &r[3], 4);
    std::memcpy(g_cpu.vendor + 8, &r[2], 4);
    if (g_cpu.max_basic > 0) {
      cpuid_leaf(1, r);
      g_cpu.signature = r[0];
      g_cpu.features = r[3];
    }
    cpuid_leaf(0x80000000u, r);
    unsigned m = r[0];
    // Clamped to the last leaf that has a row in ext_regs. A smaller maximum leaves the rows above
    // it zero, so their feature bits read as absent.
    if (m > 0x80000006u) m = 0x80000006u;
    g_cpu.ext_max = m;
    if (m >= 0x80000001u) {
      for (unsigned leaf = m; leaf >= 0x80000001u; --leaf) cpuid_leaf(leaf, g_cpu.ext_regs[leaf - 0x80000000u]);
      g_cpu.ext_features = g_cpu.ext_regs[1][3];
    }
    g_cpu.state = 1;
  });
  return g_cpu.state;
}

namespace {
int vendor_code() {
  if (!std::strcmp(g_cpu.vendor, "AuthenticAMD")) return 1;
  if (!std::strcmp(g_cpu.vendor, "GenuineIntel")) return 2;
  if (!std::strcmp(g_cpu.vendor, "CyrixInstead")) return 3;
  if (!std::strcmp(g_cpu.vendor, "CentaurHauls")) return 4;
  return 0;
}
// Uses only the base family and model fields of the signature. For example, 0x673 gives family 6
// and model 7, which is type 19 for vendor 2 and type 6 for vendor 1. Unknown combinations give 0.
int processor_type(int vendor) {
  int family = (g_cpu.signature >> 8) & 15, model = (g_cpu.signature >> 4) & 15;
  if (vendor == 1) {
    if (family == 4) return 1;
    if (family == 5) return model <= 3 ? 2 : model <= 7 ? 3 : model == 8 ? 4 : 5;
    if (family == 6) return 6;
    return 0;
  }
  if (vendor == 2) {
    if (family == 4) {
      static const int t[16] = {7, 7, 8, 9, 10, 11, 0, 12, 13, 0, 0, 0, 0, 0, 0, 0};
      return t[model];
    }
    if (family == 5) return (model >= 1 && model <= 3) ? 14 : model == 4 ? 15 : 0;
    if (family == 6) {
      switch (model) {
        case 1: return 16;
        case 3:
        case 5: return 17;
        case 6: return 18;
        case 7: return 19;
        default: return 0;
      }
    }
  }
  return 0;
}
int bit(unsigned w, int b) { return static_cast<int>((w >> b) & 1u); }
}  // namespace

int cpu_query(int code) {
  // Without CPUID every code answers 0, even those that otherwise answer -1.
  if (cpu_detect() != 1) return 0;
  int vendor = vendor_code();
  // Bit 10 is skipped, so codes and bits drift apart by one: code 14 reads bit 9, but code 15
  // reads bit 11.
  static const int kLeaf1Bits[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17};
  if (code == 0) return vendor;
  if (code == 1) return processor_type(vendor);
  if (code == 2 || code == 3) return vendor == 1 ? 0 : -1;
  if (code == 4) return 1;
  if (code >= 5 && code <= 21) return bit(g_cpu.features, kLeaf1Bits[code - 5]);
  // Either flag is enough here; codes 27 and 28 ask for the two separately.
  if (code == 22) return bit(g_cpu.features, 25) | bit(g_cpu.ext_features, 22);
  if (code == 23) return bit(g_cpu.features, 23);
  if (code == 24) return bit(g_cpu.features, 24);
  if (code == 25) return bit(g_cpu.ext_features, 30);
  if (code == 26) return bit(g_cpu.ext_features, 31);
  if (code == 27) return bit(g_cpu.ext_features, 22);
  if (code == 28) return bit(g_cpu.features, 25);
  if (code == 29) return bit(g_cpu.features, 26);
  // Cache descriptors of the extended leaves are not needed by the encoder.
  return vendor == 1 ? 0 : -1;
}

int mp3_cpu_feature(int kind) {
  static constexpr uint32_t kBits[4] = {vtl::cpu::kFpu, vtl::cpu::kMmx, vtl::cpu::kSse, vtl::cpu::kSse2};
  // Guards the table index. The answer comes from Features() and not from g_cpu, so no
  // cpu_detect() call is needed first.
  if (kind < 0 || kind > 3) return 0;
  return (vtl::cpu::Features() & kBits[kind]) ? 1 : 0;
}

}  // namespace vtl::mp3
