// Media graph records, enumerations, result codes and event codes. Numeric values are the
// public ones: logs print them in hexadecimal and users look them up by value.
#pragma once

#include "dshow/ole.h"

// Gives filters, pins, allocators and the graph one shared vocabulary of plain records, flag bits
// and codes. An AM_MEDIA_TYPE names a stream's format and carries a format record, such as
// VIDEOINFOHEADER or WAVEFORMATEX, in its pbFormat block. ALLOCATOR_PROPERTIES then sizes the
// buffers a connection uses, and AM_SAMPLE2_PROPERTIES describes one sample travelling in them.
// The size assertions stop the build when a changed field or base type would alter a checked
// layout. Results divide into success codes and failures by their top bit, so a caller must choose
// between testing for S_OK and testing for failure.
struct IBaseFilter;
struct IFilterGraph;
struct IUnknown;

// ---------------------------------------------------------------------------------------
// Records

// Media type record. Owns its format block (task memory) and one reference on pUnk.
struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown* pUnk;
  // Byte length of the block at pbFormat. With 0 here MediaTypesEqual does not look at pbFormat,
  // which may then be null.
  ULONG cbFormat;
  BYTE* pbFormat;
};
// The fields up to formattype end at byte 60, so 4 bytes of padding put pUnk at 64; cbFormat
// follows at 72, and 4 more bytes put pbFormat at 80, giving 88.
static_assert(sizeof(AM_MEDIA_TYPE) == 88, "x86-64 layout");

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  // The sign is the row order, not part of the size, so go through BitmapRows before multiplying
  // by a row length.
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
// Three 4-byte fields, two 2-byte fields and six more 4-byte fields: 12 + 4 + 24 = 40, with no
// padding.
static_assert(sizeof(BITMAPINFOHEADER) == 40);

// Rows of a bitmap, whose height is stored signed (negative for rows stored top down). Defined
// for every LONG: the most negative counts as the largest, which every size check refuses.
constexpr LONG BitmapRows(LONG biHeight) {
  // A height of -480 gives 480. INT32_MIN has no positive counterpart, and negating it would be
  // signed overflow, so it is caught first and becomes 2147483647.
  return biHeight >= 0 ? biHeight : (biHeight == INT32_MIN ? INT32_MAX : -biHeight);
}

constexpr DWORD BI_RGB = 0;
constexpr DWORD BI_BITFIELDS = 3;

struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};

struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
};
// Two 16-byte rectangles and two DWORDs put AvgTimePerFrame at 40, already aligned to 8, and
// bmiHeader at 48: 48 + 40 = 88.
static_assert(sizeof(VIDEOINFOHEADER) == 88);

struct VIDEOINFOHEADER2 {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  DWORD dwInterlaceFlags;
  DWORD dwCopyProtectFlags;
  DWORD dwPictAspectRatioX;
  DWORD dwPictAspectRatioY;
  // Both names share the same four bytes, so writing one replaces the other.
  union {
    DWORD dwControlFlags;
    DWORD dwReserved1;
  };
  DWORD dwReserved2;
  BITMAPINFOHEADER bmiHeader;
};
// Matches VIDEOINFOHEADER only up to AvgTimePerFrame. Six more DWORDs push bmiHeader from byte 48
// to byte 72, so a reader must check formattype before it casts pbFormat to either record.
static_assert(sizeof(VIDEOINFOHEADER2) == 112);

struct MPEG1VIDEOINFO {
  VIDEOINFOHEADER hdr;
  DWORD dwStartTimeCode;
  DWORD cbSequenceHeader;
  // First byte of a run of cbSequenceHeader bytes that continues past the record. It starts at 96,
  // so a 12-byte sequence header needs a format block of at least 108 bytes.
  BYTE bSequenceHeader[1];
};
// The fields end at byte 97, and the 8-byte alignment of AvgTimePerFrame rounds the size up to
// 104. Those 7 bytes of padding are why sizeof is no measure of where the sequence header ends.
static_assert(sizeof(MPEG1VIDEOINFO) == 104);

