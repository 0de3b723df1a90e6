// The VP6 codec behind one driver entry point shaped like a video-compression-manager
// procedure: per-instance records, the persisted settings record, input conversion from
// the capture formats to planar 4:2:0, the compress path (with the alpha packing of
// alpha-carrying frames) and the preview decode of the last coded picture.
// Records that carry pointers use their 64-bit layouts; results are intptr_t.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/defaults.h"
#include "dshow/types.h"

namespace vtl::vp6 {

using DriverResult = intptr_t;

// Result codes.
constexpr DriverResult ICERR_OK = 0;
constexpr DriverResult ICERR_UNSUPPORTED = -1;
constexpr DriverResult ICERR_BADFORMAT = -2;
constexpr DriverResult ICERR_MEMORY = -3;
constexpr DriverResult ICERR_BADPARAM = -6;
constexpr DriverResult ICERR_BADSIZE = -7;
constexpr DriverResult ICERR_ERROR = -100;

// Messages.
constexpr uint32_t DRV_LOAD = 1;
constexpr uint32_t DRV_OPEN = 3;
constexpr uint32_t DRV_CLOSE = 4;
constexpr uint32_t DRV_FREE = 6;
constexpr uint32_t ICM_COMPRESS_GET_FORMAT = 0x4004;
constexpr uint32_t ICM_COMPRESS_GET_SIZE = 0x4005;
constexpr uint32_t ICM_COMPRESS_QUERY = 0x4006;
constexpr uint32_t ICM_COMPRESS_BEGIN = 0x4007;
constexpr uint32_t ICM_COMPRESS = 0x4008;
constexpr uint32_t ICM_COMPRESS_END = 0x4009;
constexpr uint32_t ICM_COMPRESS_FRAMES_INFO = 0x4046;
constexpr uint32_t ICM_DECOMPRESS_GET_FORMAT = 0x400A;
constexpr uint32_t ICM_DECOMPRESS_QUERY = 0x400B;
constexpr uint32_t ICM_DECOMPRESS_BEGIN = 0x400C;
constexpr uint32_t ICM_DECOMPRESS = 0x400D;
constexpr uint32_t ICM_DECOMPRESS_END = 0x400E;
constexpr uint32_t ICM_DECOMPRESSEX_BEGIN = 0x403C;
constexpr uint32_t ICM_DECOMPRESSEX_QUERY = 0x403D;
constexpr uint32_t ICM_DECOMPRESSEX = 0x403E;
constexpr uint32_t ICM_DECOMPRESSEX_END = 0x403F;
constexpr uint32_t ICM_VP6_SET_INPUT = 0x4081;
constexpr uint32_t ICM_VP6_SET_SCALING = 0x4082;
constexpr uint32_t ICM_VP6_RECOVERY_FRAME = 0x4083;
constexpr uint32_t ICM_VP6_DECODE_PREVIEW = 0x4084;
constexpr uint32_t ICM_VP6_SET_DECODER_OPTION1 = 0x408E;
constexpr uint32_t ICM_VP6_SET_DECODER_OPTION0 = 0x4092;
constexpr uint32_t ICM_VP6_SET_ALPHA = 0x4094;
constexpr uint32_t ICM_VP6_GET_ALPHA = 0x4095;
constexpr uint32_t ICM_VP6_SET_ALPHA_ALWAYS = 0x4096;
constexpr uint32_t ICM_VP6_SET_FRAME_TIME = 0x4097;
constexpr uint32_t ICM_VP6_GET_ENCODER_VALUE = 0x4098;
constexpr uint32_t ICM_GETSTATE = 0x5000;
constexpr uint32_t ICM_SETSTATE = 0x5001;
constexpr uint32_t ICM_GETINFO = 0x5002;
constexpr uint32_t ICM_ABOUT = 0x500B;

constexpr uint32_t ICMODE_COMPRESS = 1;
constexpr uint32_t ICMODE_DECOMPRESS = 2;
constexpr uint32_t ICCOMPRESS_KEYFRAME = 1;
constexpr uint32_t AVIIF_KEYFRAME = 0x10;

constexpr uint32_t kCompressTag = 0x160058EE;
constexpr uint32_t kDecompressTag = 0x160058F3;

struct ICOPEN {
  uint32_t dwSize;
  uint32_t fccType;
  uint32_t fccHandler;
  uint32_t dwVersion;
  uint32_t dwFlags;
  intptr_t dwError;
  void* pV1;
  void* pV2;
  uint32_t dnDevNode;
};

struct ICCOMPRESS {
  uint32_t dwFlags;
  BITMAPINFOHEADER* lpbiOutput;
  void* lpOutput;
  BITMAPINFOHEADER* lpbiInput;
  void* lpInput;
  uint32_t* lpckid;
  uint32_t* lpdwFlags;
  int32_t lFrameNum;
  uint32_t dwFrameSize;
  uint32_t dwQuality;
  BITMAPINFOHEADER* lpbiPrev;
  void* lpPrev;
};

struct ICDECOMPRESS {
  uint32_t dwFlags;
  BITMAPINFOHEADER* lpbiInput;
  void* lpInput;
  BITMAPINFOHEADER* lpbiOutput;
  void* lpOutput;
  uint32_t ckid;
};

struct ICDECOMPRESSEX {
  uint32_t dwFlags;
  BITMAPINFOHEADER* lpbiSrc;
  void* lpSrc;
  BITMAPINFOHEADER* lpbiDst;
  void* lpDst;
  int32_t xDst, yDst, dxDst, dyDst;
  int32_t xSrc, ySrc, dxSrc, dySrc;
};

struct ICCOMPRESSFRAMES {
  uint32_t dwFlags;
  BITMAPINFOHEADER* lpbiOutput;
  intptr_t lOutput;
  BITMAPINFOHEADER* lpbiInput;
  intptr_t lInput;
  int32_t lStartFrame;
  int32_t lFrameCount;
  int32_t lQuality;
  int32_t lDataRate;
  int32_t lKeyRate;
  uint32_t dwRate;
  uint32_t dwScale;
  uint32_t dwOverheadPerFrame;
  uint32_t dwReserved2;
  void* GetData;
  void* PutData;
};

struct ICINFO {
  uint32_t dwSize;
  uint32_t fccType;
  uint32_t fccHandler;
  uint32_t dwFlags;
  uint32_t dwVersion;
  uint32_t dwVersionICM;
  char16_t szName[16];
  char16_t szDescription[128];
  char16_t szDriver[128];
};
static_assert(sizeof(ICINFO) == 568);

// The settings record the filter persists and sends (2060 bytes, little-endian).
struct VP6EncoderSettings {
  uint32_t Fourcc;
  int32_t Kind;
  int32_t Control;
  int32_t Width;
  int32_t Height;
  int32_t TargetBitRate;
  int32_t Quality;
  int32_t FrameRate;
  int32_t FrameRateBase;
  int32_t KeyFrameFrequency;
  int32_t KeyFrameDataTarget;
  int32_t AutoKeyFrameEnabled;
  int32_t AutoKeyFrameThreshold;
  int32_t MinimumDistanceToKeyFrame;
  int32_t ForceKeyFrameEvery;
  int32_t NoiseSensitivity;
  int32_t AllowDF;
  int32_t AllowSpatialResampling;
  int32_t HScale;
  int32_t HRatio;
  int32_t VScale;
  int32_t VRatio;
  int32_t ScalingMode;
  int32_t QuickCompress;
  int32_t Speed;
  int32_t Reserved100;
  int32_t FixedQ;
  int32_t StartingBufferLevel;
  int32_t OptimalBufferLevel;
  int32_t DropFramesWaterMark;
  int32_t ResampleDownWaterMark;
  int32_t ResampleUpWaterMark;
  int32_t OutputFrameRate;
  int32_t ErrorResilientMode;
  int32_t Reserved136[3];
  int32_t BestAllowedQ;
  int32_t UnderShootPct;
  int32_t MaxAllowedDatarate;
  int32_t MaximumBufferSize;
  int32_t TwoPassVBREnabled;
  int32_t TwoPassVBRBias;
  int32_t TwoPassVBRMaxSection;
  int32_t TwoPassVBRMinSection;
  int32_t Reserved180;
  int32_t Mode;
  int32_t EndUsage;
  int32_t Sharpness;
  char FirstPassFile[512];
  char SecondFile[512];
  char ThirdFile[512];
  int32_t DeleteFirstPassFiles;
  int32_t AlphaTargetBitRate;
  int32_t AlphaQuality;
  int32_t AlphaAllowDF;
  int32_t AlphaNoiseSensitivity;
  int32_t AlphaAllowSpatialResampling;
  int32_t AlphaSharpness;
  int32_t AlphaBestAllowedQ;
  int32_t BufferLevelUnits;
  uint8_t Reserved1768[292];
};
static_assert(sizeof(VP6EncoderSettings) == 2060);
static_assert(offsetof(VP6EncoderSettings, Sharpness) == 192);
static_assert(offsetof(VP6EncoderSettings, FirstPassFile) == 196);
static_assert(offsetof(VP6EncoderSettings, DeleteFirstPassFiles) == 1732);
static_assert(offsetof(VP6EncoderSettings, BufferLevelUnits) == 1764);

constexpr size_t kStateBodySize = 1760;
constexpr DriverResult kGetStateSize = 2160;
constexpr DriverResult kSetStateResult = 2056;

// The codec's own configuration (the encoder side of one instance).
struct VP6Config {
  uint32_t FrameSize = 0;  // (aligned width << 16) | aligned height
  int TargetBitRate = kDefaultTargetBitRate;
  int Quality = 56, FrameRate = 0, KeyFrameFrequency = 360, KeyFrameDataTarget = 0;
  int AutoKeyFrameEnabled = 1, AutoKeyFrameThreshold = 80, MinimumDistanceToKeyFrame = 4, ForceKeyFrameEvery = 360;
  int NoiseSensitivity = 0, AllowDF = 0, AllowSpatialResampling = 0;
  int HScale = 1, HRatio = 1, VScale = 1, VRatio = 1, ScalingMode = 0;
  int QuickCompress = -999, Speed = 4, FixedQ = 0;
  int StartingBufferLevel = 4, OptimalBufferLevel = 5, DropFramesWaterMark = 20, ResampleDownWaterMark = 35,
      ResampleUpWaterMark = 45, OutputFrameRate = 30, ErrorResilientMode = 0;
  int BestAllowedQ = 4, UnderShootPct = 90, MaxAllowedDatarate = 100, MaximumBufferSize = 6;
  int TwoPassVBREnabled = -999, TwoPassVBRBias = 70, TwoPassVBRMaxSection = 400, TwoPassVBRMinSection = 40;
  int Mode = 1, EndUsage = 0, Sharpness = 7, BufferLevelUnits = 1;
  int BitstreamVersion = 4;
  // The golden-disable word: set by control code 3 (a control record, or one applied when
  // compression begins); no golden refreshes of the encoder's own while it is set. It stays
  // with the configuration, so a full record sent later keeps it.
  int GoldenDisabled = 0;
  char FirstPassFile[512] = {};
  char SecondFile[512] = {};
  char ThirdFile[512] = {};
  int DeleteFirstPassFiles = 0;
};

// Rate-control parameters derived from a configuration.
struct VP6RateParameters {
  int64_t BitRate = 0;  // bits per second
  bool BufferModelOn = false;
  int64_t StartingBufferBits = 0, OptimalBufferBits = 0, MaximumBufferBits = 0;
  int64_t DropWatermarkBits = 0, ResampleDownBits = 0, ResampleUpBits = 0;
  bool DropFramesAllowed = false, ResamplingAllowed = false;
  int StartingQ = 0;
  int FixedQIndex = -1;
  int SharpnessLevel = 0, SharpnessPair = 31;
  int QuickCompress = 0, Pass = 0;
  // The end usage's switches: local playback (EndUsage 1) credits the capped buffer level at
  // MaxAllowedDatarate percent and, for the second pass, frees the group rates (the VBR switch);
  // streaming keeps the configured percent with both switches off.
  int MaxAllowedDatarate = 0;
  bool EndUsageSwitch = false, TwoPassVBREnabled = false;
  int FrameRate = 30;
  int64_t KeyFrameTargetBits = 0;
  int KeyFrameInterval = 30;
  double Bpp = 0;
  int FrameSkipLevel = 0, EffectiveFrameRate = 30, RateClass = 0;
  int64_t PerFrameBits = 0, InterFrameTarget = 0;
};
VP6RateParameters DeriveRateParameters(const VP6Config& c, int width, int height);

// Moves the measured frame rate by one frame time (100 ns units); returns the new rate.
// first: no previous time yet. configured: the configured integer frame rate.
double UpdateMeasuredFrameRate(double measured, bool first, int64_t previous, int64_t now, int configured);

// Preview output code of a destination header (0 when not renderable).
uint32_t output_format_code(const BITMAPINFOHEADER* h);
// True for an input format the compress path converts.
bool vp6_accepts_input(const BITMAPINFOHEADER* h);

// Bytes one input frame of this header occupies; 0 when the header cannot be trusted.
size_t Vp6InputFrameBytes(const BITMAPINFOHEADER* h);

// The driver entry point.
DriverResult VP6DriverProc(intptr_t instance, void* driver, uint32_t message, intptr_t lParam1, intptr_t lParam2);

// Test access: the configuration of an open instance (null for a null instance).
const VP6Config* Vp6InstanceConfig(intptr_t instance);
const VP6RateParameters* Vp6InstanceRate(intptr_t instance);
// The encoder settings a configuration gives for a frame of this size (what ICM_COMPRESS_BEGIN
// creates the encoder with).
struct EncoderSettings;
EncoderSettings Vp6CoreSettings(const VP6Config& c, int width, int height);
// Test access: the colour encoder of a compressing instance (null otherwise).
struct EncoderInstance;
EncoderInstance* Vp6InstanceEncoder(intptr_t instance);
int Vp6OpenCount();

}  // namespace vtl::vp6
