// The H.264 encoder engine "Corbrin": the entry points, records and callbacks its host
// calls, implemented on libx264. The host reaches the engine through CorbrinApi, a table of
// the entry points, so that a different engine (a test double) can be plugged in.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ---------------------------------------------------------------- settings record
// 8316 bytes, filled by CorbrinSetDefaults. Host-visible fields (little-endian):
enum : size_t {
  kCorbrinSettingsSize = 8316,
  kCorbrinOffPreset = 0,        // int32: preset loaded (0 baseline, 2 main)
  kCorbrinOffLevel = 4,         // int32: level number × 10 (16 = level 1b)
  kCorbrinOffKeyInterval = 8,   // int32: frames between key frames (0: ten seconds' worth)
  kCorbrinOffWidth = 24,        // int32
  kCorbrinOffHeight = 28,       // int32
  kCorbrinOffFrameRate = 32,    // float64: frames per second
  kCorbrinOffHostFlagA = 72,    // int32 written 0 by the host
  kCorbrinOffBitRate = 80,      // int32: bit/s
  kCorbrinOffMaxBitRate = 84,   // int32: bit/s
  kCorbrinOffHostFlagB = 2212,  // int32 written 0 by the host
};

// Results of CorbrinCheckSettings.
enum : int32_t {
  kCorbrinCheckOk = 0,
  kCorbrinCheckInvalid = 1,   // the record cannot be encoded
  kCorbrinCheckAdjusted = 4,  // usable after the engine adjusted a field
};

// ---------------------------------------------------------------- preview descriptor
// The engine writes the reconstruction of a frame into the host's buffer described here and
// then sets both bits of kCorbrinPreviewWritten in flags. Explicit 64-bit layout, 64 bytes.
struct PreviewFrameDescriptor {
  int32_t width;      // 0
  int32_t height;     // 4
  uint32_t fourcc;    // 8: "YV12" "I420" "BGRA" "BGR3" "YUY2" "UYVY"
  uint32_t flags;     // 12
  uint8_t* plane[3];  // 16, 24, 32
  int32_t stride[3];  // 40, 44, 48 (negative: bottom-up picture)
  uint8_t reserved[12];
};
static_assert(sizeof(PreviewFrameDescriptor) == 64);
static_assert(offsetof(PreviewFrameDescriptor, plane) == 16);
static_assert(offsetof(PreviewFrameDescriptor, stride) == 40);
constexpr uint32_t kCorbrinPreviewWritten = 0x20 | 0x100;

// The per-frame information block: sixteen words; word 0 names the preview descriptor.
struct CorbrinFrameInfo {
  PreviewFrameDescriptor* preview;
  uint64_t reserved[15];
};

// ---------------------------------------------------------------- output stream
// A table of operations the engine calls with the stream as first argument. The engine
// writes its output by request + confirm, one NAL unit (behind 00 00 00 01) per confirm.
struct CorbrinStream;
struct CorbrinStream {
  int64_t (*usable_bytes)(CorbrinStream*);
  uint8_t* (*request)(CorbrinStream*, int32_t n);
  int32_t (*confirm)(CorbrinStream*, int32_t n);
  int32_t (*copy_bytes)(CorbrinStream*, const uint8_t* data, int32_t n);
  int32_t (*chunk_size)(CorbrinStream*);
  int32_t (*aux_info)(CorbrinStream*, int32_t value, int32_t code, void* data, int32_t size);
  int32_t (*split)(CorbrinStream*);
  int32_t (*finish)(CorbrinStream*, int32_t flags);
  void (*free)(CorbrinStream*);
  intptr_t word9;
  intptr_t word10;
  intptr_t word11;  // 1
  // The creator's user value. Streams of one owner (the same non-null value) let a newly
  // initialised engine take over the running encoder of that owner, so a settings change
  // continues the bitstream instead of restarting it.
  void* owner;
  void* state;
};

// ---------------------------------------------------------------- entry points
typedef void* (*CorbrinResolver)(const char* name);
typedef void* CorbrinHandle;

void CorbrinSetDefaults(void* settings, int32_t preset, int32_t reserved);
int32_t CorbrinCheckSettings(CorbrinResolver resolve, void* settings, int32_t mode, int32_t reserved);
CorbrinHandle CorbrinCreate(CorbrinResolver resolve, void* settings, int32_t a, int32_t b, int32_t c, int32_t d);
int32_t CorbrinInit(CorbrinHandle h, CorbrinStream* stream, int32_t reserved, const int32_t* options);
int32_t CorbrinEncodeFrame(CorbrinHandle h, const uint8_t* data, int32_t stride, int32_t width, int32_t height,
                           uint32_t fourcc, uint32_t flags, CorbrinFrameInfo* info);
int32_t CorbrinGetParamSets(CorbrinHandle h, void* settings, uint8_t* buffer, int32_t* length, int32_t capacity);
int32_t CorbrinDone(CorbrinHandle h, int32_t reserved);
void CorbrinFree(CorbrinHandle h);

}  // extern "C"

constexpr uint32_t CorbrinFourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

// The table through which a host calls an engine.
struct CorbrinApi {
  decltype(&CorbrinSetDefaults) set_defaults;
  decltype(&CorbrinCheckSettings) check_settings;
  decltype(&CorbrinCreate) create;
  decltype(&CorbrinInit) init;
  decltype(&CorbrinEncodeFrame) encode_frame;
  decltype(&CorbrinGetParamSets) get_param_sets;
  decltype(&CorbrinDone) done;
  decltype(&CorbrinFree) free;
};

// The libx264-backed engine.
const CorbrinApi& CorbrinLibraryApi();