struct MPEG2VIDEOINFO {
  VIDEOINFOHEADER2 hdr;
  DWORD dwStartTimeCode;
  DWORD cbSequenceHeader;
  DWORD dwProfile;
  DWORD dwLevel;
  DWORD dwFlags;
  // Starts at byte 132 and runs on for cbSequenceHeader bytes. The count is in bytes although the
  // elements are DWORDs.
  DWORD dwSequenceHeader[1];
};
static_assert(sizeof(MPEG2VIDEOINFO) == 136);

#pragma pack(push, 1)
// Packed to single bytes: the fields add up to 18, and natural alignment would round that to 20
// and shift whatever follows the record.
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  // One 16-bit slot under three names; a value stored through one is what the others read.
  union {
    WORD wValidBitsPerSample;
    WORD wSamplesPerBlock;
    WORD wReserved;
  } Samples;
  DWORD dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
// 18 + 2 + 4 + 16 = 40. Without the packing, Samples would start at 20 and the total would be 44.
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

constexpr WORD WAVE_FORMAT_PCM = 0x0001;
constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 0x0003;
constexpr WORD WAVE_FORMAT_MPEGLAYER3 = 0x0055;
constexpr WORD WAVE_FORMAT_RAW_AAC1 = 0x00FF;
// With this tag the actual encoding is named by WAVEFORMATEXTENSIBLE::SubFormat, so wFormatTag
// alone does not identify the format.
constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// Bits to be combined in dwChannelMask: front left and right give 0x3, and all six listed here
// give 0x3F.
constexpr DWORD SPEAKER_FRONT_LEFT = 0x1;
constexpr DWORD SPEAKER_FRONT_RIGHT = 0x2;
constexpr DWORD SPEAKER_FRONT_CENTER = 0x4;
constexpr DWORD SPEAKER_LOW_FREQUENCY = 0x8;
constexpr DWORD SPEAKER_BACK_LEFT = 0x10;
constexpr DWORD SPEAKER_BACK_RIGHT = 0x20;

// cbBuffer counts only the usable bytes. MediaSample adds cbAlign and cbPrefix on top when it
// allocates, so a request for 4096 with alignment 16 and prefix 8 takes a block of 4120 bytes.
struct ALLOCATOR_PROPERTIES {
  LONG cBuffers;
  LONG cbBuffer;
  LONG cbAlign;
  LONG cbPrefix;
};
static_assert(sizeof(ALLOCATOR_PROPERTIES) == 16);

// The underlying type is fixed so that the enumeration keeps 4 bytes inside records and calls.
// BaseInputPin accepts data both paused and running; only State_Stopped makes it refuse.
enum FILTER_STATE : int32_t { State_Stopped = 0, State_Paused = 1, State_Running = 2 };
enum PIN_DIRECTION : int32_t { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };
static_assert(sizeof(FILTER_STATE) == 4 && sizeof(PIN_DIRECTION) == 4);

constexpr int MAX_PIN_NAME = 128;
constexpr int MAX_FILTER_NAME = 128;

// Names are wide text of this platform (wchar_t); the receiver releases the interface.
struct PIN_INFO {
  IBaseFilter* pFilter;
  PIN_DIRECTION dir;
  WCHAR achName[MAX_PIN_NAME];
};
// 8 bytes of pointer, 4 of direction and 128 * 4 of name make 524, rounded up to 528 for the
// pointer's alignment. With a 2-byte WCHAR it would be 272, so code built with another wchar_t
// size cannot share this record.
static_assert(sizeof(WCHAR) == 4 && sizeof(PIN_INFO) == 528, "x86-64 Linux layout (4-byte WCHAR)");

struct FILTER_INFO {
  WCHAR achName[MAX_FILTER_NAME];
  IFilterGraph* pGraph;
};
// The name takes 128 * 4 = 512 bytes, which leaves pGraph aligned at 512 without padding.
static_assert(sizeof(FILTER_INFO) == 520);

