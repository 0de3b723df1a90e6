/*
 * Checks the helpers around MediaType, an owning form of AM_MEDIA_TYPE: filling a video header
 * from subtype and size, reading sizes back, copying, cloning and pattern matching. The tests
 * build types as locals, write into the format block through the header accessors and compare what
 * the readers return. Nothing is shared between tests. Where copying is concerned they compare
 * pbFormat addresses as well as contents, because who owns the block is part of the contract.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "filterkit/media_type.h"

namespace {

// Starts at one reference, the test's own, and Release never deletes, so an instance can live on
// the stack and its count can still be read after the last holder lets go.
struct Unk : IUnknown {
  int refs = 1;
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

TEST(MediaType, SetVideoFillsTheHeader) {
  MediaType mt(MEDIASUBTYPE_YV12, 320, 240, 333333);
  ASSERT_EQ(mt.cbFormat, 88u);
  const BITMAPINFOHEADER* b = bitmap_info_header(&mt);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->biBitCount, 12);
  // The FOURCC is the characters Y, V, 1, 2 stored low byte first: 0x59, 0x56, 0x31, 0x32.
  EXPECT_EQ(b->biCompression, 0x32315659u);
  EXPECT_EQ(b->biPlanes, 1);
  // 320 * 240 pixels at 12 bits are 76800 * 12 / 8 = 115200 bytes.
  EXPECT_EQ(b->biSizeImage, 115200u);
  EXPECT_EQ(mt.lSampleSize, 115200u);
  EXPECT_EQ(mt.bTemporalCompression, 0);
  EXPECT_EQ(mt.bFixedSizeSamples, 1);
  EXPECT_EQ(avg_time_per_frame(&mt), 333333);
  MediaType rgb(MEDIASUBTYPE_RGB24, 321, 10, 0);
  // RGB rows are padded to four bytes: 321 * 3 = 963 becomes 964, and ten such rows give the 9640
  // below.
  EXPECT_EQ(media_type_row_bytes(&rgb), 964);
  EXPECT_EQ(bitmap_info_header(&rgb)->biSizeImage, 9640u);
  EXPECT_EQ(bitmap_info_header(&rgb)->biCompression, 0u);
  MediaType vp62(MEDIATYPE_Video, MEDIASUBTYPE_VP62, FORMAT_VideoInfo, 88, true);
  EXPECT_EQ(vp62.bTemporalCompression, 1);
  EXPECT_EQ(vp62.bFixedSizeSamples, 0);
}

TEST(MediaType, SizesFromHeaders) {
  MediaType palette(MEDIATYPE_Video, MEDIASUBTYPE_RGB8, FORMAT_VideoInfo, 88 + 1024, true);
  palette.lSampleSize = 4242;
  video_info_header(&palette)->bmiHeader.biWidth = 16;
  video_info_header(&palette)->bmiHeader.biHeight = 16;
  EXPECT_EQ(video_sample_size(&palette), 4242);  // a VIDEOINFO with palette keeps lSampleSize
  MediaType top_down(MEDIASUBTYPE_RGB32, 320, -240, 0);
  EXPECT_EQ(video_width(&top_down), 320);
  EXPECT_EQ(video_height(&top_down), 240);
  video_info_header(&top_down)->rcTarget = RECT{0, 0, 100, 50};
  EXPECT_EQ(video_width(&top_down), 100);
  EXPECT_EQ(video_height(&top_down), 50);
  // A target whose extent has no size in the LONG range (or no magnitude) gives none, so that
  // callers may take a height's magnitude.
  video_info_header(&top_down)->rcTarget = RECT{INT32_MIN, INT32_MIN, INT32_MAX, 0};
  EXPECT_EQ(video_width(&top_down), 0);
  EXPECT_EQ(video_height(&top_down), 0);
  // Here the width just fits, while the height is INT32_MIN, whose magnitude a LONG cannot hold.
  video_info_header(&top_down)->rcTarget = RECT{0, 0, INT32_MAX, INT32_MIN};
  EXPECT_EQ(video_width(&top_down), INT32_MAX);
  EXPECT_EQ(video_height(&top_down), 0);
  // VideoInfo2 needs its 112-byte header; a short block is not read.
  MediaType short2(MEDIATYPE_Video, MEDIASUBTYPE_YV12, FORMAT_VideoInfo2, 88, true);
  EXPECT_FALSE(has_video_header(&short2));
  EXPECT_EQ(video_width(&short2), 0);
  EXPECT_EQ(bitmap_info_header(&short2), nullptr);
  MediaType full2(MEDIATYPE_Video, MEDIASUBTYPE_YV12, FORMAT_VideoInfo2, 112, true);
  video_info_header2(&full2)->bmiHeader.biWidth = 64;
  video_info_header2(&full2)->bmiHeader.biHeight = 48;
  EXPECT_EQ(video_width(&full2), 64);
  // A row of 64 pixels at 12 bits takes 96 bytes.
  EXPECT_EQ(video_sample_size(&full2), 96 * 48);
  MediaType audio(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, 18, true);
  EXPECT_EQ(video_width(&audio), 0);
  EXPECT_EQ(avg_time_per_frame(&audio), 0);
}

TEST(MediaType, EqualityCopyAndSelfAssignment) {
  MediaType a(MEDIASUBTYPE_YV12, 64, 48, 0), b(MEDIASUBTYPE_YV12, 64, 48, 0);
  b.lSampleSize = 1;
  EXPECT_TRUE(a == b);  // lSampleSize is not compared
  video_info_header(&b)->bmiHeader.biWidth = 66;
  EXPECT_FALSE(a == b);
  BYTE* block = a.pbFormat;
  const MediaType& same = a;
  // Freeing the old block before copying would destroy the source here, so the block must stay
  // where it is.
  a = same;  // assigned to itself
  EXPECT_EQ(a.pbFormat, block);
  MediaType c(MEDIASUBTYPE_RGB32, 10, 10, 0);
  BYTE* cblock = c.pbFormat;
  c = a;  // same block size: the target's block is reused
  EXPECT_EQ(c.pbFormat, cblock);
  EXPECT_TRUE(c == a);
  MediaType none;
  c = none;
  EXPECT_EQ(c.pbFormat, nullptr);
  EXPECT_EQ(c.cbFormat, 0u);
}

TEST(MediaType, ReferenceOnPunkIsOwned) {
  Unk u;
  {
    MediaType a;
    a.pUnk = &u;
    // Storing the raw pointer does not count, so this supplies the reference that a gives up when
    // it is destroyed. The count goes 1, 2, then 3 with b and 4 with c; leaving the scope returns
    // it to 1.
    u.AddRef();
    MediaType b(a);
    EXPECT_EQ(u.refs, 3);
    MediaType c;
    c = a;
    EXPECT_EQ(u.refs, 4);
    c = b;  // replacing keeps the count balanced
    EXPECT_EQ(u.refs, 4);
  }
  EXPECT_EQ(u.refs, 1);
}

TEST(MediaType, CloneAndDestroy) {
  MediaType a(MEDIASUBTYPE_YUY2, 32, 8, 0);
  AM_MEDIA_TYPE* p = nullptr;
  a.clone(&p);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(a == *p);
  EXPECT_NE(p->pbFormat, a.pbFormat);
  destroy_media_type(&p);
  EXPECT_EQ(p, nullptr);
  // The first call nulled p, so a repeated destroy and a null address must both do nothing.
  destroy_media_type(&p);
  destroy_media_type(nullptr);
}

TEST(MediaType, PartialMatchingAndClasses) {
  MediaType pattern(MEDIATYPE_Video, GUID_NULL, FORMAT_VideoInfo, 0, false);
  MediaType v2(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo2, 112, true);
  // GUID_NULL as subtype matches any, and a VideoInfo pattern without a block accepts a VideoInfo2
  // type. FORMAT_None below gets no such latitude.
  EXPECT_TRUE(pattern.matches_partial(v2));
  MediaType yv12(MEDIATYPE_Video, MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 0, false);
  EXPECT_FALSE(yv12.matches_partial(v2));
  MediaType none(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_None, 0, false);
  EXPECT_FALSE(none.matches_partial(v2));
  EXPECT_TRUE(is_partially_specified(&pattern));
  EXPECT_TRUE(is_fourcc_guid(MEDIASUBTYPE_PCM));
  EXPECT_TRUE(is_fourcc_guid(MEDIASUBTYPE_YV12));
  EXPECT_FALSE(is_fourcc_guid(MEDIASUBTYPE_RGB24));
  GUID g;
  EXPECT_EQ(*fourcc_guid_from_chars(&g, "YUY2"), MEDIASUBTYPE_YUY2);
  EXPECT_EQ(FourccGuid(0x32315659), MEDIASUBTYPE_YV12);
  EXPECT_EQ(subtype_fourcc(MEDIASUBTYPE_PCM), 0x20202020u);
  EXPECT_EQ(subtype_fourcc(MEDIASUBTYPE_RGB565), 0u);
  EXPECT_TRUE(is_compressed_subtype(MEDIASUBTYPE_MP3));
  EXPECT_FALSE(is_compressed_subtype(GUID_NULL));
  EXPECT_EQ(subtype_bit_count(MEDIASUBTYPE_YVU9), 9);
  // 33 one-bit pixels need 5 bytes, padded to 8; the YUY2 row below stays at 66 without padding.
  EXPECT_EQ(row_bytes(MEDIASUBTYPE_RGB1, 33), 8);
  EXPECT_EQ(row_bytes(MEDIASUBTYPE_YUY2, 33), 66);
  // 33 * 12 = 396 bits are 49.5 bytes, rounded up to 50.
  EXPECT_EQ(row_bytes_of(1, 33, 12), 50);
  MediaType m;
  set_format_size(&m, 16, true);
  EXPECT_EQ(m.cbFormat, 16u);
  BYTE* blk = m.pbFormat;
  // An unchanged size keeps the block; size 0 then releases it.
  set_format_size(&m, 16, false);
  EXPECT_EQ(m.pbFormat, blk);
  set_format_size(&m, 0, false);
  EXPECT_EQ(m.pbFormat, nullptr);
}

}  // namespace
