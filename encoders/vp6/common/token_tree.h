// The shapes of the coefficient token tree and the zero-run tree, and the value categories of
// the large tokens: one definition for the writer (which codes the branches and counts them
// for its probability updates), the trial coding (which prices them) and the decoder (which
// reads the categories' raw bits).
//
// Token tree: node 0 parts the zero and the end of block (0) from the values (1); node 1 the
// end of block (0) from a zero run (1), and a DC never codes it; nodes 2..10 lead to tokens
// 1..10 (1..4 the values themselves, 5..10 the categories of larger ones). Of a DC's
// probabilities nodes 0..4 follow the neighbours' context and nodes 5..10 do not.
#pragma once
#include <cstdint>

namespace vtl::vp6 {

constexpr int kZeroToken = 0;
constexpr int kEndOfBlockToken = 11;

// Token of a level (its magnitude picks it; the sign is a raw bit after the token).
inline int TokenOfLevel(int v) {
  const int a = v < 0 ? -v : v;
  if (a <= 4) return a;
  if (a <= 6) return 5;
  if (a <= 10) return 6;
  if (a <= 18) return 7;
  if (a <= 34) return 8;
  if (a <= 66) return 9;
  return 10;
}

// Categories 5..10 (index token - 5): the smallest magnitude, how many raw bits follow (most
// significant first) and their probabilities.
inline constexpr int kCatBase[6] = {5, 7, 11, 19, 35, 67};
inline constexpr int kCatBits[6] = {1, 2, 3, 4, 5, 11};
inline constexpr uint8_t kCatProbs[6][11] = {{159},
                                             {165, 145},
                                             {173, 148, 140},
                                             {176, 155, 140, 135},
                                             {180, 157, 141, 134, 130},
                                             {254, 254, 243, 230, 196, 177, 153, 140, 133, 130, 129}};

// Calls f(node, bit) for each branch from node 2 down to value token tok (1..10), in coding
// order: what follows node 0's 1.
template <class F>
inline void ForEachValueBranch(int tok, F&& f) {
  if (tok == 1) return f(2, 0);
  f(2, 1);
  if (tok <= 4) {
    f(3, 0);
    if (tok == 2) return f(4, 0);
    f(4, 1);
    return f(5, tok == 4);
  }
  f(3, 1);
  if (tok <= 6) {
    f(6, 0);
    return f(7, tok == 6);
  }
  f(6, 1);
  if (tok <= 8) {
    f(8, 0);
    return f(9, tok == 8);
  }
  f(8, 1);
  f(10, tok == 10);
}

// Calls f(node, bit) for each branch from the root to token tok (0..11) at an AC position.
template <class F>
inline void ForEachTokenBranch(int tok, F&& f) {
  if (tok == kZeroToken || tok == kEndOfBlockToken) {
    f(0, 0);
    return f(1, tok == kZeroToken);
  }
  f(0, 1);
  ForEachValueBranch(tok, f);
}

// Calls f(node, bit) for each branch of the zero-run tree (14 nodes) that codes a run of r
// (1..63) zeros: runs 1..8 by a three-level tree, longer ones as r - 9 in six bits, least
// significant first, each on a node of its own.
template <class F>
inline void ForEachRunBranch(int r, F&& f) {
  if (r <= 8) {
    const int x = r - 1;
    if (x < 4) {
      f(0, 0);
      f(1, x >= 2);
      return f(x < 2 ? 2 : 3, x & 1);
    }
    f(0, 1);
    f(4, 0);
    f(5, x >= 6);
    return f(x < 6 ? 6 : 7, x & 1);
  }
  f(0, 1);
  f(4, 1);
  for (int b = 0; b < 6; ++b) f(8 + b, ((r - 9) >> b) & 1);
}

}  // namespace vtl::vp6