struct VIDEO_STREAM_CONFIG_CAPS {
  GUID guid;
  ULONG VideoStandard;
  SIZE InputSize;
  SIZE MinCroppingSize;
  SIZE MaxCroppingSize;
  int32_t CropGranularityX;
  int32_t CropGranularityY;
  int32_t CropAlignX;
  int32_t CropAlignY;
  SIZE MinOutputSize;
  SIZE MaxOutputSize;
  int32_t OutputGranularityX;
  int32_t OutputGranularityY;
  int32_t StretchTapsX;
  int32_t StretchTapsY;
  int32_t ShrinkTapsX;
  int32_t ShrinkTapsY;
  LONGLONG MinFrameInterval;
  LONGLONG MaxFrameInterval;
  LONG MinBitsPerSecond;
  LONG MaxBitsPerSecond;
};
// The fields up to ShrinkTapsY end at byte 100. Four bytes of padding align MinFrameInterval at
// 104, the two intervals end at 120, and the two bit rates bring it to 128.
static_assert(sizeof(VIDEO_STREAM_CONFIG_CAPS) == 128);

struct AUDIO_STREAM_CONFIG_CAPS {
  GUID guid;
  ULONG MinimumChannels;
  ULONG MaximumChannels;
  ULONG ChannelsGranularity;
  ULONG MinimumBitsPerSample;
  ULONG MaximumBitsPerSample;
  ULONG BitsPerSampleGranularity;
  ULONG MinimumSampleFrequency;
  ULONG MaximumSampleFrequency;
  ULONG SampleFrequencyGranularity;
};
// A 16-byte GUID and nine 4-byte fields, 16 + 36 = 52. Nothing in it needs 8-byte alignment, so
// there is no tail padding.
static_assert(sizeof(AUDIO_STREAM_CONFIG_CAPS) == 52);

struct AM_SAMPLE2_PROPERTIES {
  // Number of bytes of this record that are filled in. MediaSample::GetProperties sets it to the
  // smaller of the caller's size and 64, so fields beyond it were not written.
  DWORD cbData;
  DWORD dwTypeSpecificFlags;
  DWORD dwSampleFlags;
  LONG lActual;
  REFERENCE_TIME tStart;
  REFERENCE_TIME tStop;
  DWORD dwStreamId;
  // MediaSample::GetProperties puts the sample's own pointer here, not a copy: the reader must not
  // free it, and it dies when the sample's type is replaced or reset.
  AM_MEDIA_TYPE* pMediaType;
  BYTE* pbBuffer;
  LONG cbBuffer;
};
// dwStreamId ends at 36, so pMediaType moves up to 40; cbBuffer ends at 60 and the record is
// rounded to 64.
static_assert(sizeof(AM_SAMPLE2_PROPERTIES) == 64);

// Sample property flags (AM_SAMPLE2_PROPERTIES::dwSampleFlags).
constexpr DWORD AM_SAMPLE_SPLICEPOINT = 0x01;
constexpr DWORD AM_SAMPLE_PREROLL = 0x02;
constexpr DWORD AM_SAMPLE_DATADISCONTINUITY = 0x04;
// MediaSample sets this bit together with an attached type, and clears it when the type is
// removed.
constexpr DWORD AM_SAMPLE_TYPECHANGED = 0x08;
// Guards tStart: without this bit MediaSample::GetTime fails, whatever number the field holds.
constexpr DWORD AM_SAMPLE_TIMEVALID = 0x10;
constexpr DWORD AM_SAMPLE_TIMEDISCONTINUITY = 0x40;
constexpr DWORD AM_SAMPLE_FLUSH_ON_PAUSE = 0x80;
// Guards tStop in the same way. A sample with a start but no stop is reported as ending one unit
// after it starts.
constexpr DWORD AM_SAMPLE_STOPVALID = 0x100;
constexpr DWORD AM_SAMPLE_ENDOFSTREAM = 0x200;

// IMemAllocator::GetBuffer flags.
constexpr DWORD AM_GBF_PREVFRAMESKIPPED = 1;
constexpr DWORD AM_GBF_NOTASYNCPOINT = 2;
constexpr DWORD AM_GBF_NOWAIT = 4;
constexpr DWORD AM_GBF_NODDSURFACELOCK = 8;

