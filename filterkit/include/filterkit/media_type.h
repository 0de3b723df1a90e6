// MediaType: a value class laid out exactly as the platform's AM_MEDIA_TYPE record, with
// the helpers that allocate, copy, clear and free records and read video format blocks.
#pragma once

#include <vector>

#include "dshow/dshow.h"

struct MediaType : public AM_MEDIA_TYPE {
  MediaType();
  MediaType(const GUID& major, const GUID& sub, const GUID& format, ULONG cb_format, bool zero_format);
  MediaType(const GUID& sub, LONG width, LONG height, REFERENCE_TIME avg_time_per_frame);
  MediaType(const AM_MEDIA_TYPE& src);
  MediaType(const MediaType& src);
  MediaType& operator=(const AM_MEDIA_TYPE& src);
  MediaType& operator=(const MediaType& src);
  ~MediaType();

  bool operator==(const AM_MEDIA_TYPE& other) const;
  // Two MediaTypes: without it, C++20's reversed candidates make `a == b` ambiguous.
  bool operator==(const MediaType& other) const { return *this == static_cast<const AM_MEDIA_TYPE&>(other); }
  bool operator!=(const AM_MEDIA_TYPE& other) const { return !(*this == other); }

  void set(const GUID& major, const GUID& sub, const GUID& format, ULONG cb_format, bool zero_format);
  void set_video(const GUID& sub, LONG width, LONG height, REFERENCE_TIME avg_time_per_frame);
  // A task-memory copy for handing out (null on failure); freed with destroy_media_type.
  void clone(AM_MEDIA_TYPE** out, bool release_target = false) const;
  // This record is a pattern: GUID_NULL fields match anything; VideoInfo and VideoInfo2
  // format types match each other. Format blocks are not compared.
  bool matches_partial(const AM_MEDIA_TYPE& other) const;
};
static_assert(sizeof(MediaType) == sizeof(AM_MEDIA_TYPE));

using MediaTypeList = std::vector<MediaType>;

void set_format_size(AM_MEDIA_TYPE* mt, ULONG cb, bool zero);
void clear_media_type(AM_MEDIA_TYPE* mt);
void destroy_media_type(AM_MEDIA_TYPE** pp);
void copy_media_type(const AM_MEDIA_TYPE* src, AM_MEDIA_TYPE* dst, bool release_dst);
bool is_partially_specified(const AM_MEDIA_TYPE* mt);

// True for the four video format types.
bool is_video_format(const AM_MEDIA_TYPE* mt);
// True when the format block is large enough for the header its format type names
// (88 bytes for VideoInfo/MPEGVideo, 112 for VideoInfo2/MPEG2Video).
bool has_video_header(const AM_MEDIA_TYPE* mt);
VIDEOINFOHEADER* video_info_header(const AM_MEDIA_TYPE* mt);
VIDEOINFOHEADER2* video_info_header2(const AM_MEDIA_TYPE* mt);
// Null when the record carries no complete video header.
BITMAPINFOHEADER* bitmap_info_header(const AM_MEDIA_TYPE* mt);
WAVEFORMATEX* wave_format(const AM_MEDIA_TYPE* mt);
LONG video_width(const AM_MEDIA_TYPE* mt);
LONG video_height(const AM_MEDIA_TYPE* mt);
REFERENCE_TIME avg_time_per_frame(const AM_MEDIA_TYPE* mt);
DWORD video_bit_rate(const AM_MEDIA_TYPE* mt);
LONG media_type_row_bytes(const AM_MEDIA_TYPE* mt);
LONG video_sample_size(const AM_MEDIA_TYPE* mt);

bool is_compressed_subtype(GUID sub);
bool is_rgb_subtype(GUID sub);
bool is_packed_yuv(GUID sub);
bool is_planar_yuv(GUID sub);
DWORD subtype_fourcc(GUID sub);
WORD subtype_bit_count(GUID sub);
LONG row_bytes(GUID sub, LONG width);
LONG row_bytes_of(int byte_aligned, LONG width, LONG bit_count);

GUID* fourcc_guid_from_chars(GUID* out, const char chars[4]);
GUID FourccGuid(DWORD code);
bool is_fourcc_guid(const GUID& guid);

// FOURCC subtypes the platform header does not name.
VTL_FOURCC_GUID(MEDIASUBTYPE_Y12I, 0x49323159);  // 'Y12I'
VTL_FOURCC_GUID(MEDIASUBTYPE_VP62, 0x32365056);  // 'VP62'
VTL_FOURCC_GUID(MEDIASUBTYPE_ZKT4, 0x34544B5A);  // 'ZKT4'
VTL_FOURCC_GUID(MEDIASUBTYPE_ZKT5, 0x35544B5A);  // 'ZKT5'
VTL_FOURCC_GUID(MEDIASUBTYPE_ZKT7, 0x37544B5A);  // 'ZKT7'
