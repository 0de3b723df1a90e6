// The library's process-wide table of 90 vector kernels, their forwarders and the processor
// query. Callers use the forwarders only; the table holds the plain kernels until
// install_vector_kernels() puts in the SSE set for a processor that has SSE.
#pragma once

namespace vtl::mp3 {

using KF3 = void (*)(const float*, const float*, float*, int);
using KF3S = void (*)(const float*, int, const float*, int, float*, int, int);
using KI3 = void (*)(const int*, const int*, int*, int);
using KI3S = void (*)(const int*, int, const int*, int, int*, int, int);
using KF2 = void (*)(const float*, float*, int);
using KF2S = void (*)(const float*, int, float*, int, int);
using KI2 = void (*)(const int*, int*, int);
using KI2S = void (*)(const int*, int, int*, int, int);
using KFA = void (*)(float, const float*, float*, int);
using KFAS = void (*)(float, const float*, int, float*, int, int);
using KIA = void (*)(int, const int*, int*, int);
using KIAS = void (*)(int, const int*, int, int*, int, int);
using KFClip = void (*)(float, float, const float*, float*, int);
using KFClipS = void (*)(float, float, const float*, int, float*, int, int);
using KIClip = void (*)(int, int, const int*, int*, int);
using KIClipS = void (*)(int, int, const int*, int, int*, int, int);
using KFLn = void (*)(float, float, const float*, float*, int);
using KFLnS = void (*)(float, float, const float*, int, float*, int, int);
using KDot = double (*)(const float*, const float*, int);
using KDotS = double (*)(const float*, int, const float*, int, int);
using KEnergy = double (*)(const float*, int);
using KFillI = void (*)(int, int*, int);
using KFillIS = void (*)(int, int*, int, int);
using KFillF = void (*)(float, float*, int);
using KFillFS = void (*)(float, float*, int, int);
using KScaleInF = void (*)(float, float*, int);
using KScaleInI = void (*)(int, int*, int);
using KAffine = void (*)(float, float, const float*, int*, int);
using KMemCopy = int (*)(const void*, void*, int);
using KBitLen = int (*)(int);
using KRandF = void (*)(float*, int);
using KRandD = void (*)(double*, int);
using KRandSeed = void (*)(int);
using KRandGet = void (*)(double*);
using KRandSet = void (*)(const double*);

// One member per slot, in slot order (0..89).
// clang-format off
#define MP3_KERNEL_SLOTS(X)                                                              \
  X(0, vec_add_f, KF3) X(1, vec_add_f_strided, KF3S) X(2, vec_sub_f, KF3)                  \
  X(3, vec_sub_f_strided, KF3S) X(4, vec_mul_f, KF3) X(5, vec_mul_f_strided, KF3S)           \
  X(6, vec_div_f, KF3) X(7, vec_div_f_strided, KF3S) X(8, vec_copy_f, KF2)                   \
  X(9, vec_copy_f_strided, KF2S) X(10, vec_scale_f, KFA) X(11, vec_scale_f_strided, KFAS)    \
  X(12, vec_add_i, KI3) X(13, vec_add_i_strided, KI3S) X(14, vec_sub_i, KI3)                 \
  X(15, vec_sub_i_strided, KI3S) X(16, vec_mul_i, KI3) X(17, vec_mul_i_strided, KI3S)        \
  X(18, vec_div_i, KI3) X(19, vec_div_i_strided, KI3S) X(20, vec_scale_i, KIA)               \
  X(21, vec_scale_i_strided, KIAS) X(22, vec_copy_i, KI2) X(23, vec_copy_i_strided, KI2S)    \
  X(24, vec_min_f, KF3) X(25, vec_min_f_strided, KF3S) X(26, vec_max_f, KF3)                 \
  X(27, vec_max_f_strided, KF3S) X(28, vec_abs_f, KF2) X(29, vec_abs_f_strided, KF2S)        \
  X(30, vec_clip_f, KFClip) X(31, vec_clip_f_strided, KFClipS) X(32, vec_sign_f, KF2)        \
  X(33, vec_sign_f_strided, KF2S) X(34, vec_min_i, KI3) X(35, vec_min_i_strided, KI3S)       \
  X(36, vec_max_i, KI3) X(37, vec_max_i_strided, KI3S) X(38, vec_abs_i, KI2)                 \
  X(39, vec_abs_i_strided, KI2S) X(40, vec_clip_i, KIClip) X(41, vec_clip_i_strided, KIClipS) \
  X(42, vec_sign_i, KI2) X(43, vec_sign_i_strided, KI2S) X(44, vec_floor_f, KF2)             \
  X(45, vec_floor_f_strided, KF2S) X(46, vec_ceil_f, KF2) X(47, vec_ceil_f_strided, KF2S)    \
  X(48, vec_round_f, KF2) X(49, vec_round_f_strided, KF2S) X(50, vec_trunc_f, KF2)           \
  X(51, vec_trunc_f_strided, KF2S) X(52, vec_sin_f, KF2) X(53, vec_sin_f_strided, KF2S)      \
  X(54, vec_cos_f, KF2) X(55, vec_cos_f_strided, KF2S) X(56, vec_exp_f, KF2)                 \
  X(57, vec_exp_f_strided, KF2S) X(58, vec_pow_f, KFA) X(59, vec_pow_f_strided, KFAS)        \
  X(60, vec_ln_f, KF2) X(61, vec_ln_f_strided, KF2S) X(62, vec_log2_f, KF2)                  \
  X(63, vec_log2_f_strided, KF2S) X(64, vec_log10_f, KF2) X(65, vec_log10_f_strided, KF2S)   \
  X(66, vec_scaled_ln_f, KFLn) X(67, vec_scaled_ln_f_strided, KFLnS) X(68, vec_sqrt_f, KF2)  \
  X(69, vec_sqrt_f_strided, KF2S) X(70, vec_dot_f, KDot) X(71, vec_sqdiff_f, KDot)           \
  X(72, vec_sqdiff_f_strided, KDotS) X(73, vec_energy_f, KEnergy) X(74, vec_cmag2_f, KF2)    \
  X(75, vec_fill_f, KFillF) X(76, vec_fill_f_strided, KFillFS) X(77, vec_fill_i, KFillI)     \
  X(78, vec_fill_i_strided, KFillIS) X(79, vec_scale_inplace_f, KScaleInF)                   \
  X(80, vec_scale_inplace_i, KScaleInI) X(81, vec_affine_to_i, KAffine)                      \
  X(82, mem_copy_bytes, KMemCopy) X(83, bit_length, KBitLen) X(84, vec_dot_f_strided, KDotS) \
  X(85, rand_fill_f, KRandF) X(86, rand_fill_d, KRandD) X(87, rand_seed, KRandSeed)          \
  X(88, rand_get_state, KRandGet) X(89, rand_set_state, KRandSet)
// clang-format on

struct KernelTable {
#define MP3_KT_MEMBER(slot, name, type) type name;
  MP3_KERNEL_SLOTS(MP3_KT_MEMBER)
#undef MP3_KT_MEMBER
};
static_assert(sizeof(KernelTable) == 90 * sizeof(void*), "90 kernel slots");

extern KernelTable kernel_table;

// The plain and SSE implementations, exposed so that tests can compare them slot by slot.
const KernelTable& plain_kernels();
const KernelTable& simd_vector_kernels();
// The address held by a slot, for tests and diagnostics.
const void* kernel_slot(int slot);

// Installs the SSE kernels when the processor has SSE (slot 6 keeps the plain division), and
// the alternative vec_affine_to_i with an FPU. Runs once per process however many encoders
// open, under a once-flag, so that concurrent opens never race on the table.
void install_vector_kernels();

// Forwarders: one indirect call each.
#define MP3_KT_FWD(slot, name, type) \
  template <typename... A>           \
  inline auto name(A... a) {         \
    return kernel_table.name(a...);  \
  }
MP3_KERNEL_SLOTS(MP3_KT_FWD)
#undef MP3_KT_FWD

// Processor detection.
int cpuid_leaf(unsigned leaf, unsigned regs[4]);
int cpu_has_cpuid();
int cpu_detect();
int cpu_query(int code);
// 0 FPU, 1 MMX, 2 SSE, 3 SSE2, from the platform's detector: the vector sets its override
// mask hides answer 0, so a mask of 0 gives the plain kernels and the x87-style core.
int mp3_cpu_feature(int kind);

}  // namespace vtl::mp3