// IFileSinkFilter2 modes.
constexpr DWORD AM_FILE_OVERWRITE = 0x00000001;

// IMediaSeeking capabilities and positioning flags.
constexpr DWORD AM_SEEKING_CanSeekAbsolute = 0x1;
constexpr DWORD AM_SEEKING_CanSeekForwards = 0x2;
constexpr DWORD AM_SEEKING_CanSeekBackwards = 0x4;
constexpr DWORD AM_SEEKING_CanGetCurrentPos = 0x8;
constexpr DWORD AM_SEEKING_CanGetStopPos = 0x10;
constexpr DWORD AM_SEEKING_CanGetDuration = 0x20;
constexpr DWORD AM_SEEKING_CanPlayBackwards = 0x40;
constexpr DWORD AM_SEEKING_CanDoSegments = 0x80;
constexpr DWORD AM_SEEKING_Source = 0x100;
// A second set starts here, and its values overlap the capabilities above: 0x4 is
// AM_SEEKING_SeekToKeyFrame in this set and AM_SEEKING_CanSeekBackwards in the other. The two must
// not be mixed in one word.
constexpr DWORD AM_SEEKING_NoPositioning = 0x0;
constexpr DWORD AM_SEEKING_AbsolutePositioning = 0x1;
constexpr DWORD AM_SEEKING_RelativePositioning = 0x2;
// Not a bit of its own but both positioning bits together, so testing for AbsolutePositioning with
// a bare & would also match it.
constexpr DWORD AM_SEEKING_IncrementalPositioning = 0x3;
// Mask first, then compare: 0x9 & 0x3 is 0x1, an absolute position with AM_SEEKING_ReturnTime also
// asked for.
constexpr DWORD AM_SEEKING_PositioningBitsMask = 0x3;
constexpr DWORD AM_SEEKING_SeekToKeyFrame = 0x4;
constexpr DWORD AM_SEEKING_ReturnTime = 0x8;
constexpr DWORD AM_SEEKING_Segment = 0x10;
constexpr DWORD AM_SEEKING_NoFlush = 0x20;

// Automation-side types of the graph's control interfaces.
using OAFilterState = LONG;
using OAEVENT = LONG_PTR;
using OAHWND = LONG_PTR;
using REFTIME = double;
// Event handles passed to the reference clock (see IReferenceClock).
using HEVENT = DWORD_PTR;
using HSEMAPHORE = DWORD_PTR;

// True is all bits set, not 1, so test against OAFALSE instead of comparing with 1 or TRUE.
constexpr LONG OATRUE = -1;
constexpr LONG OAFALSE = 0;

// IMediaEventEx notify flags.
constexpr LONG AM_MEDIAEVENT_NONOTIFY = 0x01;

// Crossbar physical connector types.
enum PhysicalConnectorType : LONG {
  PhysConn_Video_Tuner = 1,
  PhysConn_Video_Composite = 2,
  PhysConn_Video_SVideo = 3,
  PhysConn_Video_RGB = 4,
  PhysConn_Video_YRYBY = 5,
  PhysConn_Video_SerialDigital = 6,
  PhysConn_Video_ParallelDigital = 7,
  PhysConn_Video_SCSI = 8,
  PhysConn_Video_AUX = 9,
  PhysConn_Video_1394 = 10,
  PhysConn_Video_USB = 11,
  PhysConn_Video_VideoDecoder = 12,
  PhysConn_Video_VideoEncoder = 13,
  PhysConn_Video_SCART = 14,
  PhysConn_Video_Black = 15,
  // Audio connectors start at 0x1000, well clear of the video ones, so the value alone tells the
  // two kinds apart.
  PhysConn_Audio_Tuner = 0x1000,
  PhysConn_Audio_Line = 0x1001,
  PhysConn_Audio_Mic = 0x1002,
  PhysConn_Audio_AESDigital = 0x1003,
  PhysConn_Audio_SPDIFDigital = 0x1004,
  PhysConn_Audio_SCSI = 0x1005,
  PhysConn_Audio_AUX = 0x1006,
  PhysConn_Audio_1394 = 0x1007,
  PhysConn_Audio_USB = 0x1008,
  PhysConn_Audio_AudioDecoder = 0x1009,
};

