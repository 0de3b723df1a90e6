// AVX-512 forms of the codec's block routines, where the wider registers pay; each gives the
// plain form's result.
//
// The file is compiled for the baseline processor; every function here is marked VTL_AVX512
// and file-local, and is reached only through the routine table InstallRoutines fills when
// the processor and the operating system support AVX-512 (with its byte/word and
// vector-length extensions).
#include <immintrin.h>

#include "common/dsp.h"

#define VTL_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl")))

namespace vtl::vp6 {

void InstallDspAvx512(DspRoutines* d) { (void)d; }

}  // namespace vtl::vp6
