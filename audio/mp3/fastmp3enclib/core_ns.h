// The Layer III core is compiled twice from the same sources: the SSE2 build (namespace
// mp3::sse2) and the x87-style build with extended-precision intermediates (mp3::x87).
#pragma once
#ifndef MP3_CORE_NS
#define MP3_CORE_NS sse2
#endif
#ifndef MP3_CORE_X87
#define MP3_CORE_X87 0
#endif

namespace vtl::mp3 {
namespace MP3_CORE_NS {

// Accumulator type for the sums whose rounding differs between the two builds: the x87
// build keeps extended-precision intermediates, the SSE2 build rounds to float each step.
#if MP3_CORE_X87
using acc_t = long double;
#else
using acc_t = float;
#endif

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
