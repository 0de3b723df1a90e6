// Nellymoser codec: 256 mono 16-bit samples <-> one 64-byte frame, behind opaque handles.
//
// Every call returns a 16-bit result code in the low half of its 32-bit result: 0 on success,
// 6000..6170 on failure. A failing call reads and writes nothing.
#pragma once

#include <cstdint>

namespace vtl::nelly {

using nciResult = uint32_t;

constexpr nciResult NCI_NO_ERROR = 0;
constexpr nciResult NCI_ERR_CREATE = 6000;       // handle or state could not be allocated
constexpr nciResult NCI_ERR_BAD_HANDLE = 6100;   // null handle or wrong magic word
constexpr nciResult NCI_ERR_WRONG_KIND = 6110;   // encode / free with a handle of the other kind
constexpr nciResult NCI_ERR_NOT_DECODER = 6115;  // decode with a handle that is not a decoder
constexpr nciResult NCI_ERR_NULL_PCM = 6125;
constexpr nciResult NCI_ERR_NULL_BITSTREAM = 6130;
constexpr nciResult NCI_ERR_READ_BIT_POS = 6135;
constexpr nciResult NCI_ERR_WRITE_BIT_POS = 6140;
constexpr nciResult NCI_ERR_READ_BYTE_POS = 6145;
constexpr nciResult NCI_ERR_WRITE_BYTE_POS = 6150;
constexpr nciResult NCI_ERR_NULL_IOBLOCK = 6170;  // null I/O block; free: null handle

constexpr int nciMAX_PACKET_BYTES_ACFR16 = 64;  // bytes of one frame
constexpr int nciSAMPLES_PER_FRAME = 256;

struct nciHandleRecord;
using nciHandle = nciHandleRecord*;

// Filled by the caller for each call. Positions advance as bits are read or written and wrap
// to byte 0 at the bitstream length.
struct nciIOBlock {
  int16_t* pPCMBuffer = nullptr;        // input of nciEncode (256 samples), output of nciDecode
  uint16_t wSamplesInPCMBuffer = 0;     // set to 256 by nciDecode
  uint8_t* pBitstreamBuffer = nullptr;  // output of nciEncode, input of nciDecode
  uint16_t wBitstreamLength = 0;        // bytes in the bitstream buffer
  uint16_t wReadBytePosition = 0;
  uint8_t bReadBitPosition = 0;  // 0..7
  uint16_t wWriteBytePosition = 0;
  uint8_t bWriteBitPosition = 0;  // 0..7
};

nciResult nciEncoderCreate(nciHandle* handle);
nciResult nciDecoderCreate(nciHandle* handle);
nciResult nciEncode(nciHandle handle, nciIOBlock* io);
nciResult nciDecode(nciHandle handle, nciIOBlock* io);
nciResult nciEncoderFree(nciHandle* handle);
nciResult nciDecoderFree(nciHandle* handle);

// --- building blocks, exposed for tests ------------------------------------------------------

constexpr int kBands = 23;
constexpr int kCodedCoefficients = 124;
constexpr int kFrameBitBudget = 198;  // bits of coefficient indices per block
extern const int kBandStart[kBands + 1];
extern const int16_t kInitialEnergy[64];
extern const int16_t kEnergyDelta[32];

// Bits per coefficient (0..6) from the 124 energies; returns the unused bits U.
int BitAllocation(const int* energies, int bits[kCodedCoefficients]);
// 16-bit fixed-point reciprocal: mantissa and exponent with 1/v = mantissa x 2^-exponent.
int16_t Reciprocal(int16_t v, int* exponent);

// Forward transform of one 128-sample block with the 64-value overlap state (updated);
// writes 128 coefficients.
void AnalysisBlock(const float* in, float* state, float* coefs);
// Inverse transform of one block with the 64-value overlap state (updated); writes 128 samples.
void SynthesisBlock(const float* coefs, float* state, float* out);

}  // namespace vtl::nelly
