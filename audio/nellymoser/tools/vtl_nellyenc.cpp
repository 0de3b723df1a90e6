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
  const std::string err = vtl::nelly::EncodeWavToZkt(argv[1], argv[2]);
  if (!err.empty()) {
    std::fprintf(stderr, "vtl-nellyenc: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
