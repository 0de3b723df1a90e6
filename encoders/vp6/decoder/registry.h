// Decoders by FOURCC: a process-wide registry of decoder plug-ins, a generic decoder handle,
// image descriptors naming where a decoded picture goes, and the VP6 binding (VP60, VP61, VP62).
// Results: 0 success, negative codes as listed with each operation.
#pragma once
#include <cstdint>

namespace vtl::vp6 {

constexpr uint32_t kDecoderInterfaceVersion = 0x06000104;

constexpr uint32_t Fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

struct DecoderHandle;
struct CodecEntry;  // one registered decoder plug-in
struct FrameBuffer;

// What a VP6 handle bound to an encoder shows (control code 4 with a pointer to this record,
// null to unbind): the encoder's last coded picture as decoders show it, with that frame's
// type and quantiser index. The binder keeps the record current; a Decompress without source
// data then renders the picture through the handle's own postprocessing and output step.
struct BoundPicture {
  const FrameBuffer* Picture = nullptr;
  int FrameType = 0;
  int QIndex = 0;
};

struct ImageDesc {
  uint32_t Version = 0;
  uint8_t* Pixels = nullptr;
  int32_t Width = 0, Height = 0;
  uint32_t Format = 0;  // as given by the caller; the handle's output format decides the layout
  int32_t X = 0, Y = 0, RectWidth = 0, RectHeight = 0;
  uint32_t Flags = 0;  // bit 0 valid, bit 3 owned
};

using CreatePrivateFn = void* (*)(DecoderHandle* handle);
// Plug-in callbacks a handle calls: start, stop and destruction; a new source (only for data
// that is not null); decompression into a descriptor (or none); a control; the postprocessing
// level and the output format, each as a getter and a setter.
using HandleFn = int (*)(DecoderHandle* handle);
using SourceFn = int (*)(DecoderHandle* handle, const uint8_t* data, int32_t size);
using DecompressFn = int (*)(DecoderHandle* handle, ImageDesc* desc);
using ControlFn = int (*)(DecoderHandle* handle, int code, intptr_t value);
using GetPostprocFn = int (*)(DecoderHandle* handle, int* level);
using SetPostprocFn = int (*)(DecoderHandle* handle, int level);
using GetFormatFn = int (*)(DecoderHandle* handle, uint32_t* code);
using SetFormatFn = int (*)(DecoderHandle* handle, uint32_t code);
// Writes the supported output codes (zero-terminated) into list; with a null list stores the
// list size in bytes.
using QueryFormatsFn = int (*)(const int32_t* startRecord, uint32_t* list, int32_t* sizeBytes);

// -9 bad version, -14 already registered, -5 no memory.
int RegisterDecoder(CreatePrivateFn create, QueryFormatsFn query, uint32_t fourcc, uint32_t version);
// -9 bad version, -13 not registered.
int UnregisterDecoder(uint32_t fourcc, uint32_t version);
int IsDecoderRegistered(uint32_t fourcc);  // 0 or -13
// 0 and the entry registered under the FOURCC (letters in any case), or -13 (out set null).
int FindDecoder(uint32_t fourcc, const CodecEntry** out);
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
// The output offset and the started width and height; null outputs are skipped.
int GetHandleInfo(DecoderHandle* h, int* offsetX, int* offsetY, int* width, int* height);
// Accessors: null (0 for the size) for a null handle or one without state.
const uint8_t* GetSource(const DecoderHandle* h);
int32_t GetSourceSize(const DecoderHandle* h);
void* GetPrivate(const DecoderHandle* h);
const int32_t* GetStartParams(const DecoderHandle* h);  // FOURCC, width, height, bit count
// Callback setters for a plug-in's CreatePrivate; no checks beyond the handle's state (-3, -12).
int SetOnStart(DecoderHandle* h, HandleFn fn);
int SetOnStop(DecoderHandle* h, HandleFn fn);
int SetOnDestroy(DecoderHandle* h, HandleFn fn);
int SetOnSource(DecoderHandle* h, SourceFn fn);
int SetOnDecompress(DecoderHandle* h, DecompressFn fn);
int SetOnControl(DecoderHandle* h, ControlFn fn);
int SetPostprocCallbacks(DecoderHandle* h, GetPostprocFn get, SetPostprocFn set);
int SetFormatCallbacks(DecoderHandle* h, GetFormatFn get, SetFormatFn set);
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
int SetImagePixels(ImageDesc* d, uint8_t* pixels);  // -3 null, -2 not valid
// Null outputs are skipped; -3 for a null descriptor.
int GetImageRect(const ImageDesc* d, int* x, int* y, int* width, int* height);
int GetImageInfo(const ImageDesc* d, uint8_t** pixels, int* width, int* height, uint32_t* format);
int ReleaseImageDesc(ImageDesc* d);

int RegisterVp6Decoders();
int UnregisterVp6Decoders();

}  // namespace vtl::vp6