// IAMVideoCompression capability bits.
enum CompressionCaps : LONG {
  // Independent bits: quality and key frame control together are 0x05.
  CompressionCaps_CanQuality = 0x01,
  CompressionCaps_CanCrunch = 0x02,
  CompressionCaps_CanKeyFrame = 0x04,
  CompressionCaps_CanBFrame = 0x08,
  CompressionCaps_CanWindow = 0x10,
};

// IAMVfwCaptureDialogs dialog ids.
enum VfwCaptureDialogs : int32_t {
  VfwCaptureDialog_Source = 0x01,
  VfwCaptureDialog_Format = 0x02,
  VfwCaptureDialog_Display = 0x04,
};

// DV decoder display resolutions (IIPDVDec).
enum DVRESOLUTION : int32_t {
  DVRESOLUTION_FULL = 1000,
  DVRESOLUTION_HALF = 1001,
  DVRESOLUTION_QUARTER = 1002,
  DVRESOLUTION_DC = 1003,
};

// Pin property set (IKsPropertySet with AMPROPSETID_Pin).
enum AMPROPERTY_PIN : DWORD { AMPROPERTY_PIN_CATEGORY = 0, AMPROPERTY_PIN_MEDIUM = 1 };

// Timecode records read from a DV source (IAMTimecodeReader).
union TIMECODE {
  // These fields lie over qw. On little-endian x86-64 wFrameRate is its low 16 bits and dwFrames
  // its upper 32, so dwFrames = 1 with the rest zero reads as 0x100000000.
  struct {
    WORD wFrameRate;
    WORD wFrameFract;
    DWORD dwFrames;
  } s;
  DWORDLONG qw;
};
struct TIMECODE_SAMPLE {
  LONGLONG qwTick;
  TIMECODE timecode;
  DWORD dwUser;
  DWORD dwFlags;
};
static_assert(sizeof(TIMECODE_SAMPLE) == 24);

// ---------------------------------------------------------------------------------------
// Result codes (facility ITF, the platform's public values)

constexpr HRESULT VFW_S_NO_MORE_ITEMS = 0x00040103;
// Like the code above, these have the top bit clear and pass SUCCEEDED. A loop that must end on
// VFW_S_NO_MORE_ITEMS therefore has to compare with S_OK, as the ones over BasePin::GetMediaType
// do.
constexpr HRESULT VFW_S_DUPLICATE_NAME = 0x0004022D;
constexpr HRESULT VFW_S_STATE_INTERMEDIATE = 0x00040237;
constexpr HRESULT VFW_S_PARTIAL_RENDER = 0x00040242;
constexpr HRESULT VFW_S_SOME_DATA_IGNORED = 0x00040245;
constexpr HRESULT VFW_S_CONNECTIONS_DEFERRED = 0x00040246;
constexpr HRESULT VFW_S_RESOURCE_NOT_NEEDED = 0x00040250;
constexpr HRESULT VFW_S_MEDIA_TYPE_IGNORED = 0x00040254;
constexpr HRESULT VFW_S_VIDEO_NOT_RENDERED = 0x00040257;
constexpr HRESULT VFW_S_AUDIO_NOT_RENDERED = 0x00040258;
constexpr HRESULT VFW_S_ESTIMATED = 0x00040260;
constexpr HRESULT VFW_S_RESERVED = 0x00040263;
constexpr HRESULT VFW_S_STREAM_OFF = 0x00040267;
constexpr HRESULT VFW_S_CANT_CUE = 0x00040268;
constexpr HRESULT VFW_S_NO_STOP_TIME = 0x00040270;

