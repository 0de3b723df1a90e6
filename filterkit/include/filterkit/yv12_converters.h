// Pixel converters between planar 4:2:0 video and the formats capture devices deliver
// or preview renderers want. Two routine sets: the plain set and the vector ("MMX")
// set, which on x86-64 is written with SSE2; the vector set is chosen when
// detect_cpu_features reports MMX (the feature-override mask can force the plain set: for
// the process's converter table from start-up on, VTL_CPU_MASK=0, since that table keeps the
// set registered first).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// Output codes, the keys of the converter table.
constexpr uint32_t fourcc_code(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}
constexpr uint32_t YV12_OUT_RGB32 = 0x8888;
constexpr uint32_t YV12_OUT_RGB24 = 0x888;
constexpr uint32_t YV12_OUT_RGB555 = 0x555;
constexpr uint32_t YV12_OUT_RGB565 = 0x565;
constexpr uint32_t YV12_OUT_YUY2 = fourcc_code('Y', 'U', 'Y', '2');
constexpr uint32_t YV12_OUT_UYVY = fourcc_code('U', 'Y', 'V', 'Y');
constexpr uint32_t YV12_OUT_YVYU = fourcc_code('Y', 'V', 'Y', 'U');
constexpr uint32_t YV12_OUT_I420 = fourcc_code('I', '4', '2', '0');
constexpr uint32_t YV12_OUT_YV12 = fourcc_code('Y', 'V', '1', '2');

// The source picture handed to every output converter. Row r of the output is made of
// Y row r and chroma row r/2: the Y pointer moves by -y_step per row and the chroma
// pointers by -chroma_step per chroma row. Chroma reads never go past chroma_width
// samples or chroma_height rows (odd sizes reuse the last chroma sample or row).
struct Yv12Picture {
  uint32_t width;
  uint32_t height;
  int32_t y_step;
  uint32_t chroma_width;
  uint32_t chroma_height;
  int32_t chroma_step;
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  uint8_t* out_plane2;         // planar outputs: start of the second output plane
  uint32_t out_plane3_offset;  // planar outputs: bytes from the second to the third plane
};

using Yv12OutputConverter = void (*)(uint8_t* dst, int32_t dst_stride, const Yv12Picture* pic);

// A table of output converters keyed by output code: 32 entries, the count in use, and the
// first-use flag (the first add marks every entry unused, code and routine -1/null).
// Registrations only ever append, so a lookup always finds what the first registration put
// there. The process has one, yv12_converter_table; a test that needs another feature set
// registers into a table of its own. The lock makes a registration safe beside lookups from
// streaming threads.
struct Yv12ConverterTable {
  static constexpr int32_t kEntries = 32;
  uint32_t code[kEntries]{};
  Yv12OutputConverter routine[kEntries]{};
  int32_t count = 0;
  bool first_use = true;
  std::mutex mu;
};
extern Yv12ConverterTable yv12_converter_table;

// Appends an entry: 0, or -1 (nothing changed) when all 32 are in use. Duplicates are kept.
int32_t add_yv12_converter(uint32_t code, Yv12OutputConverter fn, Yv12ConverterTable& table = yv12_converter_table);
// The routine of the first entry with the code, or null when none is registered (YVYU
// always; YV12 and I420 without the vector set). The process's table registers its set on a
// lookup that comes before any registration.
Yv12OutputConverter find_yv12_converter(uint32_t code, Yv12ConverterTable& table = yv12_converter_table);
// Builds the colour tables once and appends the set that the current CPU features select,
// as far as the table has room: static initialisation registers it, the VP6 decoder's
// registration appends an identical second copy, and later ones fill the table up.
void register_yv12_converters(Yv12ConverterTable& table = yv12_converter_table);
int32_t yv12_converter_count(Yv12ConverterTable& table = yv12_converter_table);
// Bytes-per-pixel class of an output code (4, 3, 2, 1), -1 for unknown codes.
int32_t converter_pixel_class(uint32_t code);

// Colour tables (studio-range BT.601), built once.
struct Yv12ColourTables {
  int32_t Yt[256];
  int32_t Ub[256];
  int32_t Ug[256];
  int32_t Vr[256];
  int32_t Vg[256];
};
const Yv12ColourTables& yv12_colour_tables();

