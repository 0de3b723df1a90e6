// The ZKM journal reader over arbitrary bytes: a journal is read from disk after a crash, so
// whatever it holds (a torn tail, a foreign file, lengths that point past the end), the reader
// must stay inside the bytes and name only samples that follow each other in the media data.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zktmux/zkm_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that an overread is caught.
  uint8_t* copy = new uint8_t[size ? size : 1];
  if (size) std::memcpy(copy, data, size);
  vtl::zktmux::zkm::Journal j;
  if (vtl::zktmux::zkm::ParseJournal(copy, size, &j)) {
    if (j.valid_bytes > size) std::abort();
    uint64_t next = j.header.mdat_position + 16;
    for (const auto& s : j.samples) {
      if (s.offset != next || s.length == 0 || s.track > 2) std::abort();
      next += s.length;
    }
  }
  delete[] copy;
  return 0;
}
