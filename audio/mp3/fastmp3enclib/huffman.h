// Huffman coding of the quantised spectrum: exact bit counting with region division and table
// choice, and the pair and quadruple writers.
#pragma once
#include <cstdint>

#include "bitstream.h"

namespace vtl::mp3 {
namespace MP3_CORE_NS {

struct HuffmanInfo {
  int rzero;
  int count1;
  int count1table_select;
  int count1_bits;
  int big_values;
  int region_count;
  int region0_count, region1_count;
  int table_select[3];
  int region_bits[3];
  int region_pairs[3];
  int big_value_bits;
  int part3_bits;
};

struct AbsWork {
  int method;      // 0 fixed thirds, 1 exhaustive search
  int avoid_edge;  // band whose start no region may begin at (decoders disagree on it), 0 for none
  int abs_ix[576];
};

struct HuffTable {
  int dim;  // values 0..dim-1 per component (16 for the escape tables)
  int linbits;
  const uint16_t* codes;
  const uint8_t* lens;
};
// Tables 0..31 (tables 0, 4 and 14 have no codes); 32 and 33 are the count1 tables A and B.
const HuffTable& huffman_table(int t);

// Fills info and returns part3_bits. bounds has nbands + 1 entries; band_max holds the largest
// |ix| of each entry.
int count_huffman_bits(AbsWork* work, const int* ix, const int* band_max, int block_type, int nbands, const int* bounds,
                       HuffmanInfo* info);
// Bits of one region coded with table t (codes, linbits and signs); -1 when t cannot code it.
int count_region_bits(const int* abs_ix, int pairs, int t);
void write_pair(const int* ix, int table, BitStream* s);
void write_quad(const int* ix, int count1table_select, BitStream* s);
// Writes the big values and the count1 part chosen by info; returns the bits written.
int write_huffman(const int* ix, const HuffmanInfo& info, BitStream* s);

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
