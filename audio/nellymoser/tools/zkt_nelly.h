// Writing Nellymoser frames into a ZKT file, shared by vtl-nellyenc and the peer tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtl::nelly {

// Encodes mono 16-bit PCM at `rate` into a ZKT file with audio only. The input is padded with
// silence so that every input sample leaves a decoder (128 samples of coding delay plus the
// last partial frame). Returns an empty string on success, else the reason.
std::string EncodePcmToZkt(const std::vector<int16_t>& pcm, uint32_t rate, const std::string& path);

// Writes already coded 64-byte frames (back to back in `frames`) into a ZKT file.
std::string WriteFramesToZkt(const std::vector<uint8_t>& frames, uint32_t rate, const std::string& path);

// Encodes a mono 16-bit PCM WAV file into a ZKT file as EncodePcmToZkt does, reading the input
// as a stream (header first, then block by block); stereo is refused (the codec is mono).
// Empty string on success.
std::string EncodeWavToZkt(const std::string& wav_path, const std::string& zkt_path);

}  // namespace vtl::nelly
