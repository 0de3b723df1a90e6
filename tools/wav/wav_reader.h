// Streaming RIFF/WAVE input for the audio tools: the header is read and checked first, then
// the data chunk is read in pieces, so neither a device nor a huge file is ever held whole and
// a file that is not a WAV file is refused from its first bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vtl_tools {

struct WavFormat {
  int format = 0;  // 1: integer PCM, 3: IEEE float (an extensible header's sub-format)
  int channels = 0;
  int rate = 0;
  int bits = 0;
  int frame_bytes() const { return channels * ((bits + 7) / 8); }
};

class WavReader {
 public:
  enum class Error { kNone, kOpen, kNotWave, kBrokenFmt, kDataBeforeFmt, kNoFmt, kNoData };

  WavReader() = default;
  ~WavReader();
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;

  // Opens the file (or takes over an open one) and reads up to the start of the data chunk.
  Error Open(const std::string& path);
  Error Open(std::FILE* f);
  const WavFormat& format() const { return format_; }
  // Reads up to n bytes of the data chunk (fewer only at its end); 0 at the end.
  size_t Read(void* dst, size_t n);
  // A read of the file failed (not its end).
  bool failed() const { return failed_; }
  // Back to the start of the data chunk; false when the input cannot seek.
  bool Rewind();

 private:
  bool ReadExact(void* dst, size_t n);
  bool Skip(uint64_t n);

  std::FILE* f_ = nullptr;
  WavFormat format_;
  uint64_t data_left_ = 0, data_size_ = 0;
  long data_start_ = -1;
  bool failed_ = false;
};

}  // namespace vtl_tools