// The values do not fit a positive 32-bit HRESULT, so the literal is made unsigned and converted
// explicitly: 0x80040200 becomes -2147220992, and it is the negative sign that FAILED looks for.
#define VTL_VFW_E(name, value) constexpr HRESULT name = static_cast<HRESULT>(value##u)
VTL_VFW_E(VFW_E_INVALIDMEDIATYPE, 0x80040200);
VTL_VFW_E(VFW_E_INVALIDSUBTYPE, 0x80040201);
VTL_VFW_E(VFW_E_NEED_OWNER, 0x80040202);
VTL_VFW_E(VFW_E_ENUM_OUT_OF_SYNC, 0x80040203);
VTL_VFW_E(VFW_E_ALREADY_CONNECTED, 0x80040204);
VTL_VFW_E(VFW_E_FILTER_ACTIVE, 0x80040205);
VTL_VFW_E(VFW_E_NO_TYPES, 0x80040206);
// What BasePin::Connect returns when no candidate was tried, or when the first failure was a plain
// refusal of the type.
VTL_VFW_E(VFW_E_NO_ACCEPTABLE_TYPES, 0x80040207);
VTL_VFW_E(VFW_E_INVALID_DIRECTION, 0x80040208);
VTL_VFW_E(VFW_E_NOT_CONNECTED, 0x80040209);
VTL_VFW_E(VFW_E_NO_ALLOCATOR, 0x8004020A);
VTL_VFW_E(VFW_E_RUNTIME_ERROR, 0x8004020B);
VTL_VFW_E(VFW_E_BUFFER_NOTSET, 0x8004020C);
VTL_VFW_E(VFW_E_BUFFER_OVERFLOW, 0x8004020D);
VTL_VFW_E(VFW_E_BADALIGN, 0x8004020E);
VTL_VFW_E(VFW_E_ALREADY_COMMITTED, 0x8004020F);
VTL_VFW_E(VFW_E_BUFFERS_OUTSTANDING, 0x80040210);
// A source's streaming thread takes this, like VFW_E_WRONG_STATE, as a sign that the downstream
// filter has stopped, and does not report it as an error.
VTL_VFW_E(VFW_E_NOT_COMMITTED, 0x80040211);
VTL_VFW_E(VFW_E_SIZENOTSET, 0x80040212);
VTL_VFW_E(VFW_E_NO_CLOCK, 0x80040213);
VTL_VFW_E(VFW_E_NO_SINK, 0x80040214);
VTL_VFW_E(VFW_E_NO_INTERFACE, 0x80040215);
VTL_VFW_E(VFW_E_NOT_FOUND, 0x80040216);
VTL_VFW_E(VFW_E_CANNOT_CONNECT, 0x80040217);
VTL_VFW_E(VFW_E_CANNOT_RENDER, 0x80040218);
VTL_VFW_E(VFW_E_CHANGING_FORMAT, 0x80040219);
VTL_VFW_E(VFW_E_NO_COLOR_KEY_SET, 0x8004021A);
VTL_VFW_E(VFW_E_NOT_OVERLAY_CONNECTION, 0x8004021B);
VTL_VFW_E(VFW_E_NOT_SAMPLE_CONNECTION, 0x8004021C);
VTL_VFW_E(VFW_E_PALETTE_SET, 0x8004021D);
VTL_VFW_E(VFW_E_COLOR_KEY_SET, 0x8004021E);
VTL_VFW_E(VFW_E_NO_COLOR_KEY_FOUND, 0x8004021F);
VTL_VFW_E(VFW_E_NO_PALETTE_AVAILABLE, 0x80040220);
VTL_VFW_E(VFW_E_NO_DISPLAY_PALETTE, 0x80040221);
VTL_VFW_E(VFW_E_TOO_MANY_COLORS, 0x80040222);
VTL_VFW_E(VFW_E_STATE_CHANGED, 0x80040223);
VTL_VFW_E(VFW_E_NOT_STOPPED, 0x80040224);
VTL_VFW_E(VFW_E_NOT_PAUSED, 0x80040225);
VTL_VFW_E(VFW_E_NOT_RUNNING, 0x80040226);
VTL_VFW_E(VFW_E_WRONG_STATE, 0x80040227);
VTL_VFW_E(VFW_E_START_TIME_AFTER_END, 0x80040228);
VTL_VFW_E(VFW_E_INVALID_RECT, 0x80040229);
VTL_VFW_E(VFW_E_TYPE_NOT_ACCEPTED, 0x8004022A);
VTL_VFW_E(VFW_E_SAMPLE_REJECTED, 0x8004022B);
VTL_VFW_E(VFW_E_SAMPLE_REJECTED_EOS, 0x8004022C);
// Differs from VFW_S_DUPLICATE_NAME only in the top bit, so a comparison of the low 16 bits cannot
// tell the failure from the success.
VTL_VFW_E(VFW_E_DUPLICATE_NAME, 0x8004022D);
VTL_VFW_E(VFW_E_TIMEOUT, 0x8004022E);
VTL_VFW_E(VFW_E_INVALID_FILE_FORMAT, 0x8004022F);
VTL_VFW_E(VFW_E_ENUM_OUT_OF_RANGE, 0x80040230);
VTL_VFW_E(VFW_E_CIRCULAR_GRAPH, 0x80040231);
VTL_VFW_E(VFW_E_NOT_ALLOWED_TO_SAVE, 0x80040232);
VTL_VFW_E(VFW_E_TIME_ALREADY_PASSED, 0x80040233);
VTL_VFW_E(VFW_E_ALREADY_CANCELLED, 0x80040234);
VTL_VFW_E(VFW_E_CORRUPT_GRAPH_FILE, 0x80040235);
VTL_VFW_E(VFW_E_ADVISE_ALREADY_SET, 0x80040236);
VTL_VFW_E(VFW_E_NO_MODEX_AVAILABLE, 0x80040238);
VTL_VFW_E(VFW_E_NO_ADVISE_SET, 0x80040239);
VTL_VFW_E(VFW_E_NO_FULLSCREEN, 0x8004023A);
VTL_VFW_E(VFW_E_IN_FULLSCREEN_MODE, 0x8004023B);
VTL_VFW_E(VFW_E_UNKNOWN_FILE_TYPE, 0x80040240);
VTL_VFW_E(VFW_E_CANNOT_LOAD_SOURCE_FILTER, 0x80040241);
VTL_VFW_E(VFW_E_FILE_TOO_SHORT, 0x80040243);
VTL_VFW_E(VFW_E_INVALID_FILE_VERSION, 0x80040244);
VTL_VFW_E(VFW_E_INVALID_CLSID, 0x80040247);
VTL_VFW_E(VFW_E_INVALID_MEDIA_TYPE, 0x80040248);
VTL_VFW_E(VFW_E_SAMPLE_TIME_NOT_SET, 0x80040249);
VTL_VFW_E(VFW_E_MEDIA_TIME_NOT_SET, 0x80040251);
VTL_VFW_E(VFW_E_NO_TIME_FORMAT_SET, 0x80040252);
VTL_VFW_E(VFW_E_MONO_AUDIO_HW, 0x80040253);
VTL_VFW_E(VFW_E_NO_DECOMPRESSOR, 0x80040255);
VTL_VFW_E(VFW_E_NO_AUDIO_HARDWARE, 0x80040256);
VTL_VFW_E(VFW_E_RPZA, 0x80040259);
VTL_VFW_E(VFW_E_PROCESSOR_NOT_SUITABLE, 0x8004025B);
VTL_VFW_E(VFW_E_UNSUPPORTED_AUDIO, 0x8004025C);
VTL_VFW_E(VFW_E_UNSUPPORTED_VIDEO, 0x8004025D);
VTL_VFW_E(VFW_E_MPEG_NOT_CONSTRAINED, 0x8004025E);
VTL_VFW_E(VFW_E_NOT_IN_GRAPH, 0x8004025F);
VTL_VFW_E(VFW_E_NO_TIME_FORMAT, 0x80040261);
VTL_VFW_E(VFW_E_READ_ONLY, 0x80040262);
VTL_VFW_E(VFW_E_BUFFER_UNDERFLOW, 0x80040264);
VTL_VFW_E(VFW_E_UNSUPPORTED_STREAM, 0x80040265);
VTL_VFW_E(VFW_E_NO_TRANSPORT, 0x80040266);
VTL_VFW_E(VFW_E_BAD_VIDEOCD, 0x80040269);
VTL_VFW_E(VFW_E_OUT_OF_VIDEO_MEMORY, 0x80040271);
VTL_VFW_E(VFW_E_VP_NEGOTIATION_FAILED, 0x80040272);
VTL_VFW_E(VFW_E_DDRAW_CAPS_NOT_SUITABLE, 0x80040273);
VTL_VFW_E(VFW_E_NO_VP_HARDWARE, 0x80040274);
VTL_VFW_E(VFW_E_NO_CAPTURE_HARDWARE, 0x80040275);
VTL_VFW_E(VFW_E_BAD_KEY, 0x800403F2);
#undef VTL_VFW_E

