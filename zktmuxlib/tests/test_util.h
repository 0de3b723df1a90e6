/*
 * Turns hex text and serialised strings into byte vectors, so that tests can compare the two
 * directly.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// "08 00 0A" -> bytes; blanks are ignored.
inline std::vector<uint8_t> HexBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  // First digit of an open pair, or -1 between pairs: "3F" gives 3 * 16 + 15 = 63.
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
