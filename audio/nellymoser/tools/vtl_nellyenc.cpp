// vtl-nellyenc IN.wav OUT.zkt: encodes a mono 16-bit WAV file into Nellymoser audio in a ZKT file.
#include <cstdio>
#include <string>
#include <vector>

#include "zkt_nelly.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vtl-nellyenc IN.wav OUT.zkt\n");
    return 2;
  }
  std::vector<int16_t> pcm;
  uint32_t rate = 0;
  std::string err = vtl::nelly::ReadWav16(argv[1], pcm, rate);
  if (err.empty()) err = vtl::nelly::EncodePcmToZkt(pcm, rate, argv[2]);
  if (!err.empty()) {
    std::fprintf(stderr, "vtl-nellyenc: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
