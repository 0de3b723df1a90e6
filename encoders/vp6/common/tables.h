// Constant tables of the VP6 codec shared by the encoder and the decoder.
#pragma once
#include <cstdint>

namespace vtl::vp6 {

extern const uint8_t kZigzag[64];            // zigzag index -> natural position
extern const uint8_t kDefaultBandTable[64];  // band of every zigzag index on key frames
extern const int16_t DcQuant[64];
extern const int32_t AcQuant[64];
extern const int32_t LoopFilterLimit[64];
extern const int16_t BicubicTaps[17 * 8 * 4];
// The two taps of the bilinear interpolation at each eighth-pel fraction: (128 - 16f, 16f).
inline constexpr int16_t BilinearTaps[8][2] = {{128, 0}, {112, 16}, {96, 32}, {80, 48},
                                               {64, 64}, {48, 80},  {32, 96}, {16, 112}};
extern const uint8_t REF_OF_MODE[10];  // 0 intra, 1 previous, 2 golden
extern uint32_t COST[256];             // cost of a 0 with probability p, 1/256 bit

// Coefficient tokens.
extern const uint8_t kDcUpdateProbs[2][11];
extern const uint8_t kScanUpdateProbs[64];
extern const uint8_t kRunUpdateProbs[2][14];
extern const uint8_t kRunDefaults[2][14];
extern const uint8_t kAcUpdateProbs[3 * 2 * 6 * 11];
extern const int16_t kDcContextModel[5][3][2];  // (M, A) per node and context
extern const uint8_t BAND[65];                  // coding index -> band (index 0: unused)
extern const uint8_t CONTEXT_OF[12];
extern const uint8_t kExtraBits[12];  // raw bits after each token, sign included

// Modes and vectors.
extern const uint8_t kModeDefaults[3][10][2];
extern const uint8_t kModeRows[3 * 16 * 10 * 2];
extern const uint8_t kVectorUpdateProbs[2][17];
extern const uint8_t kVectorDefaultShort[2][7];
extern const uint8_t kVectorDefaultLong[2][8];
extern const uint8_t kVectorDefaultLongProb[2];
extern const int8_t kNearPositions[12][2];  // (row offset, column offset)

// Clamp to 0..255 for indices -256..511.
extern uint8_t ClampTableStorage[768];
// Fills ClampTableStorage: entry i + 256 is i held within 0..255, for i from -256 to 511.
void FillClampTable();
inline const uint8_t* ClampTable() { return ClampTableStorage + 256; }
inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Fills the process-wide tables; idempotent and safe to call again.
void InitCodecTables();

}  // namespace vtl::vp6
