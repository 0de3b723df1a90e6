// The output stream the H.264 engine writes into: it buffers the engine's bytes, hands every
// confirmed chunk at once to its creator's chunk callback, and can write a file split into
// numbered parts ("name001.ext", "name002.ext", ...).
#pragma once

#include <cstdint>

#include "corbrin/corbrin.h"

namespace BufferedFileStream {

// (chunk, length, chunk flag, user value)
using ChunkCallback = void (*)(const uint8_t* chunk, int32_t length, int32_t flag, void* user);
using MessagePrinter = void (*)(const char* format, ...);

// Auxiliary-information codes the stream answers.
enum : int32_t {
  kAuxChunkFlag = 0x1B8,
  kAuxTotalBytes = 0xF0010,
  kAuxFlush = 0xF0020,
  kAuxSplitNow = 0xF0040,
  kAuxSplitCount = 0xF00001,
  kAuxFileName = 0xF00002,
};

// Null when memory runs out (the printer, when given, is told the state record's size).
CorbrinStream* create(const char* file_name, int32_t buffer_size, MessagePrinter printer, ChunkCallback callback,
                      void* user);

// Size of the state record allocated per stream.
int32_t state_size();

}  // namespace BufferedFileStream
