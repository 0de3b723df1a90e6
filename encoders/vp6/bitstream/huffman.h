// Huffman codes that VP6 derives from its token and run probabilities.
#pragma once
#include <cstdint>

namespace vtl::vp6 {

struct HuffmanTree {
  // Node references: (index << 1) | 1 for a leaf (symbol), index << 1 for an internal node.
  uint16_t Left[12] = {};
  uint16_t Right[12] = {};
  uint16_t Lookup[64] = {};  // node reference in bits 0-11, bits used in bits 12-15
  uint32_t Code[12] = {};
  uint8_t Length[12] = {};
  int Count = 0;
};

// The trees of a frame's Huffman-coded tokens, by plane group: the DC tokens, the zero runs,
// and the tokens after the DC by context and band group.
struct HuffmanTables {
  HuffmanTree DcTree[2], RunTree[2], AcTree[2][3][4];
};

void TokenFrequencies(const uint8_t p[11], uint32_t freq[12]);
void RunFrequencies(const uint8_t p[14], uint32_t freq[9]);
// Builds the tree, the 6-bit lookup table and the codes of count symbols (frequencies of 0
// are raised to 1 in the caller's array).
void BuildHuffmanTree(HuffmanTree* t, uint32_t* freq, int count);

}  // namespace vtl::vp6