// ---------------------------------------------------------------------------------------
// Graph event codes (IMediaEvent::GetEvent)

constexpr LONG EC_SYSTEMBASE = 0x00;
constexpr LONG EC_COMPLETE = 0x01;  // param1: result, param2: 0 (graph) or the renderer
constexpr LONG EC_USERABORT = 0x02;
constexpr LONG EC_ERRORABORT = 0x03;  // param1: the failure
constexpr LONG EC_TIME = 0x04;
constexpr LONG EC_REPAINT = 0x05;
constexpr LONG EC_STREAM_ERROR_STOPPED = 0x06;
constexpr LONG EC_STREAM_ERROR_STILLPLAYING = 0x07;
constexpr LONG EC_ERROR_STILLPLAYING = 0x08;
constexpr LONG EC_PALETTE_CHANGED = 0x09;
constexpr LONG EC_VIDEO_SIZE_CHANGED = 0x0A;
constexpr LONG EC_QUALITY_CHANGE = 0x0B;
constexpr LONG EC_SHUTTING_DOWN = 0x0C;
constexpr LONG EC_CLOCK_CHANGED = 0x0D;
constexpr LONG EC_PAUSED = 0x0E;
constexpr LONG EC_OPENING_FILE = 0x10;
constexpr LONG EC_BUFFERING_DATA = 0x11;
constexpr LONG EC_FULLSCREEN_LOST = 0x12;
constexpr LONG EC_ACTIVATE = 0x13;
constexpr LONG EC_NEED_RESTART = 0x14;
constexpr LONG EC_WINDOW_DESTROYED = 0x15;
constexpr LONG EC_DISPLAY_CHANGED = 0x16;
constexpr LONG EC_STARVATION = 0x17;
constexpr LONG EC_OLE_EVENT = 0x18;
constexpr LONG EC_NOTIFY_WINDOW = 0x19;
constexpr LONG EC_STREAM_CONTROL_STOPPED = 0x1A;
constexpr LONG EC_STREAM_CONTROL_STARTED = 0x1B;
constexpr LONG EC_END_OF_SEGMENT = 0x1C;
constexpr LONG EC_SEGMENT_STARTED = 0x1D;
constexpr LONG EC_LENGTH_CHANGED = 0x1E;
constexpr LONG EC_DEVICE_LOST = 0x1F;  // param1: the device's IUnknown, param2: 0 lost / 1 back
constexpr LONG EC_SAMPLE_NEEDED = 0x20;
constexpr LONG EC_PROCESSING_LATENCY = 0x21;
constexpr LONG EC_SAMPLE_LATENCY = 0x22;
constexpr LONG EC_SCRUB_TIME = 0x23;
constexpr LONG EC_STEP_COMPLETE = 0x24;
constexpr LONG EC_TIMECODE_AVAILABLE = 0x30;
constexpr LONG EC_EXTDEVICE_MODE_CHANGE = 0x31;
constexpr LONG EC_STATE_CHANGE = 0x32;
constexpr LONG EC_FILE_CLOSED = 0x44;
constexpr LONG EC_ERRORABORTEX = 0x45;
constexpr LONG EC_GRAPH_CHANGED = 0x50;
constexpr LONG EC_CLOCK_UNSET = 0x51;
constexpr LONG EC_SNDDEV_IN_ERROR = 0x200;
constexpr LONG EC_SNDDEV_OUT_ERROR = 0x201;
// Codes from here up are left to applications; the system's own stay below it.
constexpr LONG EC_USER = 0x8000;
