/*
 * Turns node probabilities into Huffman codes. TokenFrequencies and RunFrequencies multiply the
 * probabilities along each symbol's path into a weight, and BuildHuffmanTree merges the two
 * lightest entries until one tree is left, rooted at node 0. AssignCodes and BuildLookupTable walk
 * the finished tree, so they run last.
 */
#include "bitstream/huffman.h"

namespace vtl::vp6 {

void TokenFrequencies(const uint8_t p[11], uint32_t f[12]) {
  // Each product drops its low 8 bits, so an unlikely symbol can reach 0. With p[0] and p[1] both
  // 128, f[11] is 64 and f[0] is 63.
  auto m = [](uint32_t a, uint32_t b) { return (a * b) >> 8; };
  f[11] = m(p[0], p[1]);
  f[0] = m(p[0], 255 - p[1]);
  uint32_t a = 255 - p[0];
  f[1] = m(p[2], a);
  uint32_t b = m(255 - p[2], a);
  uint32_t c = m(p[3], b);
  f[2] = m(p[4], c);
  uint32_t d = m(255 - p[4], c);
  f[3] = m(p[5], d);
  f[4] = m(255 - p[5], d);
  uint32_t e = m(255 - p[3], b);
  uint32_t ff = m(p[6], e);
  f[5] = m(p[7], ff);
  f[6] = m(255 - p[7], ff);
  uint32_t h = m(255 - p[6], e);
  uint32_t j = m(p[8], h);
  f[7] = m(p[9], j);
  f[8] = m(255 - p[9], j);
  uint32_t k = m(255 - p[8], h);
  f[9] = m(p[10], k);
  f[10] = m(255 - p[10], k);
}

void RunFrequencies(const uint8_t p[14], uint32_t f[9]) {
  auto m = [](uint32_t a, uint32_t b) { return (a * b) >> 8; };
  uint32_t x = m(p[0], p[1]);
  f[0] = m(p[2], x);
  f[1] = m(255 - p[2], x);
  uint32_t y = m(255 - p[1], p[0]);
  f[2] = m(p[3], y);
  f[3] = m(255 - p[3], y);
  uint32_t z = m(m(255 - p[0], p[4]), p[5]);
  f[4] = m(p[6], z);
  f[5] = m(255 - p[6], z);
  uint32_t w = m(m(255 - p[0], p[4]), 255 - p[5]);
  f[6] = m(p[7], w);
  f[7] = m(255 - p[7], w);
  f[8] = m(255 - p[0], 255 - p[4]);
}

namespace {

void AssignCodes(HuffmanTree* t, uint16_t node, uint32_t code, int depth) {
  if (node & 1) {
    t->Code[node >> 1] = code;
    t->Length[node >> 1] = static_cast<uint8_t>(depth);
    return;
  }
  int i = node >> 1;
  AssignCodes(t, t->Left[i], code << 1, depth + 1);
  AssignCodes(t, t->Right[i], (code << 1) | 1, depth + 1);
}

// For every 6-bit value, the node its bits lead to from the root (a leaf, or the node after six
// bits) and how many of its bits were used: a reader decodes most symbols with one look-up.
void BuildLookupTable(HuffmanTree* t) {
  for (int v = 0; v < 64; ++v) {
    uint16_t node = 0;
    int used = 0;
    while (!(node & 1) && used < 6) {
      int bit = (v >> (5 - used)) & 1;
      node = bit ? t->Right[node >> 1] : t->Left[node >> 1];
      ++used;
    }
    // Unused low bits repeat the entry: symbol 3 with code 10 stores 0x2007 for every v from 32 to
    // 47.
    t->Lookup[v] = static_cast<uint16_t>(node | (used << 12));
  }
}

}  // namespace

void BuildHuffmanTree(HuffmanTree* t, uint32_t* freq, int count) {
  struct Item {
    uint32_t f;
    uint16_t ref;
  };
  Item list[24];
  int n = 0;
  for (int i = 0; i < count; ++i) {
    if (freq[i] == 0) freq[i] = 1;
    Item it{freq[i], static_cast<uint16_t>((i << 1) | 1)};
    // The strict comparison puts a new item before its equals; changing this tie order would
    // change the codes, and a reader must build the same tree.
    int pos = 0;
    while (pos < n && list[pos].f < it.f) ++pos;
    for (int k = n; k > pos; --k) list[k] = list[k - 1];
    list[pos] = it;
    ++n;
  }
  // Counting down over the count - 1 merges gives the last one node 0, where both walks start.
  int next = count - 2;
  while (n > 1) {
    Item a = list[0], b = list[1];
    for (int k = 2; k < n; ++k) list[k - 2] = list[k];
    n -= 2;
    t->Left[next] = a.ref;
    t->Right[next] = b.ref;
    Item it{a.f + b.f, static_cast<uint16_t>(next << 1)};
    --next;
    int pos = 0;
    while (pos < n && list[pos].f < it.f) ++pos;
    for (int k = n; k > pos; --k) list[k] = list[k - 1];
    list[pos] = it;
    ++n;
  }
  t->Count = count;
  AssignCodes(t, 0, 0, 0);
  BuildLookupTable(t);
}

}  // namespace vtl::vp6
