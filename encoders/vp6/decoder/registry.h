// Decoders by FOURCC: a process-wide registry of decoder plug-ins, a generic decoder handle,
// image descriptors naming where a decoded picture goes, and the VP6 binding (VP60, VP61, VP62).
// Results: 0 success, negative codes as listed with each operation.
#pragma once
#include <cstdint>

namespace vtl::vp6 {

constexpr uint32_t kDecoderInterfaceVersion = 0x06000104;

constexpr uint32_t Fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

struct DecoderHandle;

struct ImageDesc {
  uint32_t Version = 0;
  uint8_t* Pixels = nullptr;
  int32_t Width = 0, Height = 0;
  uint32_t Format = 0;  // as given by the caller; the handle's output format decides the layout
  int32_t X = 0, Y = 0, RectWidth = 0, RectHeight = 0;
  uint32_t Flags = 0;  // bit 0 valid, bit 3 owned
};

using CreatePrivateFn = void* (*)(DecoderHandle* handle);
// Writes the supported output codes (zero-terminated) into list; with a null list stores the
// list size in bytes.
using QueryFormatsFn = int (*)(const int32_t* startRecord, uint32_t* list, int32_t* sizeBytes);

// -9 bad version, -14 already registered, -5 no memory.
int RegisterDecoder(CreatePrivateFn create, QueryFormatsFn query, uint32_t fourcc, uint32_t version);
// -9 bad version, -13 not registered.
int UnregisterDecoder(uint32_t fourcc, uint32_t version);
int IsDecoderRegistered(uint32_t fourcc);  // 0 or -13
// -9 bad version, -13 unknown FOURCC, -5 no memory (out stays null).
int CreateDecoderHandle(DecoderHandle** out, uint32_t fourcc, uint32_t version);
int DestroyDecoderHandle(DecoderHandle* h);
// startRecord: FOURCC, width, height, bit count.
int Start(DecoderHandle* h, intptr_t value, const int32_t* startRecord);
int Stop(DecoderHandle* h);
int SetSource(DecoderHandle* h, const uint8_t* data, int32_t size);
int SetOutputOffset(DecoderHandle* h, int keep, int x, int y);
// -2 when not started; VP6: -9 rejected header, -6 not decodable or nothing decoded yet,
// -7 output format not offered.
int Decompress(DecoderHandle* h, ImageDesc* desc);
int Control(DecoderHandle* h, int code, intptr_t value);
// VP6 output formats: "YV12", "I420", "YUY2", "UYVY", 0x8888, 0x888, 0x555, 0x565 (32-, 24-bit,
// 555 and 565 RGB); -7 for any other code. A format whose converter is not registered is
// accepted, and Decompress then answers -7.
int SetOutputFormat(DecoderHandle* h, uint32_t code);
// The plug-in's postprocessing level (setting it fixes the decoder's level by hand).
int GetPostproc(DecoderHandle* h, int* level);
int SetPostproc(DecoderHandle* h, int level);
// -9 bad version, -10 null record or format not supported, -13 unknown FOURCC.
int QueryOutputFormat(const int32_t* startRecord, uint32_t code, uint32_t version);

int CreateImageDesc(ImageDesc** out, uint8_t* pixels, int width, int height, uint32_t format, uint32_t version);
int SetImageRect(ImageDesc* d, int x, int y, int width, int height);
int ReleaseImageDesc(ImageDesc* d);

int RegisterVp6Decoders();
int UnregisterVp6Decoders();

}  // namespace vtl::vp6