// Plain set.
void yv12_to_rgb32_c(uint8_t* dst, int32_t stride, const Yv12Picture* pic);
void yv12_to_rgb24_c(uint8_t* dst, int32_t stride, const Yv12Picture* pic);
void yv12_to_rgb555_c(uint8_t* dst, int32_t stride, const Yv12Picture* pic);
void yv12_to_rgb565_c(uint8_t* dst, int32_t stride, const Yv12Picture* pic);
void yv12_to_yuy2_c(uint8_t* dst, int32_t stride, const Yv12Picture* pic);
void yv12_to_uyvy_c(uint8_t* dst, int32_t stride, const Yv12Picture* pic);
// Vector set.
void yv12_to_rgb32_mmx(uint8_t* dst, int32_t stride, const Yv12Picture* pic);
void yv12_to_rgb24_mmx(uint8_t* dst, int32_t stride, const Yv12Picture* pic);
void yv12_to_rgb555_mmx(uint8_t* dst, int32_t stride, const Yv12Picture* pic);
void yv12_to_rgb565_mmx(uint8_t* dst, int32_t stride, const Yv12Picture* pic);
void yv12_to_yuy2_mmx(uint8_t* dst, int32_t stride, const Yv12Picture* pic);
void yv12_to_uyvy_mmx(uint8_t* dst, int32_t stride, const Yv12Picture* pic);
void yv12_to_i420_mmx(uint8_t* dst, int32_t stride, const Yv12Picture* pic);
void yv12_to_yv12_mmx(uint8_t* dst, int32_t stride, const Yv12Picture* pic);

// To-YV12 routines: (source, width, height, Y, U, V destinations, source stride,
// Y stride); the chroma stride is the Y stride >> 1. Whole row pairs and pixel pairs
// only; the vector routines of the packed formats convert whole groups of 8 pixels.
using ToYv12Converter = void (*)(const uint8_t* src, int32_t width, int32_t height, uint8_t* y, uint8_t* u, uint8_t* v,
                                 int32_t src_stride, int32_t y_stride);
void rgb32_to_yv12_c(const uint8_t*, int32_t, int32_t, uint8_t*, uint8_t*, uint8_t*, int32_t, int32_t);
void rgb24_to_yv12_c(const uint8_t*, int32_t, int32_t, uint8_t*, uint8_t*, uint8_t*, int32_t, int32_t);
void uyvy_to_yv12_c(const uint8_t*, int32_t, int32_t, uint8_t*, uint8_t*, uint8_t*, int32_t, int32_t);
void yuy2_to_yv12_c(const uint8_t*, int32_t, int32_t, uint8_t*, uint8_t*, uint8_t*, int32_t, int32_t);
void rgb32_to_yv12_mmx(const uint8_t*, int32_t, int32_t, uint8_t*, uint8_t*, uint8_t*, int32_t, int32_t);
void rgb24_to_yv12_mmx(const uint8_t*, int32_t, int32_t, uint8_t*, uint8_t*, uint8_t*, int32_t, int32_t);
void uyvy_to_yv12_mmx(const uint8_t*, int32_t, int32_t, uint8_t*, uint8_t*, uint8_t*, int32_t, int32_t);
void yuy2_to_yv12_mmx(const uint8_t*, int32_t, int32_t, uint8_t*, uint8_t*, uint8_t*, int32_t, int32_t);
// Stops the program: calling a to-YV12 pointer before installation is a programming error.
[[noreturn]] void unset_converter_trap(const uint8_t*, int32_t, int32_t, uint8_t*, uint8_t*, uint8_t*, int32_t,
                                       int32_t);

struct ToYv12Converters {
  std::atomic<ToYv12Converter> rgb32;
  std::atomic<ToYv12Converter> rgb24;
  std::atomic<ToYv12Converter> uyvy;
  std::atomic<ToYv12Converter> yuy2;
};
extern ToYv12Converters to_yv12_converters;
// Fills the four pointers with the vector set when MMX, SSE or SSE2 is reported, else
// with the plain set. Returns 0.
int32_t install_to_yv12_converters();

// Line blend of the deinterlace filter: row 0 and the last row copied, each other row
// (above + 2 * current + below + 2) >> 2 byte by byte. Vectorised when available.
void deinterlace_blend(const uint8_t* src, uint8_t* dst, int32_t row_bytes, int32_t height, int32_t src_stride,
                       int32_t dst_stride);
void deinterlace_blend_c(const uint8_t* src, uint8_t* dst, int32_t row_bytes, int32_t height, int32_t src_stride,
                         int32_t dst_stride);
