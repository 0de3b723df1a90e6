// The Layer III core is compiled twice from the same sources: the SSE2 build (namespace
// mp3::sse2) and the x87-style build with extended-precision intermediates (mp3::x87).
#pragma once
#ifndef MP3_CORE_NS
#define MP3_CORE_NS sse2
#endif
#ifndef MP3_CORE_X87
#define MP3_CORE_X87 0
#endif
