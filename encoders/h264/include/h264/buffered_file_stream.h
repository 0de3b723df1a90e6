// The output stream the H.264 engine writes into: it buffers the engine's bytes, hands every
// confirmed chunk at once to its creator's chunk callback, and can write a file split into
// numbered parts ("name001.ext", "name002.ext", ...). While navigation recording is on, it
// also keeps, per part, a table of 2048-byte navigation packs (sector, duration in 90 kHz
// ticks, video flag) and fills their pointers and synchronisation values in at finish.
#pragma once

#include <cstdint>

#include "corbrin/corbrin.h"

namespace vtl::h264::BufferedFileStream {

// (chunk, length, chunk flag, user value)
using ChunkCallback = void (*)(const uint8_t* chunk, int32_t length, int32_t flag, void* user);
using MessagePrinter = void (*)(const char* format, ...);

// Auxiliary-information codes the stream answers.
enum : int32_t {
  kAuxChunkFlag = 0x1B8,
  kAuxHighlightTime = 0xE0020,
  kAuxCellStart = 0xE0080,
  kAuxOpenAudioSync = 0xE0101,
  kAuxAudioSync = 0xE0102,
  kAuxOpenSubpictureSync = 0xE0201,
  kAuxSubpictureSync = 0xE0202,
  kAuxSectorLimit = 0xE0203,
  kAuxStartNavigation = 0xF1000,
  kAuxNavigationEntry = 0xF2000,
  kAuxVideoEndTime = 0xF4000,
  kAuxSuppressNavigationFill = 0xF8000,
  kAuxTotalBytes = 0xF0010,
  kAuxFlush = 0xF0020,
  kAuxSplitNow = 0xF0040,
  kAuxSplitCount = 0xF00001,
  kAuxFileName = 0xF00002,
};

// Limits of the navigation record.
constexpr int32_t kMaxNavEntries = 50400;
constexpr int32_t kMaxAudioSync = 8;
constexpr int32_t kMaxSubpictureSync = 32;
constexpr int32_t kMaxCellStarts = 999;
constexpr int32_t kNavPackBytes = 2048;

// Null when memory runs out (the printer, when given, is told the state record's size).
CorbrinStream* create(const char* file_name, int32_t buffer_size, MessagePrinter printer, ChunkCallback callback,
                      void* user);

// Size of the state record allocated per stream.
int32_t state_size();

}  // namespace vtl::h264::BufferedFileStream
